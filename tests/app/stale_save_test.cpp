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

}  // namespace
}  // namespace kesa::test
