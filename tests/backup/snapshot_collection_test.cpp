/*
 * Checks how collect_backup_snapshot turns library rows into the JSON records and the audio list
 * of a backup. The tests insert rows by SQL, many with values out of range, collect the snapshot,
 * and look records up by id. The result has two sides that must agree: the snapshot's records name
 * audio by its path in the archive, and the audio list pairs that path with the source file. Rows
 * may be changed on the way, by clamping, trimming or defaults, or be left out, so the tests look
 * for absent records as well as for values.
 */
#include <gtest/gtest.h>

#include "backup/backup_helpers.hpp"
#include "backup/snapshot_collection.hpp"
#include "library_fixture.hpp"

namespace kesa::backup {
namespace {

// The number is padded to 12 digits, so uuid(11) ends in "000000000011" and has the canonical
// lower-case form. The text is 36 characters long, which fits the buffer with its terminator.
std::string uuid(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "0190a3b4-0000-7000-8000-%012d", n);
    return buf;
}

// Returns the first match, or null when there is none, which the tests use to show that a record
// was left out. The pointer leads into records and is valid only while that vector lives
// unchanged.
const Json* by(const std::vector<Json>& records, std::string_view key, const std::string& value) {
    for (const Json& r : records) {
        // contains has to come first: reading an absent key of a const object is not allowed.
        if (r.contains(key) && r[std::string(key)] == value)
            return &r;
    }
    return nullptr;
}

TEST(SnapshotCollection, MissingLiveMemoAudioStopsTheBackup) {
    test::Library lib;
    lib.add_note(uuid(1), "N");
    lib.add_note(uuid(2), "C", "COMMAND");
    lib.add_attachment(uuid(11), uuid(1), "audio/a.wav");
    lib.add_attachment(uuid(12), uuid(1), "audio/b.wav");
    lib.add_attachment(uuid(13), uuid(1), "audio/gone.wav", "t", 5);  // deleted, no file
    lib.add_attachment(uuid(14), uuid(2), "audio/cmd.wav");           // a command note's memo
    // None of the four memos has a file yet, but the message counts 2: the deleted memo and the
    // command note's memo are not needed for a backup.
    auto r = collect_backup_snapshot(*lib.db);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Missing local audio for 2 voice attachment(s). Sync your library before creating a "
              "backup.");

    // With the two counted files in place the same library can be collected. The other two memos
    // still have no file and simply do not appear in the snapshot.
    lib.write_audio("audio/a.wav", "A");
    lib.write_audio("audio/b.wav", "B");
    auto ok = collect_backup_snapshot(*lib.db);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->snapshot.attachments.size(), 2u);
    EXPECT_FALSE(by(ok->snapshot.attachments, "id", uuid(13)));
    EXPECT_FALSE(by(ok->snapshot.attachments, "id", uuid(14)));
    ASSERT_EQ(ok->audio.size(), 2u);
    // The source is the full path under the files folder, not the relative path stored in the row.
    EXPECT_EQ(ok->audio[0].sourcePath, lib.files() / "audio/a.wav");
}

TEST(SnapshotCollection, NoteAudioAndAttachmentShareOneEntry) {
    test::Library lib;
    lib.add_note(uuid(1), "with audio");
    lib.add_note(uuid(2), "audio gone");
    lib.run("UPDATE notes SET audio_path='audio/x.OPUS' WHERE id=?1", uuid(1));
    // A note whose own audio file is missing does not stop the backup, unlike a live memo: its
    // audioPath becomes null.
    lib.run("UPDATE notes SET audio_path='audio/missing.wav' WHERE id=?1", uuid(2));
    lib.write_audio("audio/x.OPUS", "opus bytes");
    // Same id and extension as the note's own file.
    lib.add_attachment(uuid(1), uuid(1), "audio/x.OPUS");
    // A stored path that leaves the files folder is never archived.
    lib.add_attachment(uuid(3), uuid(1), "../../outside.wav", std::nullopt, 7);
    auto r = collect_backup_snapshot(*lib.db);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->audio.size(), 1u);
    // The archive name is built from the record's id and the mapped extension. Note and attachment
    // share both, so they give the same name, and the file must be listed once while both records
    // point to it.
    EXPECT_EQ(r->audio[0].archiveName, "audio/" + uuid(1) + ".ogg");
    EXPECT_EQ((*by(r->snapshot.notes, "id", uuid(1)))["audioPath"], "audio/" + uuid(1) + ".ogg");
    EXPECT_TRUE((*by(r->snapshot.notes, "id", uuid(2)))["audioPath"].is_null());
    EXPECT_EQ((*by(r->snapshot.attachments, "id", uuid(1)))["audioPath"],
              "audio/" + uuid(1) + ".ogg");
    EXPECT_FALSE(by(r->snapshot.attachments, "id", uuid(3)));
}

