/*
 * Checks the texts in which a command's changes are kept for undo, and the creation of the
 * birthdays folder. A receipt exists in two forms, a current one whose "before" is JSON text
 * inside a string and a legacy one whose "before" is plain JSON; each has its own reader and
 * writer, and is_legacy_receipt_value picks between them. The before records are what such a
 * string holds: one row of a note, folder or event. The tests send text through reader and writer
 * and compare bytes, then feed in texts that must not read. The last test works on a real database
 * and ends in the same record form.
 */
#include <gtest/gtest.h>

#include "actions/birthdays_folder.hpp"
#include "actions/receipt.hpp"
#include "library_fixture.hpp"
#include "util/uuid.hpp"

namespace kesa::actions {
namespace {

// Texts that read and, written again, give the same bytes.
TEST(Receipts, CurrentFormRoundTripsByteForByte) {
    // The samples sit on the edges of the format: the lowest 32-bit generation, a negative
    // afterRevision, an event id listed twice and kept twice, and a "before" whose quotes and
    // backslashes are escaped a second time. In the last one the Cyrillic letter and the slash
    // stay raw, while the control character and the tab are written as escapes.
    const std::string texts[] = {
        R"({"commandId":"c","generation":1,"changes":[],"eventIds":[],"noteIds":[],"undone":false})",
        R"({"commandId":"c","generation":-2147483648,"changes":[{"table":"note","id":"n","before":null,"afterRevision":1},{"table":"event","id":"e","before":"{\"id\":\"e\",\"t\":\"a\\\"b\\\\c\\nd\"}","afterRevision":-1}],"eventIds":["e","e"],"noteIds":["n"],"undone":true})",
        "{\"commandId\":\"\xd0\x96/\\u0001\\t\",\"generation\":7,\"changes\":[],\"eventIds\":[],"
        "\"noteIds\":[],\"undone\":false}",
    };
    for (const std::string& text : texts) {
        auto receipt = receipt_from_json(text);
        ASSERT_TRUE(receipt) << receipt.error().text() << "\n" << text;
        EXPECT_EQ(receipt_to_json(*receipt), text);
        // serialize_receipt adds to the string it is given and must leave what is already there,
        // hence the leading "x".
        std::string appended = "x";
        serialize_receipt(*receipt, appended);
        EXPECT_EQ(appended, "x" + text);
    }
}

TEST(Receipts, CurrentFormReading) {
    struct Case {
        std::string text;
        bool reads;
        std::string rewritten;  // empty: not checked
    };
    // Reading is strict about kind as well as presence. A missing "eventIds" is fine, yet null in
    // its place is not; 2147483648 is one above the 32-bit maximum; 1.0 is refused although it is
    // whole; "before" must be a string or null, not an object. Whitespace around the object is
    // accepted, any other trailing text is not.
    const Case cases[] = {
        // Absent optional keys take their defaults; written again, all six keys are there.
        {R"({"commandId":"c","generation":2,"changes":[]})", true,
         R"({"commandId":"c","generation":2,"changes":[],"eventIds":[],"noteIds":[],"undone":false})"},
        // Unknown keys are skipped and gone after the next write.
        {R"({"x":{"deep":[1]},"commandId":"c","generation":2,"changes":[{"table":"note","id":"n","afterRevision":3,"extra":1}]})",
         true,
         R"({"commandId":"c","generation":2,"changes":[{"table":"note","id":"n","before":null,"afterRevision":3}],"eventIds":[],"noteIds":[],"undone":false})"},
        {" \n\t{\"commandId\":\"c\",\"generation\":2,\"changes\":[]}\r\n ", true, ""},
        {R"({"commandId":"c","generation":2,"changes":[],"eventIds":null})", false, ""},
        {R"({"commandId":"c","generation":2147483648,"changes":[]})", false, ""},
        {R"({"commandId":"c","generation":1.0,"changes":[]})", false, ""},
        {R"({"commandId":"c","generation":1,"changes":[],"undone":0})", false, ""},
        {R"({"commandId":"c","generation":1,"changes":[{"table":"note","id":"n","before":{},"afterRevision":1}]})",
         false, ""},
        {R"({"commandId":"c","generation":1,"changes":[{"table":"note","id":"n","afterRevision":1.5}]})",
         false, ""},
        {R"({"commandId":"c","changes":[]})", false, ""},
        {R"({"commandId":"c","generation":1,"changes":[],"generation":1})", false, ""},
        {R"({"commandId":"c","generation":1,"changes":[]} x)", false, ""},
        {"", false, ""},
        {"[]", false, ""},
    };
    for (const Case& c : cases) {
        auto receipt = receipt_from_json(c.text);
        EXPECT_EQ(receipt.has_value(), c.reads) << c.text;
        if (receipt && !c.rewritten.empty()) {
            EXPECT_EQ(receipt_to_json(*receipt), c.rewritten);
        }
    }
}

