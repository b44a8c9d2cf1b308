#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "store/attachments.hpp"
#include "store/folders.hpp"
#include "store/note_list.hpp"
#include "store/notes.hpp"
#include "store/search.hpp"
#include "store_fixture.hpp"

using namespace kesa;
using namespace kesa::store;

namespace {

using Ids = std::vector<std::string>;

class NoteListDb : public kesa::test::StoreTest {
  protected:
    // A note with the given body (one block per line) and a fixed updated_at.
    std::string note(const std::string& title, const std::string& body, int64_t updated_at = 0,
                     std::optional<std::string> folder = std::nullopt) {
        auto created = insert_new_note(*db, title, folder);
        EXPECT_TRUE(created);
        NoteDocument doc;
        doc.blocks = blocks_from_lines(body);
        if (doc.blocks.empty())
            doc.blocks.emplace_back(), doc.blocks.back().id = "b";
        EXPECT_TRUE(write_note(*db, created->id, title, folder, false, doc));
        if (updated_at != 0)
            sql("UPDATE notes SET updated_at=" + std::to_string(updated_at) + " WHERE id='" +
                created->id + "'");
        return created->id;
    }

    std::vector<NoteListItem> list(std::optional<std::string> folder,
                                   std::optional<std::string> query, bool trash = false) {
        auto items = select_note_list(*db, folder, query, trash);
        EXPECT_TRUE(items) << items.error().text;
        return items.value_or(std::vector<NoteListItem>{});
    }

    Ids ids(std::optional<std::string> folder, std::optional<std::string> query,
            bool trash = false) {
        Ids out;
        for (const auto& item : list(folder, query, trash)) out.push_back(item.id);
        return out;
    }

    Ids found(const std::string& query) { return ids(std::nullopt, query); }
};

}  // namespace