TEST(SnapshotCollection, CommandRecords) {
    test::Library lib;
    lib.add_note(uuid(1), "N");
    lib.add_note(uuid(2), "cmd", "COMMAND");
    lib.write_audio("audio/m1.wav", "1");
    lib.write_audio("audio/m2.wav", "2");
    lib.write_audio("audio/m3.wav", "3");
    // Three kinds of transcript: words claimed by a command, blank text claimed by a command, and
    // words that no command claims. The last one alone leads to a synthesised record.
    lib.add_attachment(uuid(11), uuid(1), "audio/m1.wav", "  memo words ");
    lib.add_attachment(uuid(12), uuid(1), "audio/m2.wav", " \t ");
    lib.add_attachment(uuid(13), uuid(1), "audio/m3.wav", "unclaimed words");
    // Rows made here are all cancelled, have a proposal of '{}' and an updated_at of -5, so the
    // checks on the first record also cover those fixed values.
    auto add = [&](const std::string& id, const std::string& mode, const std::string& captured,
                   const std::string& zone, const std::string& locale, int64_t generation,
                   const std::string& state, std::optional<std::string> attachment,
                   const std::string& transcript = "own") {
        lib.run(
            "INSERT INTO commands(id,note_id,mode,captured_at,zone,locale,transcript,generation,"
            "cancelled,state,proposal_json,updated_at,attachment_id) "
            "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,1,?9,'{}',-5,?10)",
            id, uuid(2), mode, captured, zone, locale, transcript, generation, state, attachment);
    };
    // Out of range on purpose: generation 0 is raised to 1, the locale's 100 letters are cut to
    // 64, and the updated_at of -5 becomes 0. The state "failed" gives way to "cancelled" because
    // the row is marked cancelled.
    add(uuid(21), "MEMO", "2024-03-05 14:07:09+03:00", "Europe/Moscow", std::string(100, 'l'), 0,
        "failed", uuid(11));
    add(uuid(22), "MEMO", "garbage", "europe/moscow", "   ", 2, "needs_review", uuid(11));
    // The attachment's transcript is blank, so the command's own text is used, cut from 50010 to
    // 50000 characters. "MSK" is not accepted as a zone and becomes "UTC"; the empty locale
    // becomes "ru".
    add(uuid(23), "MEMO", "2024-03-05T14:07:09Z", "MSK", "", 1, "completed", uuid(12),
        std::string(50010, 'w'));
    // An unknown mode falls back to COMMAND and does not drop the record.
    add(uuid(24), "WEIRD", "2024-03-05T14:07:09Z", "UTC", "en", 3, "queued", std::nullopt);
    // The id has upper-case letters, so it is not in canonical form and the row is left out.
    add("0190A3B4-0000-7000-8000-000000000025", "COMMAND", "x", "UTC", "en", 1, "queued",
        std::nullopt);
    lib.run("INSERT INTO receipts(command_id,generation,payload) VALUES(?1,1,?2)", uuid(21),
            R"({"commandId":")" + uuid(21) + R"(","generation":1,"changes":[]})");
    lib.run("INSERT INTO receipts(command_id,generation,payload) VALUES(?1,2,'{}')", uuid(21));

    auto r = collect_backup_snapshot(*lib.db);
    ASSERT_TRUE(r) << r.error();
    const auto& commands = r->snapshot.commands;
    const Json* first = by(commands, "id", uuid(21));
    ASSERT_TRUE(first);
    // The memo's words replace the command's "own" and keep their outer spaces.
    EXPECT_EQ((*first)["transcript"], "  memo words ");
    EXPECT_EQ((*first)["capturedAt"], "2024-03-05 14:07:09+03:00");
    EXPECT_EQ((*first)["zone"], "Europe/Moscow");
    EXPECT_EQ((*first)["locale"], std::string(64, 'l'));
    EXPECT_EQ((*first)["generation"], 1);
    EXPECT_EQ((*first)["state"], "cancelled");
    EXPECT_EQ((*first)["cancelled"], true);
    EXPECT_EQ((*first)["updatedAt"], 0);
    EXPECT_EQ((*first)["attachmentId"], uuid(11));
    EXPECT_TRUE((*first)["proposal"].is_null() && (*first)["requestJson"].is_null());
    EXPECT_EQ((*first)["birthdayReminderMinutes"], 540);
    EXPECT_FALSE(by(commands, "id", uuid(22))) << "second MEMO of the same attachment";
    const Json* blank = by(commands, "id", uuid(23));
    ASSERT_TRUE(blank);
    EXPECT_EQ((*blank)["transcript"], std::string(50000, 'w'));
    EXPECT_EQ((*blank)["zone"], "UTC");
    EXPECT_EQ((*blank)["locale"], "ru");
    const Json* weird = by(commands, "id", uuid(24));
    ASSERT_TRUE(weird);
    EXPECT_EQ((*weird)["mode"], "COMMAND");
    EXPECT_TRUE((*weird)["attachmentId"].is_null());
    EXPECT_FALSE(by(commands, "id", "0190A3B4-0000-7000-8000-000000000025"));

    // One synthesised record for the unclaimed transcript, after the stored ones.
    ASSERT_EQ(commands.size(), 4u);
    // Of the five stored rows, 21, 23 and 24 remain, so the fourth record is the synthesised one.
    const Json& synth = commands.back();
    EXPECT_EQ(synth["attachmentId"], uuid(13));
    EXPECT_EQ(synth["mode"], "MEMO");
    EXPECT_EQ(synth["generation"], 1);
    EXPECT_EQ(synth["state"], "completed");
    EXPECT_EQ(synth["zone"], "UTC");
    EXPECT_EQ(synth["locale"], "ru");
    EXPECT_EQ(synth["noteId"], uuid(1));
    // The time and the note come from the memo's own row; 20 is the updated_at the fixture gives
    // attachments.
    EXPECT_EQ(synth["updatedAt"], 20);
    // The test fixes the form of the new id, not its value.
    EXPECT_TRUE(is_canonical_uuid(synth["id"].get<std::string>()));
    EXPECT_TRUE(synth["capturedAt"].get<std::string>().ends_with("+00:00"));

    // The receipt of generation 1 stays; generation 2 is above the written generation 1.
    ASSERT_EQ(r->snapshot.receipts.size(), 1u);
    EXPECT_EQ(r->snapshot.receipts[0]["generation"], 1);
    // The payload stays JSON text inside a string and is not unpacked into an object.
    EXPECT_TRUE(r->snapshot.receipts[0]["payload"].is_string());
}

