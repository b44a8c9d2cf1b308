/*
 * Checks what apply_proposal does with a whole list of actions: all or nothing, the receipt kept
 * for a command, revision checks, limits, and how notes and events refer to folders. JSON text
 * goes through applied or rejected to the library, and the tests then read the tables or the
 * receipt. SetUp has already inserted the command cmd. Once a proposal is applied its command
 * answers with the stored receipt, so tests insert another command before the next proposal that
 * should take effect.
 */
#include <gtest/gtest.h>

#include "actions/receipt.hpp"
#include "apply_fixture.hpp"
#include "util/uuid.hpp"

namespace kesa::actions {
namespace {

class Apply : public test::ApplyTest {};

TEST_F(Apply, EmptyProposalStoresAnEmptyReceiptAndCompletes) {
    Receipt r = applied("[]");
    EXPECT_EQ(r, (Receipt{"cmd", 1, {}, {}, {}, false}));
    // The stored payload has to equal the returned receipt in its JSON form, because a repeat is
    // answered from this row.
    EXPECT_EQ(query_text("SELECT payload FROM receipts"), receipt_to_json(r));
    EXPECT_EQ(query_text("SELECT state FROM commands"), "completed");
}

TEST_F(Apply, AFailingThirdActionLeavesNoTrace) {
    insert_note("n1", "Old", "body");
    std::string before = dump();
    // The first three actions are valid by themselves; when the fourth fails, nothing of them may
    // remain, and the command stays in processing.
    EXPECT_EQ(rejected(R"([{"type":"create_note","title":"A","body":"x"},
                           {"type":"create_folder","name":"New"},
                           {"type":"update_note","targetId":"n1","title":"B"},
                           {"type":"delete_note","targetId":"missing"}])"),
              "Target note missing");
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(query_text("SELECT state FROM commands"), "processing");
}

TEST_F(Apply, FrameRules) {
    // The type is compared with its case, and an action without one, or one that is no object, is
    // reported with an empty name.
    EXPECT_EQ(rejected(R"([{"title":"x"}])"), "Unsupported action: ");
    EXPECT_EQ(rejected(R"([{"type":"Create_note"}])"), "Unsupported action: Create_note");
    EXPECT_EQ(rejected("[5]"), "Unsupported action: ");
    EXPECT_EQ(rejected("[]", "cmd", 2), "Stale command generation");
    // A command without a row is a database error, not a rejection; rejected would turn it into an
    // empty text, so apply is called directly.
    ApplyResult missing = apply("[]", "nobody");
    ASSERT_TRUE(std::holds_alternative<store::DbError>(missing));
    EXPECT_EQ(std::get<store::DbError>(missing).text, "Query returned no rows");
}

TEST_F(Apply, RepeatAnswersTheStoredReceipt) {
    Receipt first = applied(R"([{"type":"create_note","title":"A"}])");
    ASSERT_EQ(first.noteIds.size(), 1u);
    run("UPDATE commands SET updated_at=5");
    std::string before = dump();
    // The repeat carries another title, yet nothing is created: the command decides the answer,
    // not the actions sent.
    Receipt again = applied(R"([{"type":"create_note","title":"B"}])");
    EXPECT_EQ(again, first);
    EXPECT_EQ(dump(), before);

    // An undone receipt is what a repeat answers too.
    run("UPDATE receipts SET payload=replace(payload,'\"undone\":false','\"undone\":true')");
    EXPECT_TRUE(applied("[]").undone);

    // A stored payload that does not read is replaced.
    run("UPDATE receipts SET payload='{broken'");
    // The empty proposal is really applied this time: its receipt has no changes and takes the
    // place of the broken payload.
    Receipt fresh = applied("[]");
    EXPECT_TRUE(fresh.changes.empty());
    EXPECT_EQ(query_text("SELECT payload FROM receipts"), receipt_to_json(fresh));

    // A cancelled command is refused even though its receipt exists.
    run("UPDATE commands SET cancelled=1");
    EXPECT_EQ(rejected("[]"), "Command was cancelled");
}

TEST_F(Apply, ExpectedRevisionMatrix) {
    struct Case {
        const char* keys;
        bool applies;
    };
    // All targets stand at revision 3. expectedRevision decides as soon as the member is present:
    // with null, no check is made and targetRevision 4 is not consulted. 3.5 is no whole number
    // and does not block either. targetRevision counts only when expectedRevision is absent.
    const Case cases[] = {
        {R"("expectedRevision":3)", true},
        {R"("expectedRevision":4)", false},
        {R"("expectedRevision":"3")", true},
        {R"("expectedRevision":3.5)", true},
        {R"("expectedRevision":null,"targetRevision":4)", true},
        {R"("targetRevision":4)", false},
        {R"("targetRevision":3)", true},
        {R"("expectedRevision":3,"targetRevision":4)", true},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string n = "n" + std::to_string(i), e = "e" + std::to_string(i);
        std::string cmd = "c" + std::to_string(i++);
        insert_command(cmd);
        insert_note(n, "T", "B", 3);
        insert_event(e, "E", "2024-05-01", std::nullopt, "EVENT", 3);
        std::string note_action =
            R"([{"type":"update_note","targetId":")" + n + "\"," + c.keys + "}]";
        std::string event_action =
            R"([{"type":"delete_event","eventId":")" + e + "\"," + c.keys + "}]";
        SCOPED_TRACE(c.keys);
        if (c.applies) {
            applied(note_action, cmd);
            // The note action left a receipt under cmd; the event action under the same command
            // would get it back and delete nothing. The rejected branch leaves none, so it can use
            // cmd twice.
            insert_command(cmd + "e");
            applied(event_action, cmd + "e");
        } else {
            EXPECT_EQ(rejected(note_action, cmd), "Target note changed elsewhere");
            EXPECT_EQ(rejected(event_action, cmd), "Target event changed elsewhere");
        }
    }
}