TEST(MatchExpression, Tokens) {
    struct Case {
        std::string query;
        std::optional<std::string> expression;
    };
    const std::vector<Case> cases = {
        {"Hello, world 42!", R"("Hello"* AND "world"* AND "42"*)"},
        {"rock'n'roll", R"("rock"* AND "n"* AND "roll"*)"},
        {"\"Привет\" мир_", R"("Привет"* AND "мир"*)"},
        {",,, !", std::nullopt},
        {"", std::nullopt},
        {"a b c d e f g h i j k l m n",
         R"("a"* AND "b"* AND "c"* AND "d"* AND "e"* AND "f"* AND "g"* AND "h"* AND "i"* AND "j"* AND "k"* AND "l"*)"},
        // FTS5 operators in the text are words like any other, always quoted.
        {"NOT OR NEAR(x)", R"("NOT"* AND "OR"* AND "NEAR"* AND "x"*)"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_match_expression(c.query), c.expression) << c.query;
}

TEST_F(NoteListDb, SearchTokens) {
    auto abc = note("First", "the abc here", 10);
    auto xab = note("Second", "only xab", 20);
    auto rock = note("Music", "roll with rock and n", 30);
    auto cyr = note("Заметка", "Привет из Москвы", 40);
    auto words = note("Words", "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12", 50);

    EXPECT_EQ(found("AB"), Ids{abc});
    EXPECT_EQ(found("rock'n'roll"), Ids{rock});
    EXPECT_EQ(found("ПРИВ моск"), Ids{cyr});
    EXPECT_EQ(found("заМЕТ"), Ids{cyr});
    EXPECT_EQ(found("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13"), Ids{words});
    EXPECT_TRUE(found("w1 w13").empty());
    EXPECT_EQ(found("\"NOT\" OR abc"), Ids{});
    // Punctuation only is the unfiltered view.
    EXPECT_EQ(found(",,, !"), ids(std::nullopt, std::nullopt));
    EXPECT_EQ(found(",,, !").size(), 5u);
    (void)xab;
}

TEST_F(NoteListDb, SearchCapsAt300AndUnfilteredViewsDoNot) {
    for (int i = 0; i < 301; ++i) note("common " + std::to_string(i), "", 1000 + i);
    auto all = ids(std::nullopt, std::nullopt);
    ASSERT_EQ(all.size(), 301u);
    auto capped = found("common");
    ASSERT_EQ(capped.size(), 300u);
    EXPECT_EQ(capped, Ids(all.begin(), all.begin() + 300));
    EXPECT_EQ(found("!!").size(), 301u);
}

TEST_F(NoteListDb, ViewsAndOrder) {
    auto f = create_folder(*db, "F").value().id;
    auto empty_folder = create_folder(*db, "Empty").value().id;
    auto old_pinned = note("old pinned", "", 100, f);
    auto fresh = note("fresh", "", 900, f);
    auto tie_a = note("tie", "", 500);
    auto tie_b = note("tie", "", 500);
    auto trashed = note("trashed in folder", "", 300, f);
    sql("UPDATE notes SET pinned=1 WHERE id='" + old_pinned + "'");
    ASSERT_TRUE(set_note_deleted(*db, trashed, true));
    sql("UPDATE notes SET deleted_at=5 WHERE id='" + trashed + "'");
    auto trashed_late = note("trashed late", "", 200);
    ASSERT_TRUE(set_note_deleted(*db, trashed_late, true));
    sql("INSERT INTO notes(id,title,updated_at,kind) VALUES('cmd','tie fresh "
        "trashed',999,'COMMAND');"
        "INSERT INTO note_search(note_id,title,body,transcript) VALUES('cmd','tie fresh "
        "trashed','','')");

    Ids ties = {std::max(tie_a, tie_b), std::min(tie_a, tie_b)};
    EXPECT_EQ(ids(std::nullopt, std::nullopt), (Ids{old_pinned, fresh, ties[0], ties[1]}));
    EXPECT_EQ(ids(f, std::nullopt), (Ids{old_pinned, fresh}));
    EXPECT_EQ(ids(f, "fresh"), Ids{fresh});
    EXPECT_TRUE(ids(empty_folder, std::nullopt).empty());
    EXPECT_EQ(ids(std::nullopt, std::nullopt, true), (Ids{trashed_late, trashed}));
    EXPECT_EQ(ids(empty_folder, std::nullopt, true), (Ids{trashed_late, trashed}));
    EXPECT_EQ(ids(empty_folder, "trashed", true), (Ids{trashed_late, trashed}));
    EXPECT_EQ(found("tie"), ties);
}

// A limit gives the first rows of the view in its order, in every view, as records and as the
// answer's text; a limit past the end gives the whole view.
TEST_F(NoteListDb, ALimitListsTheFirstNotesOfTheView) {
    auto f = create_folder(*db, "F").value().id;
    for (int i = 0; i < 9; ++i) {
        auto id = note("word " + std::to_string(i), "", 100 + i, i % 2 ? std::optional(f) : std::nullopt);
        if (i % 3 == 0)
            sql("UPDATE notes SET pinned=1 WHERE id='" + id + "'");
        if (i % 4 == 1) {
            ASSERT_TRUE(set_note_deleted(*db, id, true));
        }
    }
    struct View {
        std::optional<std::string> folder, query;
        bool trash;
    };
    for (const View& v : {View{std::nullopt, std::nullopt, false}, View{f, std::nullopt, false},
                          View{std::nullopt, std::nullopt, true}, View{std::nullopt, "word", false},
                          View{f, "word", false}, View{std::nullopt, "word", true}}) {
        auto all = list(v.folder, v.query, v.trash);
        ASSERT_GE(all.size(), 2u);
        for (uint32_t limit : {1u, 2u, static_cast<uint32_t>(all.size()), 50u}) {
            SCOPED_TRACE(v.query.value_or("-") + (v.folder ? " folder" : "") +
                         (v.trash ? " trash" : "") + " limit " + std::to_string(limit));
            auto head = select_note_list(*db, v.folder, v.query, v.trash, limit);
            ASSERT_TRUE(head) << head.error().text;
            std::vector<NoteListItem> want(all.begin(),
                                           all.begin() + std::min<size_t>(limit, all.size()));
            EXPECT_EQ(*head, want);
            Json tree = Json::array();
            for (const auto& item : want) tree.push_back(note_list_item_to_json(item));
            EXPECT_EQ(note_list_json(*db, v.folder, v.query, v.trash, limit).value(),
                      to_json_text(tree));
        }
    }
    // The start page's pinned notes: the active view's first rows are its pinned ones.
    auto first = select_note_list(*db, std::nullopt, std::nullopt, false, 2u).value();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_TRUE(first[0].pinned && first[1].pinned);
}

// A window is the slice of the view from its offset, in every view, with the view's count and
// whether it holds a note; the same rows come as records, as the plain answer and in the
// window's answer.
TEST_F(NoteListDb, AWindowIsASliceOfTheViewWithItsCount) {
    auto f = create_folder(*db, "F").value().id;
    std::string in_folder, trashed;
    for (int i = 0; i < 23; ++i) {
        auto folder = i % 2 ? std::optional(f) : std::nullopt;
        // Ties on the time, as a batch action leaves them.
        auto id = note("word " + std::to_string(i), "", 100 + i / 4, folder);
        if (i % 5 == 0)
            sql("UPDATE notes SET pinned=1 WHERE id='" + id + "'");
        if (i % 4 == 1) {
            ASSERT_TRUE(set_note_deleted(*db, id, true));
            sql("UPDATE notes SET deleted_at=7 WHERE id='" + id + "'");
            trashed = id;
        } else if (folder) {
            in_folder = id;
        }
    }
    struct View {
        std::optional<std::string> folder, query;
        bool trash;
    };
    for (const View& v : {View{std::nullopt, std::nullopt, false}, View{f, std::nullopt, false},
                          View{std::nullopt, std::nullopt, true}, View{std::nullopt, "word", false},
                          View{f, "word", false}, View{std::nullopt, "word", true},
                          View{std::nullopt, "absent", false}}) {
        auto all = list(v.folder, v.query, v.trash);
        for (auto [offset, limit] : std::vector<std::pair<uint32_t, std::optional<uint32_t>>>{
                 {0, 5}, {3, 4}, {5, std::nullopt}, {static_cast<uint32_t>(all.size()) - 1, 9},
                 // Windows past the view's middle are read from its end.
                 {static_cast<uint32_t>(all.size()) / 2, 3},
                 {static_cast<uint32_t>(all.size()) / 2 + 1, 4},
                 {static_cast<uint32_t>(all.size()) - 3, 3},
                 {static_cast<uint32_t>(all.size()) - 2, 1000},
                 {static_cast<uint32_t>(all.size()), 3}, {1000, 3}, {0, std::nullopt}}) {
            std::string where = v.query.value_or("-") + (v.folder ? " folder" : "") +
                                (v.trash ? " trash" : "") + " offset " + std::to_string(offset) +
                                " limit " + (limit ? std::to_string(*limit) : "none");
            SCOPED_TRACE(where);
            size_t from = std::min<size_t>(offset, all.size());
            size_t to = limit ? std::min(all.size(), from + *limit) : all.size();
            std::vector<NoteListItem> want(all.begin() + static_cast<ptrdiff_t>(from),
                                           all.begin() + static_cast<ptrdiff_t>(to));
            auto rows = select_note_list(*db, v.folder, v.query, v.trash, limit, offset);
            ASSERT_TRUE(rows) << rows.error().text;
            EXPECT_EQ(*rows, want);
            Json tree = Json::array();
            for (const auto& item : want) tree.push_back(note_list_item_to_json(item));
            EXPECT_EQ(note_list_json(*db, v.folder, v.query, v.trash, limit, offset).value(),
                      to_json_text(tree));
            for (const auto& holds : {std::optional<std::string>(), std::optional(in_folder),
                                      std::optional(trashed), std::optional<std::string>("nope")}) {
                auto window =
                    note_list_window_json(*db, v.folder, v.query, v.trash, offset, limit, holds);
                ASSERT_TRUE(window) << window.error().text;
                Json answer = {{"count", all.size()}, {"items", tree}, {"holds", nullptr}};
                if (holds)
                    answer["holds"] = std::any_of(all.begin(), all.end(), [&](const auto& n) {
                        return n.id == *holds;
                    });
                EXPECT_EQ(parse_json(*window).value(), answer) << holds.value_or("-");
            }
        }
    }
}

// The count a window answers follows every change: one of this connection (a new note, a
// trashed one, a folder's note moved) and a commit of another connection to the file.
TEST_F(NoteListDb, AWindowsCountFollowsEveryChangeOfTheLibrary) {
    auto f = create_folder(*db, "F").value().id;
    for (int i = 0; i < 4; ++i)
        note("n" + std::to_string(i), "", 0, i % 2 ? std::optional(f) : std::nullopt);
    auto counted = [&](std::optional<std::string> folder, bool trash) {
        auto window =
            note_list_window_json(*db, folder, std::nullopt, trash, 0, 1u, std::nullopt);
        EXPECT_TRUE(window) << window.error().text;
        return window ? parse_json(*window).value()["count"].get<int64_t>() : -1;
    };
    auto all_three = [&] {
        return std::vector<int64_t>{counted(std::nullopt, false), counted(f, false),
                                    counted(std::nullopt, true)};
    };
    EXPECT_EQ(all_three(), (std::vector<int64_t>{4, 2, 0}));
    EXPECT_EQ(all_three(), (std::vector<int64_t>{4, 2, 0}));
    auto id = note("new", "", 0, f);
    EXPECT_EQ(all_three(), (std::vector<int64_t>{5, 3, 0}));
    ASSERT_TRUE(set_note_deleted(*db, id, true));
    EXPECT_EQ(all_three(), (std::vector<int64_t>{4, 2, 1}));

    // Another connection trashes a note of the folder.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "kesa.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other,
                           ("UPDATE notes SET deleted_at=5 WHERE deleted_at IS NULL AND "
                            "folder_id='" + f + "'").c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(all_three(), (std::vector<int64_t>{2, 0, 3}));
}

// Every way a note enters, leaves or moves between views keeps each view's count equal to the
// rows the view lists: the store's own changes, plain statements on the notes (kinds, folders,
// deleted_at), a REPLACE of a note as a restore writes it, a note removed for good, a folder
// deleted with its notes, and a change rolled back.
TEST_F(NoteListDb, EachViewsCountStaysTheNumberOfItsRows) {
    auto a = create_folder(*db, "A").value().id;
    auto b = create_folder(*db, "B").value().id;
    std::vector<std::string> made;
    for (int i = 0; i < 6; ++i)
        made.push_back(note("n" + std::to_string(i), "", 0,
                            i % 3 == 0 ? std::nullopt : std::optional(i % 3 == 1 ? a : b)));
    auto quoted = [](const std::string& id) { return "'" + id + "'"; };
    auto save = [&](const std::string& id, const std::optional<std::string>& folder) {
        NoteDocument doc;
        doc.blocks.emplace_back();
        doc.blocks.back().id = "b";
        ASSERT_TRUE(write_note(*db, id, "saved", folder, false, doc));
    };
    const struct {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"as made", [] {}},
        {"a hidden command note",
         [&] {
             sql("INSERT INTO notes(id,title,folder_id,updated_at,kind) VALUES('cmd','c'," +
                 quoted(a) + ",1,'COMMAND')");
         }},
        {"trashed", [&] { ASSERT_TRUE(set_note_deleted(*db, made[1], true)); }},
        {"trashed again at another time",
         [&] { sql("UPDATE notes SET deleted_at=deleted_at+1 WHERE id=" + quoted(made[1])); }},
        {"restored", [&] { ASSERT_TRUE(set_note_deleted(*db, made[1], false)); }},
        {"moved by a batch",
         [&] {
             ASSERT_TRUE(apply_batch_note_action(*db, {made[0], made[1]}, "MOVE", b));
         }},
        {"trashed by a batch",
         [&] {
             ASSERT_TRUE(apply_batch_note_action(*db, {made[2], made[3]}, "DELETE", {}));
         }},
        {"saved in another folder", [&] { save(made[4], a); }},
        {"saved where it was", [&] { save(made[4], a); }},
        {"made a command and back",
         [&] {
             sql("UPDATE notes SET kind='COMMAND' WHERE id=" + quoted(made[5]));
             sql("UPDATE notes SET kind='NOTE', folder_id=NULL WHERE id=" + quoted(made[0]));
         }},
        {"a command made a note", [&] { sql("UPDATE notes SET kind='NOTE' WHERE id='cmd'"); }},
        {"replaced as a restore writes it",
         [&] {
             sql("INSERT OR REPLACE INTO notes(id,title,folder_id,updated_at,deleted_at,kind) "
                 "VALUES(" +
                 quoted(made[4]) + ",'r'," + quoted(b) + ",2,NULL,'NOTE')");
             sql("INSERT OR REPLACE INTO notes(id,title,folder_id,updated_at,deleted_at,kind) "
                 "VALUES(" +
                 quoted(made[2]) + ",'r',NULL,2,NULL,'NOTE')");
         }},
        {"removed for good",
         [&] { sql("DELETE FROM notes WHERE id IN ('cmd'," + quoted(made[3]) + ")"); }},
        {"its folder deleted", [&] { ASSERT_TRUE(delete_folder(*db, b)); }},
        {"rolled back",
         [&] {
             sql("BEGIN; UPDATE notes SET deleted_at=9, folder_id=NULL; "
                 "INSERT INTO notes(id,title,updated_at) VALUES('gone','g',1); ROLLBACK");
         }},
    };
    auto counted = [&](std::optional<std::string> folder, bool trash) {
        auto window = note_list_window_json(*db, folder, std::nullopt, trash, 0, 1u, std::nullopt);
        EXPECT_TRUE(window) << window.error().text;
        return window ? parse_json(*window).value()["count"].get<size_t>() : size_t{0};
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        for (const auto& [folder, trash] : std::vector<std::pair<std::optional<std::string>, bool>>{
                 {std::nullopt, false}, {std::nullopt, true}, {a, false}, {b, false}, {"A", false}})
            EXPECT_EQ(counted(folder, trash), list(folder, std::nullopt, trash).size())
                << folder.value_or("-") << (trash ? " trash" : "");
    }
}