TEST(SnapshotCollection, EventRecords) {
    test::Library lib;
    // The fixed values are chosen to need work too: a birth year even for plain events, a revision
    // of -2 and an updated_at of -9.
    auto add = [&](const std::string& id, const std::string& kind, std::optional<std::string> time,
                   std::optional<std::string> zone, int64_t duration,
                   std::optional<std::string> rrule, std::optional<std::string> location,
                   std::optional<std::string> tone) {
        lib.run(
            "INSERT INTO events(id,title,date,time,zone,duration_minutes,rrule,kind,birth_year,"
            "revision,updated_at,location,color_tone) VALUES(?1,'t','2024-01-01',?2,?3,?4,?5,?6,"
            "1990,-2,-9,?7,?8)",
            id, time, zone, duration, rrule, kind, location, tone);
    };
    // A time without a zone gets "UTC", a duration of 0 is raised to 1, and " SKY " is trimmed and
    // spelled "Sky". The location keeps its spaces, since it is not blank.
    add(uuid(1), "EVENT", "10:00", std::nullopt, 0, "FREQ=DAILY", "  spaced  ", " SKY ");
    // The duration is cut from 20000 to 10080 minutes, which is seven days. With no time the zone
    // is written as null although one is stored. The blank location and the birthday's colour tone
    // are left out as keys, not written as null.
    add(uuid(2), "BIRTHDAY", std::nullopt, "Europe/Moscow", 20000, std::nullopt, "   ", "sky");
    lib.run("INSERT INTO event_exceptions(event_id,original_date) VALUES(?1,'2024-01-03')",
            uuid(1));
    lib.run("INSERT INTO event_exceptions(event_id,original_date) VALUES(?1,'2024-01-04')",
            uuid(2));
    auto r = collect_backup_snapshot(*lib.db);
    ASSERT_TRUE(r) << r.error();
    const Json& ev = *by(r->snapshot.events, "id", uuid(1));
    EXPECT_EQ(ev["zone"], "UTC");
    EXPECT_EQ(ev["durationMinutes"], 1);
    EXPECT_EQ(ev["revision"], 1);
    EXPECT_EQ(ev["updatedAt"], 0);
    // The row does hold 1990, but a birth year is written for birthdays alone.
    EXPECT_TRUE(ev["birthYear"].is_null());
    EXPECT_EQ(ev["location"], "  spaced  ");
    EXPECT_EQ(ev["colorTone"], "Sky");
    EXPECT_EQ(ev["additionalReminderMinutesJson"], "[]");
    const Json& bd = *by(r->snapshot.events, "id", uuid(2));
    EXPECT_TRUE(bd["zone"].is_null());
    EXPECT_EQ(bd["durationMinutes"], 10080);
    EXPECT_EQ(bd["birthYear"], 1990);
    EXPECT_FALSE(bd.contains("colorTone"));
    EXPECT_FALSE(bd.contains("location"));
    EXPECT_FALSE(bd.contains("notes"));
    ASSERT_EQ(r->snapshot.exceptions.size(), 1u) << "only the recurring event's exceptions";
    EXPECT_EQ(r->snapshot.exceptions[0]["eventId"], uuid(1));
    // The count includes the optional location and colorTone, so a field added or lost shows up
    // here.
    EXPECT_EQ(ev.size(), 19u);
}

}  // namespace
}  // namespace kesa::backup
