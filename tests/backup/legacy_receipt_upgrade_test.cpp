/*
 * Runs stored command receipts through the upgrade against a real library and checks what comes
 * back. Payloads already in the current form are filtered: one bad reference or revision drops the
 * whole receipt. Payloads in the older form are converted, their partial "before" objects
 * completed from the rows that SetUp inserts. The tests then parse the resulting JSON back into
 * records, so the readers and writers are exercised along the way; the last test checks those on
 * their own.
 */
#include <gtest/gtest.h>

#include "backup/legacy_receipt_upgrade.hpp"
#include "library_fixture.hpp"

namespace kesa::backup {
namespace {

const std::string kCmd = "0190a3b4-0000-7000-8000-00000000c001";
const std::string kNote = "0190a3b4-0000-7000-8000-00000000a001";
const std::string kEvent = "0190a3b4-0000-7000-8000-00000000e001";
const std::string kFolder = "0190a3b4-0000-7000-8000-00000000f001";
// Canonical in form but never inserted and never passed as a known id, so a refusal is due to the
// reference, not the spelling.
const std::string kOutside = "0190a3b4-0000-7000-8000-0000000000ff";

// The test framework builds a new fixture for each test, so each one starts with its own library
// and the same three rows.
class ReceiptUpgrade : public ::testing::Test {
  protected:
    // These values reappear in the expectations wherever a legacy "before" lacks a field:
    // updated_at 50 for the note, zone, duration and reminders for the event. The tone is stored
    // as ' sky ' on purpose, to show that values taken from the row are normalized too.
    void SetUp() override {
        lib.add_folder(kFolder, "Work");
        lib.run(
            "INSERT INTO notes(id,title,folder_id,revision,updated_at) VALUES(?1,'Now',?2,5,50)",
            kNote, kFolder);
        lib.run("INSERT INTO note_text(note_id,body,document_json) VALUES(?1,'now body',NULL)",
                kNote);
        lib.run(
            "INSERT INTO events(id,title,date,time,zone,duration_minutes,kind,revision,updated_at,"
            "additional_reminder_minutes_json,color_tone) VALUES(?1,'Ev','2024-01-02','10:00',"
            "'Europe/Moscow',30,'EVENT',4,40,'[5,10]',' sky ')",
            kEvent);
    }

    // Gives the upgraded receipt as JSON, or nothing when it was dropped. The command id and
    // generation passed here are what the result carries; the "old" and 9 inside a legacy payload
    // do not survive.
    std::optional<std::string> upgrade(const std::string& payload, int64_t generation = 1) {
        auto guard = lib.db->lock();
        // The three lists hold the folders, notes and events a receipt may refer to; an id outside
        // them gets the receipt refused.
        auto r = upgrade_legacy_receipt(guard.conn(), kCmd, generation, payload, {kFolder}, {kNote},
                                        {kEvent});
        if (!r)
            return std::nullopt;
        return receipt_to_json(*r);
    }

    // The older form is told by its keys: appliedAt and undone here, action and title in each
    // change.
    std::string legacy(const std::string& changes) {
        return R"({"commandId":"old","generation":9,"appliedAt":1,"undone":false,"changes":[)" +
               changes + "]}";
    }
    // "before" is pasted in as a raw JSON object, whereas the current form holds it as a string
    // containing JSON. Nothing is escaped, so callers must pass text that is already valid.
    std::string change(const std::string& table, const std::string& id, const std::string& action,
                       const std::string& before, int after) {
        return R"({"table":")" + table + R"(","id":")" + id + R"(","action":")" + action +
               R"(","title":"t","before":)" + before + R"(,"afterRevision":)" +
               std::to_string(after) + "}";
    }
    // Leaves out eventIds and undone, which the upgrade accepts and writes back as an empty list
    // and false.
    std::string current(const std::string& changes, const std::string& note_ids = "[]",
                        int generation = 1) {
        return R"({"commandId":")" + kCmd + R"(","generation":)" + std::to_string(generation) +
               R"(,"changes":[)" + changes + R"(],"noteIds":)" + note_ids + "}";
    }

    test::Library lib;
};