TEST(Receipts, LegacyFormRoundTripsAndSortsBeforeKeys) {
    // A legacy change also carries "action" and "title". This sample has its keys in the writer's
    // order, sorted keys inside "before" and "undone" already true; without all three it could not
    // come back byte for byte.
    const std::string canonical =
        R"({"commandId":"c","generation":3,"appliedAt":-5,"changes":[{"table":"note","id":"n","action":"update","title":"T","before":{"a":{"b":1,"z":[{"m":1,"y":2}]},"body":"x","title":"\u0001"},"afterRevision":4},{"table":"folder","id":"f","action":"create","title":"F","before":null,"afterRevision":1}],"undone":true})";
    auto legacy = legacy_receipt_from_json(canonical);
    ASSERT_TRUE(legacy) << legacy.error().text();
    EXPECT_EQ(legacy_receipt_to_json(*legacy), canonical);

    // Keys of objects inside "before" come out sorted; "undone" is written true; unknown keys go.
    auto unsorted = legacy_receipt_from_json(
        R"({"zzz":1,"undone":false,"changes":[{"before":{"title":"t","a":{"z":2,"b":[{"y":2,"m":1}]}},"afterRevision":2,"title":"T","action":"update","id":"n","table":"note"}],"appliedAt":9,"generation":1,"commandId":"c"})");
    ASSERT_TRUE(unsorted);
    // The reader keeps the stored false. The true in the text below comes from the writer alone,
    // whatever the record says.
    EXPECT_FALSE(unsorted->undone);
    EXPECT_EQ(
        legacy_receipt_to_json(*unsorted),
        R"({"commandId":"c","generation":1,"appliedAt":9,"changes":[{"table":"note","id":"n","action":"update","title":"T","before":{"a":{"b":[{"m":1,"y":2}],"z":2},"title":"t"},"afterRevision":2}],"undone":true})");

    // Each text misses one rule: "undone" is absent, "appliedAt" is absent, "appliedAt" is a
    // fraction, and the last one's change has no "title".
    for (
        const char* bad : {
            R"({"commandId":"c","generation":1,"appliedAt":1,"changes":[]})",
            R"({"commandId":"c","generation":1,"changes":[],"undone":true})",
            R"({"commandId":"c","generation":1,"appliedAt":1.5,"changes":[],"undone":true})",
            R"({"commandId":"c","generation":1,"appliedAt":1,"changes":[{"table":"note","id":"n","action":"create","afterRevision":1}],"undone":false})",
        }) {
        EXPECT_FALSE(legacy_receipt_from_json(bad)) << bad;
    }
}