// A freshly opened library answers a large view's first window with its count from about as few
// pages of the file as a small library's: the count is not found by reading the view's index.
TEST_F(NoteListDb, AFreshLibrarysFirstWindowReadsNoMorePagesForALargeView) {
    auto pages_read = [](const std::filesystem::path& data, int notes) {
        {
            auto made = open_library_database(data).value();
            auto guard = made->lock();
            auto tx = Transaction::begin(guard.conn()).value();
            guard
                ->run(
                    "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<?1) "
                    "INSERT INTO notes(id,title,updated_at) SELECT printf('%036d', i), "
                    "'note', i FROM k",
                    notes)
                .value();
            tx.commit().value();
        }
        auto opened = open_library_database(data).value();
        auto guard_pages = [&] {
            auto guard = opened->lock();
            int now = 0, high = 0;
            sqlite3_db_status(guard->raw(), SQLITE_DBSTATUS_CACHE_MISS, &now, &high, 0);
            return now;
        };
        int before = guard_pages();
        for (bool trash : {false, true}) {
            auto window = note_list_window_json(*opened, std::nullopt, std::nullopt, trash, 0, 1u,
                                                std::nullopt);
            EXPECT_TRUE(window) << window.error().text;
            EXPECT_EQ(parse_json(*window).value()["count"], trash ? 0 : notes);
        }
        return guard_pages() - before;
    };
    kesa::test::TempDir small, large;
    int few = pages_read(small.path(), 100);
    int many = pages_read(large.path(), 20000);
    // A larger library's b-trees are a level or two deeper: a page more for each one reached.
    EXPECT_LE(many, few + 12) << "small " << few;
}