TEST_F(ReceiptUpgrade, CurrentFormFilter) {
    std::string note_before =
        note_before_record_to_json({kNote, "T", "B", kFolder, std::nullopt, 2, 1, {}, {}});
    // The record is itself JSON text, so dump() quotes and escapes it into a string value; pasted
    // in bare it would be an object, as in the older form.
    auto before_change = [&](const std::string& before, int after) {
        return R"({"table":"note","id":")" + kNote + R"(","before":)" + Json(before).dump() +
               R"(,"afterRevision":)" + std::to_string(after) + "}";
    };
    // The record's revision must be lower than afterRevision: 2 against 3 is kept, 2 against 2 is
    // dropped. References inside the record count as well, so a folder or source note outside the
    // library is enough to lose the receipt.
    struct Case {
        std::string name;
        std::string payload;
        bool kept;
    } cases[] = {
        {"plain", current(before_change(note_before, 3), "[\"" + kNote + "\"]"), true},
        {"not json", "{", false},
        {"no commandId", R"({"generation":1,"changes":[]})", false},
        {"other generation", current("", "[]", 2), false},
        {"note id outside", current("", "[\"" + kOutside + "\"]"), false},
        {"revision equals after", current(before_change(note_before, 2)), false},
        {"folder outside",
         current(before_change(
             note_before_record_to_json({kNote, "T", "B", kOutside, std::nullopt, 2, 1, {}, {}}),
             3)),
         false},
        {"source note outside",
         current(before_change(
             note_before_record_to_json({kNote, "T", "B", std::nullopt, kOutside, 2, 1, {}, {}}),
             3)),
         false},
        {"change of a row outside",
         current(R"({"table":"event","id":")" + kOutside + R"(","before":null,"afterRevision":1})"),
         false},
        {"unknown table",
         current(R"({"table":"tag","id":")" + kNote + R"(","before":null,"afterRevision":1})"),
         false},
        {"id not canonical",
         current(R"({"table":"note","id":"ABC","before":null,"afterRevision":1})"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(upgrade(c.payload).has_value(), c.kept) << c.name;
    // A kept receipt is written again in the current form with all six keys.
    EXPECT_EQ(upgrade(current("")),
              R"({"commandId":")" + kCmd +
                  R"(","generation":1,"changes":[],"eventIds":[],"noteIds":[],"undone":false})");
}

TEST_F(ReceiptUpgrade, LegacyNoteChanges) {
    // create with a before object: converted with a null before.
    EXPECT_EQ(upgrade(legacy(change("note", kNote, "create", R"({"title":"x"})", 1))),
              R"({"commandId":")" + kCmd + R"(","generation":1,"changes":[{"table":"note","id":")" +
                  kNote + R"(","before":null,"afterRevision":1}],"eventIds":[],"noteIds":[")" +
                  kNote + R"("],"undone":false})");

    // Unpacks two layers: the receipt is parsed first, then the string in its first change is
    // parsed as a record. An empty result means that the upgrade dropped the receipt.
    auto before_of = [&](const std::string& payload) -> std::optional<NoteBeforeRecord> {
        auto text = upgrade(payload);
        if (!text)
            return std::nullopt;
        auto receipt = receipt_from_value(*parse_json(*text));
        return *parse_note_before_record(*receipt->changes.at(0).before);
    };
    // The row's values, overridden; the revision clamped below afterRevision.
    auto r = before_of(legacy(
        change("note", kNote, "update", R"({"title":"Old","body":"old","revision":99})", 4)));
    // ASSERT leaves the test here on a dropped receipt, before the lines below would dereference
    // an empty optional.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->title, "Old");
    EXPECT_EQ(r->body, "old");
    // The payload claims 99, but a "before" has to precede afterRevision 4, so 4 - 1 = 3 is the
    // highest it may hold.
    EXPECT_EQ(r->revision, 3);
    EXPECT_EQ(r->folderId, kFolder);
    EXPECT_EQ(r->updatedAt, 50);
    // A document that does not match the body is dropped; one that does is kept.
    r = before_of(legacy(change(
        "note", kNote, "update",
        R"({"body":"a","documentJson":"{\"version\":1,\"blocks\":[{\"id\":\"b\",\"text\":\"x\"}]}"})",
        4)));
    ASSERT_TRUE(r);
    // The only block reads "x" while the body is "a"; the document goes, but the receipt stays.
    EXPECT_EQ(r->documentJson, std::nullopt);
    r = before_of(legacy(change(
        "note", kNote, "update",
        R"({"body":"x","documentJson":"{\"version\":1,\"blocks\":[{\"id\":\"b\",\"text\":\"x\"}]}"})",
        4)));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->documentJson.has_value());
    // afterRevision 1 would give revision 0: the whole receipt is dropped.
    EXPECT_FALSE(upgrade(legacy(change("note", kNote, "update", R"({"title":"x"})", 1))));
    // The row is gone.
    EXPECT_FALSE(upgrade(legacy(change("note", kOutside, "update", R"({"title":"x"})", 3))));
    // No changes at all passes.
    EXPECT_TRUE(upgrade(legacy("")));
    // A missing required key of the older form.
    EXPECT_FALSE(upgrade(R"({"commandId":"x","generation":1,"appliedAt":1,"changes":[]})"));
}