TEST_F(Apply, NoteActions) {
    insert_folder("f-old", "Old");
    insert_note("n", "Title", "one\ntwo", 2, "f-old");
    // Each action works on the result of the one before: the revision goes from 2 over 3 and 4 to
    // 5, and the note's id is listed three times.
    Receipt r = applied(R"([{"type":"update_note","targetId":"n","title":"  New  "},
                             {"type":"append_note","targetId":"n","body":"three"},
                             {"type":"update_note","targetId":"n","body":""}])");
    ASSERT_EQ(r.changes.size(), 3u);
    EXPECT_EQ(r.noteIds, (std::vector<std::string>{"n", "n", "n"}));
    EXPECT_EQ(r.changes[0].afterRevision, 3);
    EXPECT_EQ(r.changes[2].afterRevision, 5);
    // before holds the state right before its own action, not before the proposal: the second one
    // already has the new title and revision 3.
    auto first = parse_note_before_record(*r.changes[0].before);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->title, "Title");
    EXPECT_EQ(first->folderId, "f-old");
    auto second = parse_note_before_record(*r.changes[1].before);
    EXPECT_EQ(second->title, "New");
    EXPECT_EQ(second->revision, 3);
    EXPECT_EQ(query_text("SELECT title||'|'||revision||'|'||folder_id FROM notes WHERE id='n'"),
              "New|5|f-old");
    // An empty body is a value and replaces the text, including the appended line; only an absent
    // one keeps it.
    EXPECT_EQ(query_text("SELECT body FROM note_text WHERE note_id='n'"), "");
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM note_search WHERE note_id='n' AND title='New'"), 1);

    // Only a title keeps body and document as they are.
    insert_command("c2");
    insert_note("m", "M", "keep");
    applied(R"([{"type":"update_note","targetId":"m","title":"M2"}])", "c2");
    EXPECT_EQ(query_text("SELECT body||'|'||COALESCE(document_json,'null') FROM note_text WHERE "
                         "note_id='m'"),
              "keep|null");
}