// A word in a few thousand notes is searched down the view's order: its first window walks the
// view only as far as its own rows, and its count (the search's 300) is found from the matches,
// not by walking on to the 300th. The work is SQLite's, counted in steps of its machine.
TEST_F(NoteListDb, ASearchsFirstWindowWalksTheViewOnlyAsFarAsItsRows) {
    {
        auto guard = db->lock();
        auto tx = Transaction::begin(guard.conn()).value();
        guard
            ->run(
                "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<40000) "
                "INSERT INTO notes(id,title,updated_at) SELECT printf('n%05d', i), "
                "CASE WHEN i % 33 = 0 THEN 'few' ELSE 'other' END, i FROM k")
            .value();
        guard
            ->run(
                "INSERT INTO note_search(rowid,note_id,title,body,transcript) "
                "SELECT rowid, id, title, '', '' FROM notes")
            .value();
        guard->run("UPDATE notes SET search_row=rowid").value();
        tx.commit().value();
    }
    auto work = [&](uint32_t offset) {
        int64_t steps = 0;
        {
            auto guard = db->lock();
            sqlite3_progress_handler(
                guard->raw(), 10,
                [](void* count) {
                    ++*static_cast<int64_t*>(count);
                    return 0;
                },
                &steps);
        }
        auto window =
            note_list_window_json(*db, std::nullopt, "few", false, offset, 50u, std::nullopt);
        {
            auto guard = db->lock();
            sqlite3_progress_handler(guard->raw(), 0, nullptr, nullptr);
        }
        EXPECT_TRUE(window) << window.error().text;
        EXPECT_EQ(parse_json(*window).value()["count"], 300);
        EXPECT_EQ(parse_json(*window).value()["items"].size(), 50u);
        return steps;
    };
    work(0);  // the statements prepared once
    int64_t first = work(0), last = work(250);
    EXPECT_LT(first * 2, last) << "first window " << first << ", last " << last;
}

