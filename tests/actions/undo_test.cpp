/*
 * Applies commands to a library, undoes them and checks the rows, the search index and the stored
 * receipt. A receipt, written by applied() or put in raw by store_receipt(), is found by command
 * and generation, and undo_command answers true or false. It goes ahead only while the rows hold
 * the revision the receipt recorded; one note or event that has moved on blocks the whole command.
 * Changes are taken back from last to first, each restored row gets a higher revision, and the
 * receipt is stored again as undone, so the same undo cannot run twice. Folders are the exception:
 * one that is still in use is left alone and the rest is undone.
 */
#include <gtest/gtest.h>

#include "actions/undo.hpp"
#include "apply_fixture.hpp"
#include "util/uuid.hpp"

namespace kesa::actions {
namespace {

class Undo : public test::ApplyTest {
  protected:
    // A refusal is a value, false; an error from the store fails the test here and is then passed
    // on as false.
    bool undo(const std::string& command = "cmd", int32_t generation = 1) {
        auto result = undo_command(*db, command, generation);
        EXPECT_TRUE(result) << result.error().text;
        return result.value_or(false);
    }
    // Undo answers false and changes nothing.
    void refused(const std::string& command = "cmd", int32_t generation = 1) {
        // The dump includes the receipts table, so a refused undo must not have marked the receipt
        // as undone either.
        std::string before = dump();
        EXPECT_FALSE(undo(command, generation));
        EXPECT_EQ(dump(), before);
    }
    // Writes the payload unchecked, so broken texts can be stored. OR REPLACE lets one test store
    // several in turn under the same command; the generation is always 1.
    void store_receipt(const std::string& payload, const std::string& command = "cmd") {
        run("INSERT OR REPLACE INTO receipts(command_id,generation,payload) VALUES(?1,1,?2)",
            command, payload);
    }
};

TEST_F(Undo, CreatedNoteAndFolderAndALaterCommand) {
    Receipt r = applied(R"([{"type":"create_folder","id":"f","name":"Inbox"},
                             {"type":"create_note","id":"a","title":"A","body":"one","folderRef":"f"}])");
    // "a" and "f" are names inside the command only. The note's real id has to come from the
    // receipt, and a later command can use "f" again for another folder.
    std::string note = r.noteIds.at(0);
    insert_command("c2");
    applied(R"([{"type":"update_note","targetId":")" + note + R"(","title":"B","body":"two"}])",
            "c2");
    // The first command's note has changed since: only the later command can be undone, and
    // that undo is itself a change, so the first stays applied.
    refused("cmd");
    EXPECT_TRUE(undo("c2"));
    EXPECT_EQ(query_text("SELECT title FROM notes WHERE id='" + note + "'"), "A");
    EXPECT_EQ(query_text("SELECT body FROM note_text WHERE note_id='" + note + "'"), "one");
    // The search row must go back with the text, or a search would still find the undone wording.
    EXPECT_EQ(
        query_int("SELECT COUNT(*) FROM note_search WHERE note_id='" + note + "' AND body='one'"),
        1);
    EXPECT_FALSE(undo("c2"));
    // The note was created at revision 1, updated to 2 and restored to 3. The first receipt still
    // says 1, though title and body are again what that command wrote.
    refused("cmd");

    // Undone at once, the note is deleted first and then its folder, empty by then.
    insert_command("c3");
    Receipt third = applied(R"([{"type":"create_folder","id":"f","name":"Later"},
                                 {"type":"create_note","title":"L","folderRef":"f"}])",
                            "c3");
    EXPECT_TRUE(undo("c3"));
    EXPECT_TRUE(query_int("SELECT deleted_at FROM notes WHERE id='" + third.noteIds.at(0) + "'"));
    // Undoing a creation keeps the row and sets deleted_at, which is itself a change: revision 1
    // becomes 2.
    EXPECT_EQ(query_int("SELECT revision FROM notes WHERE id='" + third.noteIds.at(0) + "'"), 2);
    EXPECT_TRUE(query_int("SELECT deleted_at FROM folders WHERE name='Later'"));
    EXPECT_TRUE(query_text("SELECT payload FROM receipts WHERE command_id='c3'")
                    ->ends_with("\"undone\":true}"));
    refused("c3");
}

