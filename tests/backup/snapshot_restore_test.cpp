/*
 * Checks restore_snapshot_locked by restoring small JSON backups into a new library and querying
 * the tables afterwards. snapshot_of parses the text, restore passes the snapshot on together with
 * audio bytes and memo transcripts, and the tests compare the rows with the records. Audio is
 * keyed by its path in the archive, transcripts by attachment id. The cases cover defaults for
 * absent fields, records that are skipped, what depends on the backup's version, and the rollback
 * after a failure.
 */
#include <gtest/gtest.h>

#include "backup/backup_snapshot.hpp"
#include "backup/snapshot_restore.hpp"
#include "library_fixture.hpp"

namespace kesa::backup {
namespace {

// A document that does not parse fails the test but yields an empty snapshot, so the caller can go
// on without a check of its own.
BackupSnapshot snapshot_of(std::string_view doc) {
    auto s = parse_backup_snapshot(doc);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : BackupSnapshot{};
}

// Keeps the outcome together with the count, which restore_snapshot_locked hands back through a
// reference.
struct Restored {
    store::DbResult<void> result;
    uint64_t count = 0;
};

Restored restore(test::Library& lib, const BackupSnapshot& s, const AudioEntries& audio = {},
                 const MemoTranscripts& transcripts = {}) {
    Restored r;
    r.result = restore_snapshot_locked(*lib.db, s, audio, transcripts, r.count);
    return r;
}

TEST(SnapshotRestore, DefaultsAndNormalisedValues) {
    test::Library lib;
    // Sync state from before the restore, in this table and the next; both must be empty
    // afterwards.
    lib.run("INSERT INTO sync_state VALUES('note','x',1,1,'h',1,NULL)");
    lib.run(
        "INSERT INTO sync_agreed_notes(note_id,server_revision,title,pinned,body) "
        "VALUES('x',1,'t',0,'b')");
    // Trimming comes before cutting: the result is 240 L's. Cutting first would spend two of the
    // 240 places on the leading spaces and leave 238.
    std::string long_location = "  " + std::string(300, 'L') + "  ";
    auto s = snapshot_of(
        R"({"version":6,"folders":[{}],)"
        R"("notes":[{"id":"n1","pinned":1},{"id":"n2","kind":"COMMAND","pinned":true,)"
        R"("audioPath":"../../etc/x.wav"},{"id":"n1","title":"again"}],)"
        R"("texts":[{"noteId":"n1","body":"hello"}],)"
        R"("events":[{"id":"e1","durationMinutes":2.5,"revision":-3,"colorTone":" SKY ",)"
        R"("location":")" +
        long_location +
        R"(","notes":"   "},)"
        R"({"id":"e2","kind":"BIRTHDAY","colorTone":"sky","birthYear":1990},)"
        R"({"id":"e3","colorTone":"teal","durationMinutes":99999999999999999999}],)"
        R"("exceptions":[{"eventId":"e1","originalDate":"2024-01-01"}],)"
        R"("commands":[{"id":"c1","noteId":"n2"},{"id":"c2","noteId":"nobody"},)"
        R"({"id":"","noteId":"n2"}],)"
        R"("receipts":[{"commandId":"c2","generation":3,"payload":"{}"},)"
        R"({"commandId":"c1","payload":""}]})");
    auto r = restore(lib, s);
    ASSERT_TRUE(r.result) << r.result.error().text;
    // One folder, three note records and three events. The repeated "n1" counts twice although it
    // ends as one row; texts, commands, receipts and exceptions are not counted.
    EXPECT_EQ(r.count, 1u + 3u + 3u);

    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM folders WHERE id='' AND name='' AND revision=1 AND "
                        "updated_at=0 AND system_kind IS NULL AND deleted_at IS NULL"),
              1);
    // The later of the two "n1" records decides the title, and the row ends unpinned.
    EXPECT_EQ(lib.text("SELECT kind||pinned||title FROM notes WHERE id='n1'"), "NOTE0again");
    EXPECT_EQ(
        lib.count("SELECT COUNT(*) FROM notes WHERE id='n2' AND pinned=1 AND audio_path IS NULL"),
        1);
    // 2.5 is not a whole number, so the default of 60 is used; the number too large for an integer
    // in "e3" ends the same way.
    EXPECT_EQ(lib.count("SELECT duration_minutes FROM events WHERE id='e1'"), 60);
    // A negative revision is stored as given, unlike the duration.
    EXPECT_EQ(lib.count("SELECT revision FROM events WHERE id='e1'"), -3);
    EXPECT_EQ(lib.text("SELECT color_tone FROM events WHERE id='e1'"), "Sky");
    EXPECT_EQ(lib.text("SELECT location FROM events WHERE id='e1'"), std::string(240, 'L'));
    EXPECT_EQ(lib.text("SELECT notes FROM events WHERE id='e1'"), std::nullopt);
    // A birthday keeps no colour tone, even a known one, and the unknown "teal" of the next event
    // becomes NULL too.
    EXPECT_EQ(lib.text("SELECT color_tone FROM events WHERE id='e2'"), std::nullopt);
    EXPECT_EQ(lib.text("SELECT color_tone FROM events WHERE id='e3'"), std::nullopt);
    EXPECT_EQ(lib.count("SELECT duration_minutes FROM events WHERE id='e3'"), 60);
    // Five defaults read in one string: mode COMMAND, zone UTC, locale ru, state completed,
    // generation 1.
    EXPECT_EQ(lib.text("SELECT mode||zone||locale||state||generation FROM commands WHERE id='c1'"),
              "COMMANDUTCrucompleted1");
    // "c2" names a note that is not in the backup and the third command has an empty id, so "c1"
    // alone is stored.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM commands"), 1);
    // A receipt does not need its command: the one for the skipped "c2" is kept, while the one
    // with an empty payload is dropped.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM receipts WHERE command_id='c2' AND generation=3"), 1);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM receipts"), 1);
    // The restore also fills the search index, with a single entry for the repeated note.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM note_search WHERE note_id='n1'"), 1);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM sync_state"), 0);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM sync_agreed_notes"), 0);
}