// Notes trashed together share one time; the trash's order is then its ids, and the index serves
// it whole, so the first rows need no sort of the whole tie group. The same for the active view
// and for a window's rows.
TEST_F(NoteListDb, TheViewsOrderIsServedByAnIndexWhole) {
    auto plan = [&](const std::string& statement) {
        auto guard = db->lock();
        auto stmt = guard->prepare("EXPLAIN QUERY PLAN " + statement).value();
        std::string out;
        while (stmt.step().value()) out += stmt.text(3) + "\n";
        return out;
    };
    const std::string select =
        "SELECT n.id,n.title,n.folder_id,n.pinned,n.updated_at,n.deleted_at,n.revision,"
        "COALESCE(t.body,''), t.document_json,"
        "(SELECT COUNT(*) FROM audio_attachments a WHERE a.note_id=n.id AND a.deleted_at IS "
        "NULL) FROM notes n LEFT JOIN note_text t ON t.note_id=n.id ";
    for (const std::string& statement :
         {select + "WHERE n.kind='NOTE' AND n.deleted_at IS NOT NULL "
                   "ORDER BY n.deleted_at DESC, n.id DESC LIMIT 60",
          select + "WHERE n.kind='NOTE' AND n.deleted_at IS NULL "
                   "ORDER BY n.pinned DESC, n.updated_at DESC, n.id DESC LIMIT 60",
          std::string("SELECT n.rowid FROM notes n WHERE n.kind='NOTE' AND n.deleted_at IS NOT "
                      "NULL ORDER BY n.deleted_at DESC, n.id DESC LIMIT 60 OFFSET 100"),
          std::string("SELECT n.rowid FROM notes n WHERE n.kind='NOTE' AND n.deleted_at IS NULL "
                      "ORDER BY n.pinned DESC, n.updated_at DESC, n.id DESC LIMIT 60 OFFSET "
                      "100"),
          // The same windows read from the view's end.
          std::string("SELECT n.rowid FROM notes n WHERE n.kind='NOTE' AND n.deleted_at IS NOT "
                      "NULL ORDER BY n.deleted_at, n.id LIMIT 60 OFFSET 100"),
          std::string("SELECT n.rowid FROM notes n WHERE n.kind='NOTE' AND n.deleted_at IS NULL "
                      "ORDER BY n.pinned, n.updated_at, n.id LIMIT 60 OFFSET 100")}) {
        auto shown = plan(statement);
        EXPECT_EQ(shown.find("TEMP B-TREE"), std::string::npos) << statement << "\n" << shown;
        EXPECT_NE(shown.find("USING "), std::string::npos) << statement << "\n" << shown;
    }
    // And the order is right: a batch's tie group lists the greater id first.
    Ids batch;
    for (int i = 0; i < 5; ++i) batch.push_back(note("batch", ""));
    auto moved = apply_batch_note_action(*db, batch, "DELETE", std::nullopt);
    ASSERT_TRUE(moved) << moved.error().text;
    std::sort(batch.rbegin(), batch.rend());
    EXPECT_EQ(ids(std::nullopt, std::nullopt, true), batch);
    auto window = select_note_list(*db, std::nullopt, std::nullopt, true, 2u, 2u).value();
    ASSERT_EQ(window.size(), 2u);
    EXPECT_EQ(window[0].id, batch[2]);
    EXPECT_EQ(window[1].id, batch[3]);
}