TEST_F(Undo, WithinOneReceiptTheLastChangeOfARowIsCompared) {
    Receipt r = applied(R"([{"type":"create_note","id":"a","title":"A","body":"one"}])");
    std::string note = r.noteIds.at(0);
    // The same command and a second generation: create, then update by the same receipt.
    run("UPDATE commands SET generation=2");
    // Three changes: note b is created, then the older note goes from A to A2 at revision 2 and
    // from A2 to A3 at revision 3.
    Receipt second = applied(R"([{"type":"create_note","id":"b","title":"B"},
        {"type":"update_note","targetId":")" +
                                 note + R"(","title":"A2"},
        {"type":"update_note","targetId":")" +
                                 note + R"(","title":"A3"}])",
                             "cmd", 2);
    ASSERT_EQ(second.changes.size(), 3u);
    // The row is at 3, which fits its last change but not the one before, so comparing each change
    // would refuse this. Going backwards gives A3, A2, A; going forwards would end at A2.
    EXPECT_TRUE(undo("cmd", 2));
    EXPECT_EQ(query_text("SELECT title FROM notes WHERE id='" + note + "'"), "A");
    // One for the creation, two for the updates and two for the restores, as each change is taken
    // back separately.
    EXPECT_EQ(query_int("SELECT revision FROM notes WHERE id='" + note + "'"), 5);
}

TEST_F(Undo, RefusedAfterALaterEditByTheUser) {
    insert_note("n", "N", "body", 3);
    insert_event("e", "E", "2024-05-01", "10:00");
    applied(R"([{"type":"update_note","targetId":"n","title":"New"},
                {"type":"update_event","targetId":"e","title":"E2"}])");
    // Only the event is edited. The note still fits its receipt, yet it must not be restored on
    // its own.
    run("UPDATE events SET revision=revision+1, title='mine' WHERE id='e'");
    refused();
    EXPECT_FALSE(query_text("SELECT payload FROM receipts")->ends_with("\"undone\":true}"));
    // The revision is put back first, so the next refusal comes from the missing row and not from
    // a revision that differs.
    run("UPDATE events SET revision=revision-1 WHERE id='e'");
    run("DELETE FROM events WHERE id='e'");
    refused();
}

TEST_F(Undo, EventsAreRestoredWholeUnlessTheyHaveOccurrenceEdits) {
    insert_event("e", "Meet", "2024-05-01", "10:00");
    // Fills columns that insert_event leaves at NULL or empty, so that the undo has something to
    // lose.
    run("UPDATE events SET additional_reminder_minutes_json='[5,30]', location='Here', "
        "color_tone='Sky', reminder_minutes=10 WHERE id='e'");
    // In SQL, joining with || gives NULL as soon as one part is NULL, so every column named here
    // must hold a value. That is why rrule, NULL for this event, is not among them.
    std::string before_row = *query_text(
        "SELECT title||date||time||zone||duration_minutes||additional_reminder_minutes_json||"
        "location||color_tone||reminder_minutes FROM events WHERE id='e'");
    Receipt r = applied(R"([{"type":"update_event","targetId":"e","title":"X","time":"12:00",
        "location":null,"colorTone":"Slate","reminderMinutes":0},
        {"type":"create_event","title":"New"}])");
    EXPECT_TRUE(undo());
    EXPECT_EQ(query_text("SELECT title||date||time||zone||duration_minutes||"
                         "additional_reminder_minutes_json||location||color_tone||"
                         "reminder_minutes FROM events WHERE id='e'"),
              before_row);
    // Index 0 is the updated event, index 1 the created one, which ends up deleted.
    EXPECT_TRUE(query_int("SELECT deleted_at FROM events WHERE id='" + r.eventIds.at(1) + "'"));

    insert_command("c2");
    applied(R"([{"type":"update_event","targetId":"e","title":"Y"},
                {"type":"create_note","title":"n"}])",
            "c2");
    // The event row itself is not touched, so its revision still fits; the occurrence edit alone
    // causes the refusal. The note made by the same command has to stay as well.
    run("INSERT INTO event_exceptions(event_id,original_date,replacement_event_id) "
        "VALUES('e','2024-05-08',NULL)");
    refused("c2");
}