TEST(Receipts, TellingTheFormsApart) {
    struct Case {
        const char* text;
        bool legacy;
    };
    // Any one sign is enough: an "appliedAt" key, even null; a change with an "action" key, even
    // null; or a change whose "before" is an object. Elements that are not objects, like the 1 in
    // the third case, are passed over. When "changes" is itself an object it is not searched, so
    // the "action" in it does not count.
    const Case cases[] = {
        {R"({"appliedAt":null,"changes":[]})", true},
        {R"({"commandId":"c","generation":1,"changes":[{"table":"note","id":"n","before":{},"afterRevision":1}]})",
         true},
        {R"({"changes":[1,{"action":null}]})", true},
        {R"({"commandId":"c","generation":1,"changes":[{"table":"note","id":"n","before":"{}","afterRevision":1}]})",
         false},
        {R"({"changes":{"action":1}})", false},
        {"[]", false},
        {"{}", false},
    };
    for (const Case& c : cases) {
        // The test for the form takes a parsed value, so a text that is not JSON has to be caught
        // before it.
        auto value = parse_json(c.text);
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(is_legacy_receipt_value(*value), c.legacy) << c.text;
    }
    // Taken as legacy, a payload whose only change has an object as "before" fails the legacy
    // reader on its missing keys.
    EXPECT_FALSE(legacy_receipt_from_json(cases[1].text));
}

// A key may occur once among the record's own keys only (those of the receipt and of each of
// its changes); any other key is skipped with its whole value, repeats inside it included.
TEST(Receipts, RepeatedKeysFailOnlyAmongTheRecordsOwnKeys) {
    const std::string change = R"({"table":"note","id":"n","afterRevision":1})";
    struct Case {
        std::string text;
        bool reads;
    };
    // In the last case null and "{}" would each be a valid "before"; the repeat alone makes the
    // text fail.
    const Case current[] = {
        {R"({"x":1,"x":2,"commandId":"c","generation":1,"changes":[]})", true},
        {R"({"x":{"a":1,"a":2},"commandId":"c","generation":1,"changes":[]})", true},
        {R"({"commandId":"c","generation":1,"changes":[{"table":"note","id":"n","afterRevision":1,"y":[{"b":1,"b":2}],"y":0}]})",
         true},
        {R"({"commandId":"c","commandId":"d","generation":1,"changes":[]})", false},
        {R"({"commandId":"c","generation":1,"changes":[],"changes":[]})", false},
        {R"({"commandId":"c","generation":1,"changes":[{"table":"note","id":"n","id":"m","afterRevision":1}]})",
         false},
        {R"({"commandId":"c","generation":1,"changes":[{"table":"note","id":"n","before":null,"before":"{}","afterRevision":1}]})",
         false},
    };
    for (const Case& c : current)
        EXPECT_EQ(receipt_from_json(c.text).has_value(), c.reads) << c.text;

    // Left open on purpose: every case adds its own keys and the closing brace. It already holds
    // "appliedAt", so the case that adds "appliedAt":2 is the one with a repeated key of the
    // receipt.
    const std::string head = R"({"commandId":"c","generation":1,"appliedAt":1,"undone":false,)";
    // Here "before" is taken over as a parsed value and its keys are not the record's own, so
    // repeats in it are allowed. It need not be an object for the reader: an array reads too.
    const Case legacy[] = {
        {head +
             R"("changes":[{"table":"note","id":"n","action":"update","title":"T","before":{"body":"a","body":"b","x":{"k":1,"k":2}},"afterRevision":2}]})",
         true},
        {head +
             R"("changes":[{"table":"note","id":"n","action":"update","title":"T","before":[{"k":1,"k":2}],"afterRevision":2}]})",
         true},
        {head + R"("x":1,"x":2,"changes":[]})", true},
        {head + R"("appliedAt":2,"changes":[]})", false},
        {head +
             R"("changes":[{"table":"note","id":"n","action":"update","action":"create","title":"T","afterRevision":2}]})",
         false},
    };
    for (const Case& c : legacy)
        EXPECT_EQ(legacy_receipt_from_json(c.text).has_value(), c.reads) << c.text;
    // The parser keeps the last of repeated keys inside "before".
    auto read = legacy_receipt_from_json(legacy[0].text);
    // Relies on the first legacy case staying first. Its "body" is "a" and then "b", and "k" is 1
    // and then 2, so "b" and 2 remain.
    ASSERT_TRUE(read);
    EXPECT_EQ(to_json_text(*read->changes.at(0).before), R"({"body":"b","x":{"k":2}})");

    // The fragment has no braces, so each line below can add the one key it tests. "pinned" is not
    // a key of the note record and may repeat; "revision" is one and may not.
    const std::string note = R"("id":"n","title":"t","body":"","revision":1,"updatedAt":1)";
    EXPECT_TRUE(parse_note_before_record("{" + note + R"(,"pinned":1,"pinned":2})"));
    EXPECT_TRUE(parse_note_before_record("{" + note + R"(,"x":{"id":1,"id":2}})"));
    EXPECT_FALSE(parse_note_before_record("{" + note + R"(,"revision":2})"));
    EXPECT_TRUE(parse_folder_before_record(
        R"({"id":"f","name":"F","revision":1,"updatedAt":1,"q":[],"q":{}})"));
    // Even two equal nulls are a repeat: what counts is the key, not whether its values differ.
    EXPECT_FALSE(parse_folder_before_record(
        R"({"id":"f","name":"F","revision":1,"updatedAt":1,"systemKind":null,"systemKind":null})"));
    const std::string event =
        R"("id":"e","title":"t","date":"2024-01-01","kind":"EVENT","revision":1,"updatedAt":1,"durationMinutes":3)";
    EXPECT_TRUE(parse_event_before_record("{" + event + R"(,"z":1,"z":1})"));
    EXPECT_FALSE(parse_event_before_record("{" + event + R"(,"notes":null,"notes":"n"})"));
}