TEST_F(Apply, NoteLimits) {
    std::string blocks = "[";
    // One block below the limit: appending two would give 1001 and is refused, appending one gives
    // exactly 1000 and passes.
    for (int i = 0; i < 999; ++i) blocks += std::string(i ? "," : "") + R"({"text":"b"})";
    blocks += "]";
    applied(R"([{"type":"create_note","title":")" + std::string(300, 'x') + R"(","blocks":)" +
            blocks + "}]");
    std::string id = *query_text("SELECT id FROM notes WHERE kind='NOTE'");
    // A title that is too long is cut, here from 300 to 240 characters, whereas a body over its
    // limit is refused.
    EXPECT_EQ(query_int("SELECT length(title) FROM notes WHERE id='" + id + "'"), 240);
    insert_command("c2");
    EXPECT_EQ(rejected(R"([{"type":"append_note","targetId":")" + id +
                           R"(","blocks":[{"text":"a"},{"text":"b"}]}])",
                       "c2"),
              "Note exceeds 1000 blocks limit");
    applied(R"([{"type":"append_note","targetId":")" + id + R"(","blocks":[{"text":"a"}]}])", "c2");
    insert_command("c3");
    EXPECT_EQ(
        rejected(R"([{"type":"create_note","body":")" + std::string(50001, 'x') + "\"}]", "c3"),
        "Note body exceeds 50000 characters limit");
    EXPECT_EQ(rejected(R"([{"type":"delete_note","targetId":5}])", "c3"), "Missing targetId");
}

TEST_F(Apply, FolderReferences) {
    insert_folder("f-work", " work ");
    insert_folder("f-gone", "Gone", 50);
    // w and p are names inside the proposal; folderRef accepts them as well as a stored folder id.
    // Work matches the stored " work " regardless of case and outer spaces. folderId goes before
    // folderRef, so F gets no folder: f-gone cannot be used and w is not tried instead.
    Receipt r = applied(R"([{"type":"create_folder","id":"w","name":"Work"},
                             {"type":"create_note","id":"a","title":"A","folderRef":"w"},
                             {"type":"create_folder","id":"p","title":"Projects"},
                             {"type":"create_note","title":"B","folderRef":"p"},
                             {"type":"create_note","title":"C","folderId":"f-gone"},
                             {"type":"create_note","title":"D","folderRef":"f-work"},
                             {"type":"create_note","title":"E","folderId":"  "},
                             {"type":"create_note","title":"F","folderId":"f-gone","folderRef":"w"}])");
    // Work settled on the existing folder without a change; Projects was created.
    ASSERT_EQ(r.changes.size(), 7u);
    // The seven changes are six notes and one folder. Note A's change comes first, which puts
    // Projects at index 1.
    EXPECT_EQ(r.changes[1].table, "folder");
    std::string projects = r.changes[1].id;
    auto folder_of = [&](const std::string& title) {
        return query_text("SELECT folder_id FROM notes WHERE title='" + title + "'");
    };
    EXPECT_EQ(folder_of("A"), "f-work");
    EXPECT_EQ(folder_of("B"), projects);
    EXPECT_EQ(folder_of("C"), std::nullopt);
    EXPECT_EQ(folder_of("D"), "f-work");
    EXPECT_EQ(folder_of("E"), std::nullopt);
    EXPECT_EQ(folder_of("F"), std::nullopt);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM folders"), 3);
    EXPECT_EQ(query_text("SELECT source_note_id FROM notes WHERE title='A'"), "note-cmd");

    insert_command("c2");
    EXPECT_EQ(
        rejected(R"([{"type":"create_folder","name":")" + std::string(121, 'x') + "\"}]", "c2"),
        "Invalid folder name");
    EXPECT_EQ(rejected(R"([{"type":"create_folder","name":"  "}])", "c2"), "Invalid folder name");
    EXPECT_EQ(rejected(R"([{"type":"create_folder","name":"x","systemKind":"WORK"}])", "c2"),
              "Unsupported system folder kind");
    // The name alone makes this the birthdays folder with its fixed id, and a note may not be
    // placed there.
    EXPECT_EQ(rejected(R"([{"type":"create_folder","name":"Дни рождения"},
                           {"type":"create_note","title":"x","folderId":")" +
                           birthdays_folder_id() + "\"}]",
                       "c2"),
              "Invalid note folder");
}