TEST_F(Undo, Folders) {
    insert_folder("kept", "Kept");
    // Created folders: one that meanwhile holds another note stays; the birthdays folder stays.
    Receipt r = applied(R"([{"type":"create_folder","id":"p","name":"Projects"},
        {"type":"create_event","kind":"BIRTHDAY","title":"Ann","date":{"month":1,"day":2}}])");
    // The first change belongs to the first action, the Projects folder. The birthday brings the
    // birthdays folder along without an action of its own.
    std::string projects = r.changes.at(0).id;
    // This note is not the command's. Deleting the folder would take away the place of a note that
    // the undo does not touch.
    insert_note("other", "O", "", 1, projects);
    // True although both folders stay: a folder that is kept does not turn the undo into a
    // refusal.
    EXPECT_TRUE(undo());
    EXPECT_EQ(query_int("SELECT deleted_at FROM folders WHERE id='" + projects + "'"),
              std::nullopt);
    EXPECT_EQ(query_int("SELECT deleted_at FROM folders WHERE id='" + birthdays_folder_id() + "'"),
              std::nullopt);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM events WHERE deleted_at IS NULL"), 0);

    // A folder revived from deletion is deleted again only when it is empty.
    run("UPDATE folders SET deleted_at=5, name='Old name' WHERE id='" + birthdays_folder_id() +
        "'");
    insert_command("c2");
    // The name leads to the deleted system folder, which is revived, not to a second folder called
    // birthdays.
    applied(R"([{"type":"create_folder","name":"birthdays"}])", "c2");
    EXPECT_EQ(query_int("SELECT deleted_at FROM folders WHERE id='" + birthdays_folder_id() + "'"),
              std::nullopt);
    EXPECT_TRUE(undo("c2"));
    // The old deletion time 5 returns from the receipt; the time of the undo is not used.
    EXPECT_EQ(query_int("SELECT deleted_at FROM folders WHERE id='" + birthdays_folder_id() + "'"),
              5);
    EXPECT_EQ(query_text("SELECT name FROM folders WHERE id='" + birthdays_folder_id() + "'"),
              "Old name");

    insert_command("c3");
    applied(R"([{"type":"create_folder","name":"birthdays"}])", "c3");
    insert_note("inside", "I", "", 1, birthdays_folder_id());
    // Read after the command and before the undo. The same number afterwards shows that the folder
    // was not written at all, which a look at deleted_at alone would not.
    int64_t revision =
        *query_int("SELECT revision FROM folders WHERE id='" + birthdays_folder_id() + "'");
    EXPECT_TRUE(undo("c3"));
    EXPECT_EQ(query_int("SELECT revision FROM folders WHERE id='" + birthdays_folder_id() + "'"),
              revision);
}

