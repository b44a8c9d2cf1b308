#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "store/busy_wait.hpp"
#include "store/note_list.hpp"
#include "store/notes.hpp"
#include "store_fixture.hpp"

using namespace kesa;
using namespace kesa::store;

class DatabaseDb : public kesa::test::StoreTest {};

TEST_F(DatabaseDb, SameStatementTextUsedTwiceAtOnce) {
    sql("INSERT INTO folders(id,name,updated_at) VALUES('a','A',1),('b','B',2)");
    const std::string query = "SELECT id FROM folders WHERE updated_at>=?1 ORDER BY id";
    auto guard = db->lock();
    auto outer = guard->prepare(query).value();
    outer.bind_all(1);
    std::vector<std::string> seen;
    while (outer.step().value()) {
        // The same text while the first is mid-way gets a statement of its own.
        auto inner = guard->prepare(query).value();
        inner.bind_all(2);
        ASSERT_TRUE(inner.step().value());
        EXPECT_EQ(inner.text(0), "b");
        seen.push_back(outer.text(0));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST_F(DatabaseDb, ReusedStatementStartsFresh) {
    sql("INSERT INTO folders(id,name,updated_at) VALUES('a','A',1),('b','B',2)");
    const std::string query = "SELECT id FROM folders WHERE ?1 IS NULL OR id=?1 ORDER BY id";
    auto guard = db->lock();
    {
        auto first = guard->prepare(query).value();
        first.bind_all("b");
        ASSERT_TRUE(first.step().value());  // left mid-way, binding set
    }
    auto again = guard->prepare(query).value();
    ASSERT_TRUE(again.step().value());
    EXPECT_EQ(again.text(0), "a");  // from the start, and the old binding is gone
    // A write is not blocked by the abandoned read.
    EXPECT_TRUE(guard->exec("DELETE FROM folders WHERE id='a'"));
}

TEST_F(DatabaseDb, ConcurrentWritersAreSerialised) {
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                auto note = insert_new_note(*db, "parallel", std::nullopt);
                ASSERT_TRUE(note) << note.error().text;
                NoteDocument doc;
                doc.blocks.resize(1);
                doc.blocks[0].id = "b";
                doc.blocks[0].text = "body";
                ASSERT_TRUE(write_note(*db, note->id, "parallel", std::nullopt, false, doc));
                ASSERT_TRUE(select_note_list(*db, std::nullopt, "parallel", false));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE revision=2"), kThreads * kEach);
    EXPECT_EQ(count("SELECT COUNT(*) FROM note_search"), kThreads * kEach);
}

TEST_F(DatabaseDb, ExpectRowReportsAMissingRow) {
    auto guard = db->lock();
    auto stmt = guard->prepare("SELECT id FROM folders WHERE id=?1").value();
    stmt.bind_all("none");
    auto row = stmt.expect_row();
    ASSERT_FALSE(row);
    EXPECT_EQ(sql_error_message(row.error()), "Query returned no rows");
}

// Two programs (or any other tool) on one library file: a save that reads before it writes,
// started while another connection holds a write transaction, waits for it instead of failing at
// once with "database is locked". The save's connection reports through its busy handler when it
// waits, and only then does the other transaction end, so the order is certain.
TEST_F(DatabaseDb, ASaveWaitsForAnotherConnectionsWriteInsteadOfFailing) {
    auto note = insert_new_note(*db, "shared", std::nullopt);
    ASSERT_TRUE(note) << note.error().text;
    auto other = open_library_database(dir.path());
    ASSERT_TRUE(other) << other.error().text;

    struct Probe {
        std::mutex m;
        std::condition_variable cv;
        bool waiting = false;
        bool released = false;
        std::optional<DbResult<Note>> saved;
    } probe;
    {
        auto guard = db->lock();
        sqlite3_busy_handler(
            guard->raw(),
            [](void* data, int) -> int {
                auto* p = static_cast<Probe*>(data);
                std::unique_lock lock(p->m);
                p->waiting = true;
                p->cv.notify_all();
                // Bounded, so that a broken order fails the test instead of holding it.
                return p->cv.wait_for(lock, std::chrono::seconds(60), [p] { return p->released; })
                           ? 1
                           : 0;
            },
            &probe);
    }

    auto writer = (*other)->lock();
    ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(writer->exec("INSERT INTO sync_meta(key,value) VALUES('other writer','1')"));

    NoteDocument doc;
    doc.blocks.resize(1);
    doc.blocks[0].id = "b";
    doc.blocks[0].text = "saved while another writes";
    std::thread save([&] {
        auto saved = write_note(*db, note->id, "shared", std::nullopt, false, doc);
        std::lock_guard lock(probe.m);
        probe.saved = std::move(saved);
        probe.cv.notify_all();
    });
    {
        std::unique_lock lock(probe.m);
        probe.cv.wait(lock, [&] { return probe.waiting || probe.saved.has_value(); });
    }
    EXPECT_TRUE(writer->exec("COMMIT"));
    {
        std::lock_guard lock(probe.m);
        probe.released = true;
        probe.cv.notify_all();
    }
    save.join();

    ASSERT_TRUE(probe.saved.has_value());
    ASSERT_TRUE(*probe.saved) << probe.saved->error().text;
    EXPECT_EQ(count("SELECT revision FROM notes WHERE id='" + note->id + "'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_meta WHERE key='other writer'"), 1);
}

// The library's own wait for another connection: a save waits while the other writes and lands
// once it lets go (the other ends only after the save is seen waiting, so the order is certain);
// once waiting is given up, a save behind another writer fails as a locked library does. Giving
// up is for good and for the whole process, so it comes last.
TEST_F(DatabaseDb, ASaveWaitsForAnotherWriterUntilWaitingIsGivenUp) {
    auto note = insert_new_note(*db, "shared", std::nullopt);
    ASSERT_TRUE(note) << note.error().text;
    auto other = open_library_database(dir.path());
    ASSERT_TRUE(other) << other.error().text;
    NoteDocument doc;
    doc.blocks.resize(1);
    doc.blocks[0].id = "b";
    auto save_behind_other = [&](const std::string& text, bool let_go) {
        auto writer = (*other)->lock();
        EXPECT_TRUE(writer->exec("BEGIN IMMEDIATE"));
        doc.blocks[0].text = text;
        std::optional<DbResult<Note>> saved;
        std::atomic<bool> done = false;
        std::thread save([&] {
            saved = write_note(*db, note->id, "shared", std::nullopt, false, doc);
            done = true;
        });
        while (!waiting_for_another_connection() && !done) std::this_thread::yield();
        if (let_go) {
            EXPECT_TRUE(writer->exec("COMMIT"));
        } else {
            give_up_waiting();
        }
        save.join();
        if (!let_go) {
            EXPECT_TRUE(writer->exec("COMMIT"));
        }
        return std::move(*saved);
    };

    auto landed = save_behind_other("saved once the other let go", true);
    ASSERT_TRUE(landed) << landed.error().text;
    EXPECT_EQ(count("SELECT revision FROM notes WHERE id='" + note->id + "'"), 2);

    auto refused = save_behind_other("saved while the program ends", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "database is locked");
    EXPECT_EQ(count("SELECT revision FROM notes WHERE id='" + note->id + "'"), 2);
}