TEST_F(NoteListDb, ItemFields) {
    std::string body200 = std::string(200, 'x');
    std::string cyr180;
    for (int i = 0; i < 180; ++i) cyr180 += "ы";
    auto long_note = note("long", body200);
    auto cyr_note = note("cyr", cyr180);
    auto lines = note("lines", "one\ntwo");

    auto checklist = insert_new_note(*db, "tasks", std::nullopt).value().id;
    NoteDocument doc;
    for (auto [list, checked] : {std::pair{true, true}, {true, false}, {false, true}}) {
        TextBlock b;
        b.id = std::to_string(doc.blocks.size());
        b.checklist = list;
        b.checked = checked;
        doc.blocks.push_back(b);
    }
    ASSERT_TRUE(write_note(*db, checklist, "tasks", std::nullopt, true, doc));
    auto live = insert_audio_attachment(*db, checklist, "audio/1.wav", std::nullopt, 5, "[]", "h");
    auto gone = insert_audio_attachment(*db, checklist, "audio/2.wav", std::nullopt, 5, "[]", "h");
    ASSERT_TRUE(live && gone);
    ASSERT_TRUE(delete_attachment(*db, gone->id));

    std::map<std::string, NoteListItem> by_id;
    for (auto& item : list(std::nullopt, std::nullopt)) by_id[item.id] = item;
    EXPECT_EQ(by_id[long_note].preview, body200.substr(0, 180));
    EXPECT_EQ(by_id[cyr_note].preview, cyr180);
    EXPECT_EQ(by_id[lines].preview, "one\ntwo");
    const auto& tasks = by_id[checklist];
    EXPECT_EQ(tasks.checklist_total, 2);
    EXPECT_EQ(tasks.checklist_done, 1);
    EXPECT_EQ(tasks.audio_count, 1);
    EXPECT_TRUE(tasks.pinned);
    EXPECT_EQ(to_json_text(note_list_item_to_json(tasks)),
              R"({"id":")" + checklist + R"(","title":"tasks","folderId":null,"pinned":true,)" +
                  R"("updatedAt":)" + std::to_string(tasks.updated_at) +
                  R"(,"deletedAt":null,"preview":"\n\n","revision":2,"checklistTotal":2,)"
                  R"("checklistDone":1,"audioCount":1})");

    // A note without a text row or with an unusable document still lists.
    sql("INSERT INTO notes(id,title,updated_at) VALUES('bare','bare',1)");
    sql("UPDATE note_text SET document_json='{' WHERE note_id='" + checklist + "'");
    by_id.clear();
    for (auto& item : list(std::nullopt, std::nullopt)) by_id[item.id] = item;
    EXPECT_EQ(by_id["bare"].preview, "");
    EXPECT_EQ(by_id[checklist].checklist_total, 0);
}

