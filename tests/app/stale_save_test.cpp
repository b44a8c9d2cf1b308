// save_note with the base the editor built it on, against a note that changed since: every
// field merges by itself, nothing either side saved is lost without a conflict copy, and no
// stored note leaves the limits a save enforces.

#include <gtest/gtest.h>

#include <set>

#include "app_fixture.hpp"
#include "stale_saves.hpp"

namespace kesa::test {
namespace {

class StaleSave : public AppFixture {
  protected:
    Json ok(std::string_view name, Json args) {
        auto a = call(name, std::move(args));
        EXPECT_TRUE(a.ok) << name << ": " << a.text;
        return a.ok ? parse_json(a.text).value() : Json();
    }

    std::set<std::string> note_ids() {
        std::set<std::string> ids;
        for (const auto& item : ok("list_notes", {{"trash", false}}))
            ids.insert(item["id"].get<std::string>());
        return ids;
    }
};

TEST_F(StaleSave, EveryFieldMergesAgainstTheBaseAndNothingSavedIsLost) {
    const StaleSaveFolders folders{ok("create_folder", {{"name", "Home"}})["id"],
                                   ok("create_folder", {{"name", "Work"}})["id"]};
    for (const auto& c : stale_save_cases(folders)) {
        SCOPED_TRACE(c.name);
        const std::set<std::string> before = note_ids();
        const std::string id = ok("create_note", {{"title", "T"}})["id"];
        const Json start = stale_start(id);
        ok("save_note", start);

        Json theirs = start;
        c.theirs(theirs);
        ok("save_note", theirs);
        Json mine = start;
        c.mine(mine);
        Json expected = start;
        c.expected(expected);

        const Json answered = ok("save_note", with_stale_base(mine, start));
        EXPECT_EQ(to_json_text(saved_fields(answered)), to_json_text(saved_fields(expected)));
        expect_within_limits(answered);

        std::vector<std::string> copies;
        for (const auto& other : note_ids())
            if (other != id && !before.contains(other))
                copies.push_back(other);
        EXPECT_EQ(copies.size(), c.copy ? 1u : 0u);
        if (c.copy && copies.size() == 1) {
            // The other side's whole version, in its folder, under its title.
            const Json copy = ok("get_note", {{"id", copies[0]}});
            EXPECT_EQ(to_json_text(saved_fields(copy)), to_json_text(stale_copy_fields(theirs)));
            expect_within_limits(copy);
        }

        // The answered note can be saved again as the editor shows it, one character longer.
        Json again{{"id", id},
                   {"title", answered["title"]},
                   {"folderId", answered["folderId"]},
                   {"pinned", answered["pinned"]},
                   {"document", answered["document"]}};
        again["document"]["blocks"][0]["text"] =
            answered["document"]["blocks"][0]["text"].get<std::string>() + "!";
        again = with_stale_base(again, answered);
        EXPECT_TRUE(call("save_note", again).ok);
    }
}

// The base's parts are each optional, and null for the folder means the base had none.
TEST_F(StaleSave, BaseFieldsLeftOutAreNoBase) {
    const std::string home = ok("create_folder", {{"name", "Home"}})["id"];
    const std::string id = ok("create_note", {{"title", "T"}})["id"];
    const Json start = stale_start(id);
    ok("save_note", start);
    Json theirs = start;
    theirs["title"] = "Shopping";
    theirs["folderId"] = home;
    theirs["pinned"] = true;
    ok("save_note", theirs);

    // No base at all: the save writes its own fields, as a plain save does.
    Json answered = ok("save_note", start);
    EXPECT_EQ(to_json_text(saved_fields(answered)), to_json_text(saved_fields(start)));

    ok("save_note", theirs);
    Json partial = start;
    partial["baseFolderId"] = nullptr;
    answered = ok("save_note", partial);
    EXPECT_EQ(answered["folderId"], home) << "the base had no folder and the save kept none";
    EXPECT_EQ(answered["title"], "T");
    EXPECT_EQ(answered["pinned"], false);

    Json bad = start;
    bad["basePinned"] = "yes";
    auto refused = call("save_note", bad);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.text.starts_with("invalid args `basePinned` for command `save_note`: "))
        << refused.text;
    bad = start;
    bad["baseFolderId"] = 3;
    refused = call("save_note", bad);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.text.starts_with("invalid args `baseFolderId` for command `save_note`: "))
        << refused.text;
    EXPECT_EQ(ok("get_note", {{"id", id}})["folderId"], home) << "a refused save changes nothing";
}

// The base is only a reference for the merge: whatever its size, a document within the limits is
// stored, and the document alone is held to them. The first row is the editor's own case: a
// 1000-block note whose first block the user edited and whose second the user removed, while the
// other device's version (first block removed, one added) arrived; the base the editor then holds
// lists every block any of the three knew.
TEST_F(StaleSave, TheBaseIsAReferenceWhateverItsSize) {
    auto blocks = [](int from, int to, std::string_view tag = "") {
        Json list = Json::array();
        for (int i = from; i < to; ++i)
            list.push_back(
                stale_block("b" + std::to_string(i), std::string(tag) + std::to_string(i)));
        return list;
    };
    auto join = [](std::initializer_list<Json> parts) {
        Json list = Json::array();
        for (const Json& part : parts)
            for (const Json& b : part) list.push_back(b);
        return list;
    };
    const Json start = blocks(0, 1000);
    const Json theirs = join({blocks(1, 1000), Json::array({stale_block("n1", "theirs")})});
    const Json mine = join({Json::array({stale_block("b0", "0 edited")}), blocks(2, 1000),
                            Json::array({stale_block("n1", "theirs")})});
    const Json union_base = join({start, Json::array({stale_block("n1", "theirs")})});

    struct Row {
        const char* name;
        Json stored;    // the note's blocks before the save
        Json base;      // the base the save carries
        Json saved;     // the save's document
        Json expected;  // the stored blocks after it, or null when the save is refused
    };
    const std::vector<Row> rows = {
        {"1001-block base of the editor's merge", theirs, union_base, mine, mine},
        {"base of one block", blocks(0, 1), blocks(0, 1), blocks(0, 1000, "x"),
         blocks(0, 1000, "x")},
        {"base of no blocks", start, Json::array(), blocks(0, 1000), blocks(0, 1000)},
        {"base of 3000 blocks", theirs, blocks(0, 3000), mine, mine},
        {"1001 blocks saved on a base of 1000", start, start, blocks(0, 1001), nullptr},
        {"no blocks saved on a base of 1000", start, start, Json::array(), nullptr},
        {"1001 blocks saved on a base of 1001", start, blocks(0, 1001), blocks(0, 1001), nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = ok("create_note", {{"title", "T"}})["id"];
        Json stored = stale_start(id);
        stored["document"]["blocks"] = row.stored;
        ok("save_note", stored);
        const std::set<std::string> before = note_ids();

        Json save = stale_start(id);
        save["document"]["blocks"] = row.saved;
        save["baseDocument"] = Json{{"version", 1}, {"blocks", row.base}};
        auto answer = call("save_note", save);
        const Json now = ok("get_note", {{"id", id}});
        if (row.expected.is_null()) {
            EXPECT_EQ(answer, err("Invalid note blocks"));
            EXPECT_EQ(now["document"]["blocks"], row.stored) << "a refused save changes nothing";
        } else {
            ASSERT_TRUE(answer.ok) << answer.text;
            EXPECT_EQ(now["document"]["blocks"], row.expected);
            expect_within_limits(now);
        }
        EXPECT_EQ(note_ids(), before) << "no conflict copy";
    }
}

}  // namespace
}  // namespace kesa::test
