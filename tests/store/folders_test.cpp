/*
 * Drives folder creation, listing, renaming and deletion against the fixture's database, including
 * what a deletion does to notes and calendar events. Changes go through the store functions, with
 * raw SQL for system folders and events, and results are read back through list_folders or
 * read_note_detail so that stored state is checked as well as the answer. The revision is the main
 * witness: it starts at 1, rises by one with a rename or deletion, and stays put after a refusal.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "store/folders.hpp"
#include "store/notes.hpp"
#include "store_fixture.hpp"
#include "util/uuid.hpp"

using namespace kesa;
using namespace kesa::store;

namespace {

// The count is in units, not bytes: 120 times "ж" is 240 bytes of UTF-8.
std::string repeat(std::string_view unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
}

class FoldersDb : public kesa::test::StoreTest {
  protected:
    // Keeps the order list_folders answers in, so comparing the result checks the sorting too.
    std::vector<std::string> live_names() {
        std::vector<std::string> names;
        auto folders = list_folders(*db, false).value();
        for (const auto& f : folders) names.push_back(f.name);
        return names;
    }

    // Looks among deleted folders as well, so a test can inspect a folder after deleting it. A
    // missing id records a failure without stopping the test, which goes on with a default Folder.
    Folder row(const std::string& id) {
        auto folders = list_folders(*db, true).value();
        for (const auto& f : folders)
            if (f.id == id)
                return f;
        ADD_FAILURE() << "no folder " << id;
        return {};
    }

    // A null kind is bound as SQL NULL, leaving the id as the sole mark of a system folder. The
    // lock is held until the helper returns, and a failed ASSERT here leaves this helper but not
    // the calling test.
    void add_birthdays_folder(const char* system_kind) {
        auto guard = db->lock();
        ASSERT_TRUE(guard->run(
            "INSERT INTO folders(id,name,system_kind,updated_at) VALUES(?1,'Дни рождения',?2,1)",
            birthdays_folder_id(),
            system_kind ? std::optional<std::string>(system_kind) : std::optional<std::string>()));
    }
};

}  // namespace

TEST_F(FoldersDb, NamesAreTrimmedAndLimited) {
    const std::string nbsp = "\u00a0";
    struct Case {
        std::string name;
        std::optional<std::string> stored;  // nullopt: refused
    };
    // The limit counts characters after trimming: 120 "ж" pass despite their 240 bytes and the
    // spaces around them, while 121 are refused. A no-break space is trimmed at the ends but kept
    // inside a name, and a name of nothing but white space is refused like an empty one.
    const std::vector<Case> cases = {
        {" \t" + nbsp + "Работа" + nbsp + "\n", "Работа"},
        {"a" + nbsp + "b", "a" + nbsp + "b"},
        {nbsp + repeat("ж", 120) + nbsp + " ", repeat("ж", 120)},
        {repeat("ж", 121), std::nullopt},
        {repeat("x", 120), repeat("x", 120)},
        {" " + nbsp + "\t", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto created = create_folder(*db, c.name);
        if (c.stored) {
            ASSERT_TRUE(created) << c.name;
            EXPECT_EQ(created->name, *c.stored);
            EXPECT_EQ(row(created->id).name, *c.stored);
        } else {
            ASSERT_FALSE(created) << c.name;
            EXPECT_EQ(created.error().text, "Invalid folder name");
        }
    }
}

TEST_F(FoldersDb, CreateAnswersANewFolder) {
    auto f = create_folder(*db, "Inbox").value();
    // A UUID in hyphenated text form has 32 hex digits and 4 hyphens.
    EXPECT_EQ(f.id.size(), 36u);
    EXPECT_EQ(f.revision, 1);
    // Comparing the whole text fixes the key order too, and shows that an absent kind or deletion
    // time is written as null, not left out.
    EXPECT_EQ(to_json_text(folder_to_json(f)),
              R"({"id":")" + f.id +
                  R"(","name":"Inbox","systemKind":null,"revision":1,"updatedAt":)" +
                  std::to_string(f.updated_at) + R"(,"deletedAt":null})");
    EXPECT_EQ(row(f.id), f);
}

// Names sort by bytes, so "Zebra" precedes "apple" and Cyrillic follows both. The live list lifts
// the birthdays folder to the front; with deleted folders included it takes its plain place by
// name, between "apple" and "Яблоко".
TEST_F(FoldersDb, ListOrder) {
    add_birthdays_folder("BIRTHDAYS");
    auto a = create_folder(*db, "apple").value();
    auto z = create_folder(*db, "Zebra").value();
    auto same1 = create_folder(*db, "Same").value();
    auto same2 = create_folder(*db, "Same").value();
    auto cyr = create_folder(*db, "Яблоко").value();
    auto gone = create_folder(*db, "Gone").value();
    ASSERT_TRUE(delete_folder(*db, gone.id));
    EXPECT_EQ(live_names(), (std::vector<std::string>{"Дни рождения", "Same", "Same", "Zebra",
                                                      "apple", "Яблоко"}));
    auto live = list_folders(*db, false).value();
    // Equal names are ordered by id. Ids are generated, so the test works out which of the two
    // comes first instead of relying on creation order.
    EXPECT_EQ(live[1].id, std::min(same1.id, same2.id));
    EXPECT_EQ(live[2].id, std::max(same1.id, same2.id));
    EXPECT_EQ(live[0].system_kind, "BIRTHDAYS");

    std::vector<std::string> all;
    auto everything = list_folders(*db, true).value();
    for (const auto& f : everything) all.push_back(f.name);
    EXPECT_EQ(all, (std::vector<std::string>{"Gone", "Same", "Same", "Zebra", "apple",
                                             "Дни рождения", "Яблоко"}));
    (void)a, (void)z, (void)cyr;
}

TEST_F(FoldersDb, Rename) {
    auto f = create_folder(*db, "Old").value();
    auto renamed = update_folder_name(*db, f.id, "  New ");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->name, "New");
    EXPECT_EQ(renamed->revision, 2);
    EXPECT_EQ(row(f.id), *renamed);

    // The name is checked before the folder is looked up.
    auto invalid = update_folder_name(*db, "missing", " ");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().text, "Invalid folder name");
    auto missing = update_folder_name(*db, "missing", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "Folder not found");

    // The deletion takes the revision from 2 to 3 and the rename from 3 to 4. Renaming a deleted
    // folder succeeds but does not bring it back.
    ASSERT_TRUE(delete_folder(*db, f.id));
    auto deleted = update_folder_name(*db, f.id, "Still deleted");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->revision, 4);
    EXPECT_TRUE(deleted->deleted_at);
    EXPECT_TRUE(live_names().empty());
}

TEST_F(FoldersDb, SystemFolderIsRecognisedByKindOrId) {
    // Either mark is enough: the first round has the kind and the fixed id, the second the id
    // alone.
    for (const char* kind : {"BIRTHDAYS", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(kind ? kind : "no kind");
        // Both rounds insert the same id, so the previous round's row has to go first.
        sql("DELETE FROM folders");
        add_birthdays_folder(kind);
        auto renamed = update_folder_name(*db, birthdays_folder_id(), "Mine");
        ASSERT_FALSE(renamed);
        EXPECT_EQ(renamed.error().text, "System folder cannot be renamed");
        auto deleted = delete_folder(*db, birthdays_folder_id());
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error().text, "System folder cannot be deleted");
        EXPECT_EQ(row(birthdays_folder_id()).revision, 1);
    }
    // The reverse case: an ordinary id with a kind other than BIRTHDAYS is protected as well.
    sql("INSERT INTO folders(id,name,system_kind,updated_at) VALUES('other','Other','SPECIAL',1)");
    EXPECT_EQ(delete_folder(*db, "other").error().text, "System folder cannot be deleted");
}

TEST_F(FoldersDb, DeleteDetachesActiveNotesOnly) {
    auto f = create_folder(*db, "F").value();
    auto other = create_folder(*db, "Other").value();
    auto a = insert_new_note(*db, "a", f.id).value();
    auto b = insert_new_note(*db, "b", f.id).value();
    auto trashed = insert_new_note(*db, "t", f.id).value();
    auto elsewhere = insert_new_note(*db, "e", other.id).value();
    // Trashing already raises this note to revision 2, so finding 2 again after the folder is
    // deleted shows that the deletion passed it over. The active notes reach 2 by being detached.
    ASSERT_TRUE(set_note_deleted(*db, trashed.id, true));

    ASSERT_TRUE(delete_folder(*db, f.id));
    auto after = row(f.id);
    EXPECT_TRUE(after.deleted_at);
    EXPECT_EQ(after.revision, 2);
    for (const auto& n : {a, b}) {
        // The first value() unwraps the database result, the second the optional note inside it.
        auto note = read_note_detail(*db, n.id).value().value();
        EXPECT_EQ(note.folder_id, std::nullopt);
        EXPECT_EQ(note.revision, 2);
    }
    auto kept = read_note_detail(*db, trashed.id).value().value();
    EXPECT_EQ(kept.folder_id, f.id);
    EXPECT_EQ(kept.revision, 2);
    EXPECT_EQ(read_note_detail(*db, elsewhere.id).value().value(), elsewhere);

    // Deleting again repeats the steps.
    ASSERT_TRUE(delete_folder(*db, f.id));
    EXPECT_EQ(row(f.id).revision, 3);
    // Not strictly greater, since both deletions may fall on the same clock reading.
    EXPECT_GE(*row(f.id).deleted_at, *after.deleted_at);

    EXPECT_EQ(delete_folder(*db, "missing").error().text, "Folder not found");
}

TEST_F(FoldersDb, DeleteRefusedWhileEventsUseIt) {
    auto f = create_folder(*db, "Events").value();
    auto n = insert_new_note(*db, "n", f.id).value();
    sql("INSERT INTO events(id,title,date,folder_id,updated_at) VALUES('e','E','2024-01-01','" +
        f.id + "',1)");
    auto refused = delete_folder(*db, f.id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Folder is used by calendar events");
    // Comparing the whole folder and note with their earlier values shows that the refusal left
    // nothing half done, such as a note already detached.
    EXPECT_EQ(row(f.id), f);
    EXPECT_EQ(read_note_detail(*db, n.id).value().value(), n);

    // A deleted event no longer holds the folder back, yet it keeps its folder_id, unlike the
    // active notes, which lose theirs.
    sql("UPDATE events SET deleted_at=2");
    ASSERT_TRUE(delete_folder(*db, f.id));
    EXPECT_EQ(scalar("SELECT folder_id FROM events"), f.id);
}