TEST_F(Undo, UnreadableOrMissingReceipts) {
    refused();
    // Five ways to be unusable: no JSON, no "changes", already undone, a table that undo does not
    // handle, and a "before" that is a string but not valid JSON.
    const std::string payloads[] = {
        "not json",
        R"({"commandId":"cmd","generation":1})",
        R"({"commandId":"cmd","generation":1,"changes":[],"undone":true})",
        R"({"commandId":"cmd","generation":1,"changes":[{"table":"attachment","id":"x","before":null,"afterRevision":1}]})",
        R"({"commandId":"cmd","generation":1,"changes":[{"table":"note","id":"n","before":"{bad","afterRevision":1}]})",
    };
    // At revision 1 this note fits the last payload's afterRevision, so only the broken "before"
    // can be the cause there.
    insert_note("n", "N", "");
    for (const std::string& payload : payloads) {
        SCOPED_TRACE(payload);
        store_receipt(payload);
        refused();
    }
    // A receipt without changes can be undone too. It is stored again in full, with the keys it
    // lacked.
    store_receipt(R"({"commandId":"cmd","generation":1,"changes":[]})");
    EXPECT_TRUE(undo());
    EXPECT_EQ(
        query_text("SELECT payload FROM receipts"),
        R"({"commandId":"cmd","generation":1,"changes":[],"eventIds":[],"noteIds":[],"undone":true})");
}

TEST_F(Undo, LegacyReceipts) {
    insert_folder("f", "F");
    // The revisions of these rows are chosen to equal the afterRevision of their changes in the
    // payload below; otherwise the undo would be refused.
    insert_note("n", "Now", "now body", 2);
    insert_note("d", "Deleted", "", 2, std::nullopt, 50);
    insert_note("c", "Created", "", 1, "f");
    insert_event("e", "Now", "2024-05-01", "10:00", "EVENT", 2);
    run("UPDATE events SET duration_minutes=45, reminder_minutes=10 WHERE id='e'");
    // An occurrence edit blocks a receipt in the current form, as the test of events shows, but
    // not a legacy one.
    run("INSERT INTO event_exceptions(event_id,original_date) VALUES('e','2024-05-08')");
    // The folder is listed before the note created in it, so it is met last and is empty then.
    std::string payload =
        R"({"commandId":"cmd","generation":1,"appliedAt":77,"changes":[)"
        R"({"table":"folder","id":"f","action":"create","title":"F","afterRevision":1},)"
        R"({"table":"note","id":"c","action":"create","title":"Created","before":null,"afterRevision":1},)"
        R"({"table":"note","id":"n","action":"update","title":"Now","before":{"documentJson":null,"body":"old body"},"afterRevision":2},)"
        R"({"table":"note","id":"d","action":"delete","title":"Deleted","before":{"z":1},"afterRevision":2},)"
        R"({"table":"event","id":"e","action":"update","title":"Now","before":{"title":"Old","date":"2024-04-01","extra":{"b":1,"a":2}},"afterRevision":2},)"
        R"({"table":"event","id":"e","action":"update","title":"Now","afterRevision":2}],"undone":false})";
    store_receipt(payload);
    EXPECT_TRUE(undo());
    // The legacy "before" of this note has no title, so the present one, "Now", stays and only the
    // body goes back.
    EXPECT_EQ(query_text("SELECT title||'|'||body FROM notes JOIN note_text ON note_id=id WHERE "
                         "id='n'"),
              "Now|old body");
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM note_search WHERE note_id='n' AND body='old body'"),
              1);
    // A legacy "delete" is undone by clearing deleted_at; the note needs nothing from its
    // "before", which holds only {"z":1}.
    EXPECT_EQ(query_int("SELECT deleted_at FROM notes WHERE id='d'"), std::nullopt);
    EXPECT_TRUE(query_int("SELECT deleted_at FROM notes WHERE id='c'"));
    EXPECT_TRUE(query_int("SELECT deleted_at FROM folders WHERE id='f'"));
    // Title and date come from "before". Time and reminder are missing there and become NULL,
    // while the missing duration keeps its 45. The second change of the event has no "before" and
    // restores nothing, so the revision rises just once, from 2 to 3.
    EXPECT_EQ(query_text("SELECT title||'|'||date||'|'||COALESCE(time,'-')||'|'||duration_minutes"
                         "||'|'||COALESCE(reminder_minutes,'-')||'|'||revision FROM events"),
              "Old|2024-04-01|-|45|-|3");
    // Written back in the legacy form, before objects with sorted keys, undone.
    std::string expected =
        R"({"commandId":"cmd","generation":1,"appliedAt":77,"changes":[)"
        R"({"table":"folder","id":"f","action":"create","title":"F","before":null,"afterRevision":1},)"
        R"({"table":"note","id":"c","action":"create","title":"Created","before":null,"afterRevision":1},)"
        R"({"table":"note","id":"n","action":"update","title":"Now","before":{"body":"old body","documentJson":null},"afterRevision":2},)"
        R"({"table":"note","id":"d","action":"delete","title":"Deleted","before":{"z":1},"afterRevision":2},)"
        R"({"table":"event","id":"e","action":"update","title":"Now","before":{"date":"2024-04-01","extra":{"a":2,"b":1},"title":"Old"},"afterRevision":2},)"
        R"({"table":"event","id":"e","action":"update","title":"Now","before":null,"afterRevision":2}],"undone":true})";
    EXPECT_EQ(query_text("SELECT payload FROM receipts"), expected);
    refused();

    // A "before" that repeats a key is undone with the last of its values.
    insert_command("c3");
    // Revision 3 is what the undo above left on note n, so this receipt fits the row.
    store_receipt(
        R"({"commandId":"c3","generation":1,"appliedAt":1,"changes":[{"table":"note","id":"n","action":"update","title":"x","before":{"title":"First","title":"Second","body":"b"},"afterRevision":3}],"undone":false})",
        "c3");
    EXPECT_TRUE(undo("c3"));
    EXPECT_EQ(query_text("SELECT title FROM notes WHERE id='n'"), "Second");
    EXPECT_TRUE(
        query_text("SELECT payload FROM receipts WHERE command_id='c3'")
            ->ends_with(
                R"("before":{"body":"b","title":"Second"},"afterRevision":3}],"undone":true})"));

    // A legacy receipt whose row changed since is refused; one without "undone" does not read.
    insert_command("c2");
    store_receipt(
        R"({"commandId":"c2","generation":1,"appliedAt":1,"changes":[{"table":"note","id":"n","action":"create","title":"x","afterRevision":1}],"undone":false})",
        "c2");
    refused("c2");
    // The text has "appliedAt" and is therefore read as legacy, where "undone" is required. The
    // failed read ends as a plain refusal, not as an error.
    store_receipt(R"({"commandId":"c2","generation":1,"appliedAt":1,"changes":[]})", "c2");
    refused("c2");
}

}  // namespace
}  // namespace kesa::actions