TEST(SnapshotRestore, Attachments) {
    test::Library lib;
    auto s = snapshot_of(
        R"({"version":6,"folders":[],"notes":[{"id":"n"}],"texts":[],"events":[],"exceptions":[],)"
        R"("attachments":[{"id":"a1","noteId":"n","audioPath":"audio/a1.wav","state":"interrupted"},)"
        R"({"id":"a2","noteId":"n","audioPath":"audio/a2.wav","transcript":""},)"
        R"({"id":"a3","noteId":"n","audioPath":"../a3.wav"},)"
        R"({"id":"a4","noteId":"n","audioPath":"C:/a4.wav"},)"
        R"({"id":"a5","noteId":"n"}]})");
    // Bytes are given for "a1" alone. "a2" is still restored, but without a hash, as there is
    // nothing to compute it from.
    AudioEntries audio{{"audio/a1.wav", "abc"}};
    auto r = restore(lib, s, audio, {{"a1", "from memo"}, {"a2", "ignored"}});
    ASSERT_TRUE(r.result) << r.result.error().text;
    // Three of the five are skipped: one path climbs out of its folder, one starts with a drive
    // letter, and "a5" has no path at all.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM audio_attachments"), 2);
    // The record has no transcript, so the one passed beside the snapshot fills it.
    EXPECT_EQ(lib.text("SELECT transcript FROM audio_attachments WHERE id='a1'"), "from memo");
    EXPECT_EQ(lib.text("SELECT state FROM audio_attachments WHERE id='a1'"), "interrupted");
    EXPECT_EQ(lib.text("SELECT audio_sha256 FROM audio_attachments WHERE id='a1'"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // An empty transcript counts as present, so the text passed for "a2" is not used.
    EXPECT_EQ(lib.text("SELECT transcript FROM audio_attachments WHERE id='a2'"), "");
    EXPECT_EQ(lib.text("SELECT audio_sha256 FROM audio_attachments WHERE id='a2'"), std::nullopt);
}

TEST(SnapshotRestore, VersionOneNoteAudioBecomesMemos) {
    // The same document under two version numbers: in version 1 a note's own audio becomes a memo,
    // in version 2 it does not.
    for (int version : {1, 2}) {
        test::Library lib;
        std::string doc = R"({"version":)" + std::to_string(version) +
                          R"(,"folders":[],"notes":[{"id":"n","audioPath":"audio/n.wav",)"
                          R"("durationMs":1500,"updatedAt":7},{"id":"c","kind":"COMMAND",)"
                          R"("audioPath":"audio/c.wav"}],"texts":[],"events":[],"exceptions":[]})";
        auto r = restore(lib, snapshot_of(doc));
        ASSERT_TRUE(r.result) << r.result.error().text;
        if (version == 1) {
            // The new memo takes the note's id as its own and copies the duration and time; the
            // remaining fields get fixed defaults.
            EXPECT_EQ(lib.count("SELECT COUNT(*) FROM audio_attachments WHERE id='n' AND "
                                "note_id='n' AND audio_path='audio/n.wav' AND waveform='[]' AND "
                                "state='ready' AND revision=1 AND duration_ms=1500 AND "
                                "updated_at=7 AND audio_sha256 IS NULL"),
                      1);
            // The COMMAND note has audio as well but gets no memo.
            EXPECT_EQ(lib.count("SELECT COUNT(*) FROM audio_attachments"), 1);
        } else {
            EXPECT_EQ(lib.count("SELECT COUNT(*) FROM audio_attachments"), 0);
        }
    }
}

TEST(SnapshotRestore, ForeignKeyFailureRollsEverythingBack) {
    test::Library lib;
    lib.run("INSERT INTO sync_state VALUES('note','x',1,1,'h',1,NULL)");
    // Folder "f" is valid by itself, so its absence afterwards shows that rows already accepted
    // are undone when the note's folder turns out not to exist.
    auto s = snapshot_of(
        R"({"version":6,"folders":[{"id":"f"}],"notes":[{"id":"n","folderId":"missing"}],)"
        R"("texts":[],"events":[],"exceptions":[]})");
    auto r = restore(lib, s);
    ASSERT_FALSE(r.result);
    EXPECT_NE(r.result.error().text.find("FOREIGN KEY"), std::string::npos)
        << r.result.error().text;
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM folders"), 0);
    // The old sync row is back too, so clearing the sync tables belongs to the same transaction as
    // the inserts.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM sync_state"), 1);
}

}  // namespace
}  // namespace kesa::backup