TEST_F(Apply, AssignFolder) {
    insert_folder("f", "F");
    insert_note("n", "N", "", 1, "f");
    insert_event("e", "E", "2024-05-01");
    insert_folder(birthdays_folder_id(), "Дни рождения", std::nullopt, 1, "BIRTHDAYS");
    insert_event("b", "Мамин день рождения", "2000-05-01", std::nullopt, "BIRTHDAY", 1,
                 birthdays_folder_id());
    // Giving no folder takes the note out of its folder; the target may be named by targetId or
    // eventId.
    Receipt r = applied(R"([{"type":"assign_folder","targetId":"n"},
                             {"type":"assign_folder","eventId":"e","folderId":"f"}])");
    EXPECT_EQ(query_text("SELECT folder_id FROM notes WHERE id='n'"), std::nullopt);
    EXPECT_EQ(query_text("SELECT folder_id FROM events WHERE id='e'"), "f");
    EXPECT_EQ(r.noteIds, std::vector<std::string>{"n"});
    EXPECT_EQ(r.eventIds, std::vector<std::string>{"e"});
    EXPECT_EQ(query_int("SELECT revision FROM notes WHERE id='n'"), 2);

    insert_command("c2");
    // targetId is looked up among events too, so b is found; a birthday cannot be taken out of its
    // folder.
    EXPECT_EQ(rejected(R"([{"type":"assign_folder","targetId":"b"}])", "c2"),
              "Birthday requires the system folder");
    EXPECT_EQ(rejected(R"([{"type":"assign_folder","targetId":"nothing"}])", "c2"),
              "Target entity missing");
    // The system folder exists already, so bf leads to it; it takes neither an ordinary event nor,
    // in the next check, a note.
    EXPECT_EQ(rejected(R"([{"type":"create_folder","systemKind":"BIRTHDAYS","id":"bf"},
                           {"type":"assign_folder","targetId":"e","folderRef":"bf"}])",
                       "c2"),
              "Invalid event folder");
    EXPECT_EQ(rejected(R"([{"type":"create_folder","systemKind":"BIRTHDAYS","id":"bf"},
                           {"type":"assign_folder","targetId":"n","folderRef":"bf"}])",
                       "c2"),
              "Invalid note folder");
}

// A command's own hidden note shares the notes table, but no action may treat it as a note.
TEST_F(Apply, RowsOfAnotherKindAreNoTargets) {
    insert_command("other");
    const std::string hidden = "note-other";
    for (const char* type : {"update_note", "append_note", "delete_note"}) {
        EXPECT_EQ(rejected(std::string(R"([{"type":")") + type + R"(","targetId":")" + hidden +
                           "\",\"title\":\"x\"}]"),
                  "Target note missing")
            << type;
    }
    EXPECT_EQ(rejected(R"([{"type":"assign_folder","targetId":")" + hidden + "\"}]"),
              "Target entity missing");
    insert_note("n", "N", "");
    // The other way round, a visible note's id is no event target, even though assign_folder
    // accepts either kind through the same member.
    EXPECT_EQ(rejected(R"([{"type":"update_event","targetId":"n","title":"x"}])"),
              "Target event missing");
}

}  // namespace
}  // namespace kesa::actions