TEST_F(NoteListDb, SearchRowContents) {
    auto id = note("Title", "body words");
    auto refresh = [&] {
        auto guard = db->lock();
        auto tx = Transaction::begin(guard.conn());
        ASSERT_TRUE(tx);
        ASSERT_TRUE(refresh_note_search(guard.conn(), id));
        ASSERT_TRUE(refresh_note_search(guard.conn(), id));  // twice in one transaction
        ASSERT_TRUE(tx->commit());
    };
    auto row = [&] {
        return scalar("SELECT transcript FROM note_search WHERE note_id='" + id + "'");
    };
    sql("UPDATE note_text SET original_transcript='orig', edited_transcript='' WHERE note_id='" +
        id + "'");
    refresh();
    EXPECT_EQ(row(), "orig");
    sql("UPDATE note_text SET edited_transcript='edited' WHERE note_id='" + id + "'");
    refresh();
    EXPECT_EQ(row(), "edited");

    sql("UPDATE note_text SET original_transcript='', edited_transcript=NULL WHERE note_id='" + id +
        "'");
    auto memo = insert_audio_attachment(*db, id, "audio/m.wav", std::nullopt, 1, "[]", "h").value();
    auto empty =
        insert_audio_attachment(*db, id, "audio/e.wav", std::nullopt, 1, "[]", "h").value();
    sql("UPDATE audio_attachments SET transcript='spoken zebra' WHERE id='" + memo.id +
        "';"
        "UPDATE audio_attachments SET transcript='' WHERE id='" +
        empty.id + "'");
    refresh();
    EXPECT_EQ(row(), "\nspoken zebra");
    EXPECT_EQ(count("SELECT COUNT(*) FROM note_search WHERE note_id='" + id + "'"), 1);
    EXPECT_EQ(found("zeb"), Ids{id});

    ASSERT_TRUE(delete_attachment(*db, memo.id));
    EXPECT_TRUE(found("zeb").empty());
    EXPECT_EQ(found("body"), Ids{id});

    {
        auto guard = db->lock();
        ASSERT_TRUE(
            guard->run("INSERT INTO note_search(note_id,title,body,transcript) "
                       "VALUES('ghost','g','','')"));
        ASSERT_TRUE(refresh_note_search(guard.conn(), "ghost"));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM note_search WHERE note_id='ghost'"), 0);
}

// list_notes' answer is written straight as text; it must be the tree's text of the same list
// in every view, also for rows whose texts need escapes or are not valid UTF-8.
TEST_F(NoteListDb, AnswerTextMatchesTheRecords) {
    auto folder = create_folder(*db, "F").value().id;
    note("quote \" and \\", "line\nnext\ttab\x01", 5, folder);
    note("Заметка", std::string(300, 'x') + "ё", 6);
    auto bad = note("bad", "ok", 7);
    sql("UPDATE notes SET title=CAST(X'61FF62' AS TEXT) WHERE id='" + bad + "'");
    sql("UPDATE note_text SET body=CAST(X'E282' AS TEXT) WHERE note_id='" + bad + "'");
    auto trashed = note("gone", "trash words", 8, folder);
    ASSERT_TRUE(set_note_deleted(*db, trashed, true));
    sql("INSERT INTO notes(id,title,updated_at) VALUES('bare','bare',1)");

    struct View {
        std::optional<std::string> folder, query;
        bool trash;
    };
    for (const View& v : {View{std::nullopt, std::nullopt, false}, View{folder, std::nullopt, false},
                          View{std::nullopt, std::nullopt, true}, View{std::nullopt, "quote", false},
                          View{folder, "line", false}, View{std::nullopt, "trash", true},
                          View{std::nullopt, "nothing", false}}) {
        Json tree = Json::array();
        for (const auto& item : list(v.folder, v.query, v.trash))
            tree.push_back(note_list_item_to_json(item));
        auto text = note_list_json(*db, v.folder, v.query, v.trash);
        ASSERT_TRUE(text) << text.error().text;
        EXPECT_EQ(*text, to_json_text(tree)) << v.query.value_or("-") << " " << v.trash;
    }
}

// A word in thousands of notes is searched down the view's order rather than from its matches;
// both ways must answer exactly what the joined statement of the search answers, row by row and
// byte by byte, in every view: with ties on the sort keys, pinned, trashed and hidden notes,
// notes without a search row or with two, prefix and Cyrillic tokens, and sort keys of an odd
// type.
TEST_F(NoteListDb, CommonWordSearchListsWhatThePlainStatementLists) {
    auto folder = create_folder(*db, "F").value().id;
    auto small = create_folder(*db, "Small").value().id;
    {
        auto guard = db->lock();
        auto& conn = guard.conn();
        auto tx = Transaction::begin(conn).value();
        for (int i = 0; i < 4600; ++i) {
            std::string id = "n" + std::to_string(i);
            std::optional<std::string> in;
            if (i % 97 == 0)
                in = small;
            else if (i % 3 == 0)
                in = folder;
            ASSERT_TRUE(conn.run(
                "INSERT INTO notes(id,title,folder_id,pinned,updated_at,deleted_at,kind) "
                "VALUES(?1,?2,?3,?4,?5,?6,?7)",
                id, "common w" + std::to_string(i % 7), in, i % 9 == 0,
                int64_t{1000} + (i * 7919) % 500,
                i % 11 == 0 ? std::optional<int64_t>(i % 5) : std::nullopt,
                i % 13 == 0 ? "COMMAND" : "NOTE"));
            std::string body = i % 2 ? "Общая заметка о доме" : "Общий список: ёлка, дорога";
            std::string doc = i % 4 == 0 ? R"({"version":1,"blocks":[{"id":"a","text":"x",)"
                                           R"("checklist":true,"checked":true}]})"
                                         : "{}";
            ASSERT_TRUE(conn.run("INSERT INTO note_text(note_id,body,document_json) "
                                 "VALUES(?1,?2,?3)",
                                 id, body, doc));
            if (i % 17 == 0)
                continue;  // no search row: the joined statement never lists it
            ASSERT_TRUE(refresh_note_search(conn, id));
        }
        ASSERT_TRUE(tx.commit());
    }
    sql("INSERT INTO audio_attachments(id,note_id,audio_path,updated_at,deleted_at) "
        "SELECT 'a'||id, id, 'f.wav', 1, CASE WHEN rowid % 10 = 0 THEN 2 END FROM notes "
        "WHERE rowid % 5 = 0");

    auto joined = [&](const std::string& match, bool trash, bool by_folder, const std::string& in,
                      int limit = 300) {
        std::string sql =
            "SELECT n.id,n.title,n.folder_id,n.pinned,n.updated_at,n.deleted_at,n.revision,"
            "COALESCE(t.body,''), t.document_json,"
            "(SELECT COUNT(*) FROM audio_attachments a WHERE a.note_id=n.id AND a.deleted_at IS "
            "NULL) FROM notes n JOIN note_search s ON s.note_id=n.id AND s.rowid=n.search_row "
            "LEFT JOIN note_text t ON t.note_id=n.id "
            "WHERE note_search MATCH ?1 AND n.kind='NOTE' AND n.deleted_at IS ";
        sql += trash ? "NOT NULL" : "NULL";
        if (by_folder)
            sql += " AND n.folder_id=?2";
        sql += trash ? " ORDER BY n.deleted_at DESC, n.id DESC"
                     : " ORDER BY n.pinned DESC, n.updated_at DESC, n.id DESC";
        sql += " LIMIT " + std::to_string(limit);
        auto guard = db->lock();
        auto stmt = guard->prepare(sql).value();
        stmt.bind(1, match);
        if (by_folder)
            stmt.bind(2, in);
        Json out = Json::array();
        while (stmt.step().value()) out.push_back(note_list_item_to_json(map_note_list_row(stmt)));
        return out;
    };
    auto compare_all = [&](const std::string& round) {
        for (const std::string query :
             {"common", "COMMON w3", "w5", "w6 common", "absent", "общ", "ЁЛКА общий", "дом",
              "comm заМЕТ"}) {
            auto match = build_match_expression(query).value();
            for (bool trash : {false, true}) {
                for (const auto& in : {std::string(), folder, small}) {
                    bool by_folder = !in.empty();
                    auto expected = joined(match, trash, by_folder && !trash, in);
                    auto view = by_folder ? std::optional(in) : std::nullopt;
                    std::string where = round + " " + query + (trash ? " trash" : "") +
                                        (by_folder ? " folder" : "");
                    auto text = note_list_json(*db, view, query, trash);
                    ASSERT_TRUE(text) << text.error().text;
                    EXPECT_EQ(*text, to_json_text(expected)) << where;
                    Ids want;
                    for (const auto& row : expected) want.push_back(row["id"].get<std::string>());
                    EXPECT_EQ(ids(view, query, trash), want) << where;
                    if (query == "common" && !trash && in.empty()) {
                        EXPECT_EQ(expected.size(), 300u);
                    }
                    // A limit cuts the same list, whether the search walks the view or its
                    // matches (a common and a rarer word).
                    if (query == "common" || query == "дом") {
                        auto first = note_list_json(*db, view, query, trash, 7u);
                        ASSERT_TRUE(first) << first.error().text;
                        Json head = Json::array();
                        for (size_t i = 0; i < std::min<size_t>(7, expected.size()); ++i)
                            head.push_back(expected[i]);
                        EXPECT_EQ(*first, to_json_text(head)) << where << " limit 7";
                        // A window further down, with the count of the whole search.
                        auto window = note_list_window_json(*db, view, query, trash, 5, 7u,
                                                            std::nullopt);
                        ASSERT_TRUE(window) << window.error().text;
                        Json slice = Json::array();
                        for (size_t i = 5; i < std::min<size_t>(12, expected.size()); ++i)
                            slice.push_back(expected[i]);
                        Json answer = {
                            {"count", expected.size()}, {"items", slice}, {"holds", nullptr}};
                        EXPECT_EQ(parse_json(*window).value(), answer) << where << " window";
                        // Whether the view holds a note: the first and the last of the results,
                        // the first match past them, and a note the search does not find here.
                        auto more = joined(match, trash, by_folder && !trash, in, 301);
                        Ids probes = {"n1"};
                        if (!want.empty())
                            probes.insert(probes.end(), {want.front(), want.back()});
                        if (more.size() > want.size())
                            probes.push_back(more.back()["id"].get<std::string>());
                        for (const auto& probe : probes) {
                            auto asked =
                                note_list_window_json(*db, view, query, trash, 0, 7u, probe);
                            ASSERT_TRUE(asked) << asked.error().text;
                            bool among = std::find(want.begin(), want.end(), probe) != want.end();
                            EXPECT_EQ(parse_json(*asked).value()["holds"], among)
                                << where << " holds " << probe;
                        }
                    }
                }
            }
        }
    };
    // Rows the store never leaves: a second search row of a note, matching or not, is not the
    // note's own and finds nothing; the note is found once, by the row it names.
    sql("INSERT INTO note_search(note_id,title,body,transcript) VALUES('n3321','common w3','','')");
    sql("INSERT INTO note_search(note_id,title,body,transcript) VALUES('n963','other','','')");
    compare_all("integer keys");
    // A real where an integer belongs: at the head of the views, and in the trash just above
    // the group of notes that the 300th row cuts, which it would join if it were cut to an
    // integer (and then fall behind the cut for its low id).
    sql("UPDATE notes SET updated_at=1499.5 WHERE id IN ('n9','n18','n27')");
    sql("UPDATE notes SET deleted_at=0.5 WHERE id IN ('n1045','n1100')");
    compare_all("real keys");
}
