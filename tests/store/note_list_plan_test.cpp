// Every statement the note list and the search run, caught as they run, is read back with
// EXPLAIN QUERY PLAN: each table is reached through the index that serves it, with the planning
// state a library has (no statistics, as the program never analyses) and after ANALYZE.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "store/folders.hpp"
#include "store/note_list.hpp"
#include "store/notes.hpp"
#include "store/search.hpp"
#include "store_fixture.hpp"

using namespace kesa;
using namespace kesa::store;

namespace {

class NoteListPlans : public kesa::test::StoreTest {
  protected:
    // Enough notes that a common word and one in half of them take the search's walk down the
    // view and a rare one its join; some in a folder, some trashed by one batch, a few of
    // another kind.
    void SetUp() override {
        StoreTest::SetUp();
        folder = create_folder(*db, "F").value().id;
        auto guard = db->lock();
        auto& conn = guard.conn();
        auto tx = Transaction::begin(conn).value();
        for (int i = 0; i < 5000; ++i) {
            std::string id = "n" + std::to_string(10000 + i);
            ASSERT_TRUE(conn.run(
                "INSERT INTO notes(id,title,folder_id,pinned,updated_at,kind) "
                "VALUES(?1,?2,?3,?4,?5,?6)",
                id, i % 10 == 3 ? "common few rare" : i % 2 ? "common few" : "common",
                i % 3 ? std::optional<std::string>() : folder,
                i % 20 == 0, int64_t{1000} + i, i % 50 == 7 ? "COMMAND" : "NOTE"));
            ASSERT_TRUE(
                conn.run("INSERT INTO note_text(note_id,body,document_json) VALUES(?1,?2,?3)", id,
                         "body common", "{}"));
            ASSERT_TRUE(refresh_note_search(conn, id));
            if (i < 1500)
                trashed.push_back(id);
        }
        ASSERT_TRUE(tx.commit());
    }

    // The statements of the note list run while `work` runs, each once, in their first order;
    // the search index's own statements left out.
    template <class Work>
    std::vector<std::string> statements_of(Work&& work) {
        std::vector<std::string> seen;
        {
            auto guard = db->lock();
            sqlite3_trace_v2(
                guard->raw(), SQLITE_TRACE_STMT,
                [](unsigned, void* ctx, void* p, void*) {
                    auto* out = static_cast<std::vector<std::string>*>(ctx);
                    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
                    if (sql != nullptr)
                        out->push_back(sql);
                    return 0;
                },
                &seen);
        }
        work();
        {
            auto guard = db->lock();
            sqlite3_trace_v2(guard->raw(), 0, nullptr, nullptr);
        }
        std::vector<std::string> out;
        std::set<std::string> once;
        for (auto& sql : seen)
            if (sql.find("'main'.") == std::string::npos &&
                sql.find("PRAGMA") == std::string::npos && once.insert(sql).second)
                out.push_back(sql);
        return out;
    }

    std::string plan(const std::string& statement) {
        auto guard = db->lock();
        auto stmt = guard->prepare("EXPLAIN QUERY PLAN " + statement).value();
        std::string out;
        while (stmt.step().value()) out += stmt.text(3) + "\n";
        return out;
    }