TEST(BeforeRecords, RoundTripAndStrictReading) {
    // The values are given by position, so reordering the members of the struct would change this
    // record's meaning. The text below shows the order: folderId is the nullopt, then sourceNoteId
    // "s", revision 2, updatedAt 3, deletedAt 4.
    NoteBeforeRecord note{"n", "line\n\"q\"\x01", "", std::nullopt, "s", 2, 3, 4, "{\"v\":1}"};
    std::string text = note_before_record_to_json(note);
    EXPECT_EQ(
        text,
        R"({"id":"n","title":"line\n\"q\"\u0001","body":"","folderId":null,"sourceNoteId":"s","revision":2,"updatedAt":3,"deletedAt":4,"documentJson":"{\"v\":1}"})");
    EXPECT_EQ(parse_note_before_record(" " + text + "\n").value(), note);

    // "kind" is left alone and comes out as EVENT, its default. Optional members without a value
    // are written as null, not dropped, so the text always has the full set of keys.
    EventBeforeRecord event;
    event.id = "e";
    event.title = "Т";
    event.date = "2024-01-01";
    event.durationMinutes = 30;
    event.revision = 5;
    event.updatedAt = 6;
    event.additionalReminderMinutes = {5, -10};
    std::string event_text = event_before_record_to_json(event);
    EXPECT_EQ(
        event_text,
        R"({"id":"e","title":"Т","date":"2024-01-01","time":null,"zone":null,"durationMinutes":30,"rrule":null,"kind":"EVENT","personKey":null,"folderId":null,"sourceNoteId":null,"birthYear":null,"reminderMinutes":null,"revision":5,"updatedAt":6,"deletedAt":null,"additionalReminderMinutes":[5,-10],"location":null,"notes":null,"colorTone":null})");
    EXPECT_EQ(parse_event_before_record(event_text).value(), event);

    FolderBeforeRecord folder{"f", "Работа", "BIRTHDAYS", 1, 2, std::nullopt};
    EXPECT_EQ(parse_folder_before_record(folder_before_record_to_json(folder)).value(), folder);

    // In order: a repeated "title", no "body", a revision written as 2.0, a null "title", text
    // after the object, and nothing at all.
    const std::string bad_notes[] = {
        R"({"id":"n","title":"t","title":"u","body":"","revision":1,"updatedAt":1})",
        R"({"id":"n","title":"t","revision":1,"updatedAt":1})",
        R"({"id":"n","title":"t","body":"","revision":2.0,"updatedAt":1})",
        R"({"id":"n","title":null,"body":"","revision":1,"updatedAt":1})",
        R"({"id":"n","title":"t","body":"","revision":1,"updatedAt":1} x)",
        "",
    };
    for (const std::string& bad : bad_notes) EXPECT_FALSE(parse_note_before_record(bad)) << bad;
    const std::string event_base =
        R"("id":"e","title":"t","date":"2024-01-01","kind":"EVENT","revision":1,"updatedAt":1)";
    // This one must read. It shows that the base text is sound, so the failures after it come from
    // the added value: 3000000000 does not fit 32 bits, the reminder list may be absent but not
    // null, and a birth year may not be a string.
    EXPECT_TRUE(parse_event_before_record("{" + event_base + R"(,"durationMinutes":3})"));
    EXPECT_FALSE(parse_event_before_record("{" + event_base + R"(,"durationMinutes":3000000000})"));
    EXPECT_FALSE(parse_event_before_record(
        "{" + event_base + R"(,"durationMinutes":3,"additionalReminderMinutes":null})"));
    EXPECT_FALSE(parse_event_before_record("{" + event_base +
                                           R"(,"durationMinutes":3,"birthYear":"1990"})"));
    // The keys stand in reverse order on purpose, since order does not matter to the reader. The
    // absent "systemKind" becomes an empty optional.
    auto no_kind =
        parse_folder_before_record(R"({"revision":1,"updatedAt":2,"name":"x","id":"f"})");
    ASSERT_TRUE(no_kind);
    EXPECT_FALSE(no_kind->systemKind);
}