TEST_F(ReceiptUpgrade, LegacyEventChanges) {
    auto before_of = [&](const std::string& before) -> std::optional<EventBeforeRecord> {
        auto text = upgrade(legacy(change("event", kEvent, "update", before, 5)));
        if (!text)
            return std::nullopt;
        auto receipt = receipt_from_value(*parse_json(*text));
        // The older form has no id lists, so this one is gathered from the changes.
        EXPECT_EQ(receipt->eventIds, std::vector<std::string>{kEvent});
        return *parse_event_before_record(*receipt->changes.at(0).before);
    };
    auto r = before_of(R"({"time":"09:30","zone":null,"durationMinutes":0})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->time, "09:30");
    // The explicit null overrides the row's zone, and since the event has a time, UTC fills the
    // gap.
    EXPECT_EQ(r->zone, "UTC");
    // Durations are clamped, not refused: 0 rises to 1 here, and 20000 falls to 10080 below.
    EXPECT_EQ(r->durationMinutes, 1);
    EXPECT_EQ(r->additionalReminderMinutes, (std::vector<int32_t>{5, 10}));
    EXPECT_EQ(r->colorTone, "Sky");
    EXPECT_EQ(r->revision, 4);

    r = before_of(R"({"time":null,"durationMinutes":20000,"colorTone":"HEATHER","title":7})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->time, std::nullopt);
    // Without a time there is no zone either, even though the row has one and the payload does not
    // mention it.
    EXPECT_EQ(r->zone, std::nullopt);
    EXPECT_EQ(r->durationMinutes, 10080);
    EXPECT_EQ(r->colorTone, "Heather");
    // A title of the wrong type, the number 7, is passed over in favour of the row's.
    EXPECT_EQ(r->title, "Ev");

    r = before_of(R"({})");
    ASSERT_TRUE(r);
    // A missing key differs from a null one: here the row's zone is kept.
    EXPECT_EQ(r->zone, "Europe/Moscow");
    EXPECT_EQ(r->durationMinutes, 30);
}

TEST_F(ReceiptUpgrade, LegacyFolderChange) {
    auto text = upgrade(legacy(change("folder", kFolder, "delete", R"({"name":"x"})", 3)));
    ASSERT_TRUE(text);
    auto receipt = receipt_from_value(*parse_json(*text));
    auto f = parse_folder_before_record(*receipt->changes.at(0).before);
    ASSERT_TRUE(f);
    // For a folder the name comes from the row; the "x" in the payload is not used.
    EXPECT_EQ(f->name, "Work");
    // The row is at revision 1, yet the result is afterRevision less one, 3 - 1 = 2.
    EXPECT_EQ(f->revision, 2);
    EXPECT_TRUE(receipt->noteIds.empty() && receipt->eventIds.empty());
}

TEST(ReceiptRecords, BeforeRecordsRoundTripAndStrictReading) {
    NoteBeforeRecord note{"n", "line\n\"q\"\x01", "", std::nullopt, "s", 2, 3, 4, "{}"};
    std::string text = note_before_record_to_json(note);
    EXPECT_EQ(
        text,
        R"({"id":"n","title":"line\n\"q\"\u0001","body":"","folderId":null,)"
        R"("sourceNoteId":"s","revision":2,"updatedAt":3,"deletedAt":4,"documentJson":"{}"})");
    EXPECT_EQ(parse_note_before_record(" " + text + "\n").value(), note);
    // In turn: a fraction where an integer belongs, a repeated key, a missing body, text after the
    // object, and empty input.
    for (std::string_view bad :
         {R"({"id":"n","title":"t","body":"b","revision":2.0,"updatedAt":1})",
          R"({"id":"n","title":"t","title":"u","body":"b","revision":2,"updatedAt":1})",
          R"({"id":"n","title":"t","revision":2,"updatedAt":1})", R"({"id":"n"} x)", ""}) {
        EXPECT_FALSE(parse_note_before_record(bad)) << bad;
    }
    // 3000000000 is above the 32-bit signed limit of 2147483647 and must be refused, not wrapped.
    EXPECT_FALSE(parse_event_before_record(
        R"({"id":"e","title":"t","date":"d","durationMinutes":3000000000,"kind":"EVENT","revision":1,"updatedAt":1})"));
    // Null is not read as an empty list of reminders.
    EXPECT_FALSE(parse_event_before_record(
        R"({"id":"e","title":"t","date":"d","durationMinutes":30,"kind":"EVENT","revision":1,"updatedAt":1,"additionalReminderMinutes":null})"));
    // Key order is free when reading, and an absent systemKind reads as no value.
    auto folder = parse_folder_before_record(R"({"revision":1,"updatedAt":2,"name":"x","id":"f"})");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->systemKind, std::nullopt);
}

}  // namespace
}  // namespace kesa::backup