    std::string folder;
    std::vector<std::string> trashed;
};

// The index that serves a view: the folder's notes; for a count any index that begins with the
// view's keys; else the view's whole order.
std::string view_index(const std::string& statement) {
    if (statement.find("folder_id=?") != std::string::npos)
        return "idx_notes_folder";
    if (statement.find("count(*)") != std::string::npos)
        return "idx_notes_(order|trash|list)";
    if (statement.find("deleted_at IS NOT NULL") != std::string::npos)
        return "idx_notes_trash";
    return "idx_notes_order";
}

// What a statement's plan must show: for each table it reaches, how.
struct Expected {
    std::map<std::string, std::string> access;  // table or alias -> pattern of its plan line
    bool search_first = false;                  // the search index is the outer loop
    bool sorts = false;                         // a sort of its rows (at most a search's) is fine
};

std::optional<Expected> expected_plan(const std::string& sql) {
    auto has = [&](std::string_view part) { return sql.find(part) != std::string::npos; };
    const std::string by_key = R"(SEARCH n USING INDEX sqlite_autoindex_notes_1 \(id=\?\))";
    const std::string text = R"(SEARCH t USING INDEX sqlite_autoindex_note_text_1 \(note_id=\?\))";
    const std::string memos = R"(SEARCH a USING INDEX idx_att_note \(note_id=\?\))";
    const std::string view = R"((SCAN|SEARCH) n USING (COVERING )?INDEX )" + view_index(sql) +
                             R"( \((kind|folder_id)=\?.*\))";
    // A match reaches its note by the search row the note names; a search's notes are read
    // again by the key.
    const std::string by_search_row =
        R"(SEARCH n USING (COVERING )?INDEX idx_notes_search_row \(search_row=\?\))";
    if (has("note_search MATCH") && has("notes n"))
        return Expected{{{"s", R"(SCAN s VIRTUAL TABLE INDEX \d+:M\d*)"},
                         {"n", "(" + by_search_row + "|" + by_key + ")"},
                         {"hit", "SCAN hit"},
                         {"(subquery-1)", R"(SCAN \(subquery-1\))"},
                         {"t", text},
                         {"a", memos}},
                        true,
                        true};
    if (has("FROM note_search WHERE note_search MATCH ?1 AND rowid=?2"))
        return Expected{{{"note_search", R"(SCAN note_search VIRTUAL TABLE INDEX \d+:=M\d*)"}}};
    if (has("FROM note_search WHERE note_search MATCH"))
        return Expected{{{"note_search", R"(SCAN note_search VIRTUAL TABLE INDEX \d+:D?M\d*)"}}};
    if (has("rowid IN"))
        return Expected{{{"n", R"(SEARCH n USING INTEGER PRIMARY KEY \(rowid=\?\))"},
                         {"json_each", "SCAN json_each VIRTUAL TABLE INDEX .*"},
                         {"t", text},
                         {"a", memos}},
                        false,
                        true};
    if (has("n.id=?1"))
        return Expected{{{"n", by_key}}};
    if (has("FROM notes WHERE id=?1"))
        return Expected{
            {{"notes", R"(SEARCH notes USING COVERING INDEX sqlite_autoindex_notes_1 \(id=\?\))"}}};
    if (has("FROM notes WHERE folder_id=?1"))
        return Expected{
            {{"notes",
              R"(SEARCH notes USING (COVERING )?INDEX idx_notes_folder \(folder_id=\? AND deleted_at=\?\))"}}};
    if (has("FROM note_view_counts"))
        return Expected{
            {{"note_view_counts", R"(SEARCH note_view_counts USING PRIMARY KEY \(view=\?\))"}}};
    if (has("FROM notes n"))
        return Expected{
            {{"n", view},
             {"t", text},
             {"a", memos}}};
    return std::nullopt;
}

}  // namespace

// Every view, with no search, a word in a few of its notes, one in nearly all and one in none;
// whole, from its start, further down, and as the screen's windows with their count.
TEST_F(NoteListPlans, EveryStatementOfTheListAndTheSearchIsOnItsIndex) {
    ASSERT_TRUE(apply_batch_note_action(*db, trashed, "DELETE", std::nullopt));
    auto statements = statements_of([&] {
        for (auto query :
             {std::optional<std::string>(), std::optional<std::string>("few"),
              std::optional<std::string>("rare"),
              std::optional<std::string>("common"), std::optional<std::string>("absent")})
            for (bool trash : {false, true})
                for (auto in : {std::optional<std::string>(), std::optional(folder)}) {
                    EXPECT_TRUE(note_list_json(*db, in, query, trash));
                    EXPECT_TRUE(note_list_json(*db, in, query, trash, 20u));
                    EXPECT_TRUE(note_list_json(*db, in, query, trash, 20u, 30u));
                    EXPECT_TRUE(note_list_window_json(*db, in, query, trash, 0, 200u,
                                                      std::string("n10001")));
                    EXPECT_TRUE(
                        note_list_window_json(*db, in, query, trash, 3000, 200u, std::nullopt));
                }
    });
    ASSERT_FALSE(statements.empty());
    for (bool analysed : {false, true}) {
        if (analysed)
            sql("ANALYZE");
        else
            EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name='sqlite_stat1'"), 0)
                << "the program's libraries have no statistics";
        for (const auto& statement : statements) {
            std::string shown = plan(statement);
            std::string where = (analysed ? "analysed: " : "") + statement + "\n" + shown;
            auto expected = expected_plan(statement);
            ASSERT_TRUE(expected) << "a statement this test does not know: " << where;
            std::istringstream lines(shown);
            std::string line;
            bool first_loop = true;
            while (std::getline(lines, line)) {
                if (line.find("TEMP B-TREE FOR ORDER BY") != std::string::npos &&
                    line.find("RIGHT PART") == std::string::npos) {
                    EXPECT_TRUE(expected->sorts) << "a sort of the whole view: " << where;
                }
                std::smatch loop;
                if (!std::regex_match(line, loop, std::regex(R"((SCAN|SEARCH) (\S+).*)")))
                    continue;
                std::string table = loop[2];
                if (first_loop && expected->search_first) {
                    EXPECT_EQ(table, "s") << "the search index first: " << where;
                }
                first_loop = false;
                auto access = expected->access.find(table);
                ASSERT_NE(access, expected->access.end()) << table << " reached: " << where;
                EXPECT_TRUE(std::regex_match(line, std::regex(access->second + "( LEFT-JOIN)?")))
                    << table << " reached as " << line << ": " << where;
            }
        }
    }
}