class BirthdaysFolder : public test::LibraryTest {};

TEST_F(BirthdaysFolder, CreatedOnceRevivedKeepingItsName) {
    std::vector<ReceiptChange> changes;
    {
        auto guard = db->lock();
        auto tx = store::Transaction::begin(guard.conn());
        ASSERT_TRUE(tx);
        ASSERT_TRUE(ensure_birthdays_folder(guard.conn(), 100, changes));
        // The second call finds the folder alive and records no change, so the list still has one
        // entry, with revision 1.
        ASSERT_TRUE(ensure_birthdays_folder(guard.conn(), 200, changes));
        ASSERT_TRUE(tx->commit());
    }
    ASSERT_EQ(changes.size(), 1u);
    // An empty "before" marks a row the change created; there is no earlier state to return to.
    EXPECT_EQ(changes[0], (ReceiptChange{"folder", birthdays_folder_id(), std::nullopt, 1}));
    EXPECT_EQ(query_text("SELECT name FROM folders WHERE system_kind='BIRTHDAYS'"), "Дни рождения");

    // With no WHERE clause, this and the reads at the end count on the birthdays folder being the
    // only row.
    run("UPDATE folders SET name='Mine', revision=4, deleted_at=777, updated_at=700");
    // Emptied so that the size checked below counts the revival alone.
    changes.clear();
    {
        auto guard = db->lock();
        // Called without an open transaction this time; the function does not ask its caller for
        // one.
        ASSERT_TRUE(ensure_birthdays_folder(guard.conn(), 900, changes));
    }
    ASSERT_EQ(changes.size(), 1u);
    // The revival raises revision 4 to 5, while "before" holds the row as it was when deleted,
    // with revision 4 and deletedAt 777.
    EXPECT_EQ(changes[0].afterRevision, 5);
    EXPECT_EQ(changes[0].before, "{\"id\":\"" + birthdays_folder_id() +
                                     "\",\"name\":\"Mine\",\"systemKind\":\"BIRTHDAYS\","
                                     "\"revision\":4,\"updatedAt\":700,\"deletedAt\":777}");
    EXPECT_EQ(query_text("SELECT name FROM folders"), "Mine");
    // nullopt would also come from a missing row; the name read just above shows that the row is
    // there.
    EXPECT_EQ(query_int("SELECT deleted_at FROM folders"), std::nullopt);
    EXPECT_EQ(query_int("SELECT updated_at FROM folders"), 900);
}

}  // namespace
}  // namespace kesa::actions
