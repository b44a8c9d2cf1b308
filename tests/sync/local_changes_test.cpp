// The local change collection against a real library: the pending rule, the payloads as read
// from the rows, attachments and their audio, and the preferences item.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>

#include "calendar/event_writes.hpp"
#include "store/folders.hpp"
#include "store/notes.hpp"
#include "store/settings.hpp"
#include "sync/change_items.hpp"
#include "sync/local_changes.hpp"
#include "sync/payloads.hpp"
#include "sync_fixture.hpp"
#include "util/hashing.hpp"
#include "util/uuid.hpp"

namespace kesa::test {
namespace {

// The tests here follow one cycle: write rows with SQL, collect(), let accept() record what a push
// would, then collect again to see what is still pending. The database and the settings object are
// the only state carried between those steps.
class LocalChanges : public SyncTest {
  protected:
    // A failed collection marks the test as failed and gives an empty list, so the caller goes on
    // to its own checks without reading a missing value. The default for uploaded means that no
    // audio is known to be on the server.
    std::vector<sync::PendingChange> collect(const sync::UploadedBlobs& uploaded = {}) {
        auto changes = sync::collect_local_changes(*engine, settings, uploaded);
        EXPECT_TRUE(changes) << (changes ? "" : changes.error());
        return changes ? *changes : std::vector<sync::PendingChange>{};
    }

    // The collected items of one type, by id.
    std::map<std::string, sync::PendingChange> of_type(const std::vector<sync::PendingChange>& all,
                                                       std::string_view type) {
        // emplace keeps the first of two items with the same id, so the size of the result counts
        // distinct ids.
        std::map<std::string, sync::PendingChange> out;
        for (const auto& c : all) {
            if (c.entity_type == type)
                out.emplace(c.entity_id, c);
        }
        return out;
    }

    // What the push records once the server accepts a change.
    void accept(const sync::PendingChange& c, int64_t server_revision) {
        auto guard = db->lock();
        // The server's revision becomes the baseRevision of the next change, while the local
        // revision and the payload hash are what the next collection compares with the row.
        // REPLACE lets a later acceptance overwrite an earlier one for the same entity.
        auto r = guard->run(
            "INSERT OR REPLACE INTO sync_state VALUES(?1,?2,?3,?4,?5,1,?6)", c.entity_type,
            c.entity_id, server_revision, c.local_revision, c.payload_hash, c.blob_sha256);
        // A fatal assertion needs a function that returns void, and it leaves only this helper,
        // not the test that called it.
        ASSERT_TRUE(r) << r.error().text;
    }

    // Handed to each collection, so a test edits a field here and the next collect() sees it
    // without any write to the database.
    store::LocalSettings settings;
};

TEST_F(LocalChanges, UnsyncedPreferencesArePushedOnlyAfterALocalChange) {
    // A device whose preferences were never exchanged holds no change of them until one is
    // made here: its defaults must not replace the account's.
    EXPECT_TRUE(collect().empty());
    // This entry alone makes the preferences pending: the settings still hold their defaults, and
    // those are what gets pushed.
    sql("INSERT INTO sync_meta VALUES('local_prefs_updated_at','1765800000000')");
    auto changes = collect();
    ASSERT_EQ(changes.size(), 1u);
    const auto& prefs = changes[0];
    EXPECT_EQ(prefs.entity_type, "preferences");
    EXPECT_EQ(prefs.entity_id, "account_prefs");
    // With no sync_state row the base is 0, and the preferences take the number after their base
    // as revision, here 1.
    EXPECT_EQ(prefs.item["baseRevision"], 0);
    EXPECT_EQ(prefs.item["revision"], 1);
    EXPECT_TRUE(prefs.item["deletedAt"].is_null());
    // Only these three settings travel with the account. Any other field of LocalSettings stays
    // out of the payload and so out of the hash.
    EXPECT_EQ(sync::canonical_json(prefs.item["payload"]),
              R"({"birthdayReminderMinutes":540,"showNoteFolders":true,"speechLanguage":"ru"})");
    EXPECT_EQ(prefs.payload_hash, sync::payload_hash(prefs.item["payload"], std::nullopt));
}

TEST_F(LocalChanges, AnEntityIsPendingUnlessItsRowCoversRevisionAndHash) {
    sql("INSERT INTO folders(id,name,revision,updated_at) VALUES('f1','Work',4,100)");
    // The hash covers the payload just as it is sent, so systemKind must be present as null;
    // leaving the key out would give another digest and make the covered case look pending.
    const std::string hash = sync::payload_hash(
        Json::object({{"id", "f1"}, {"name", "Work"}, {"systemKind", nullptr}}), std::nullopt);
    // The folder row has revision 4. A synced 4 with the same hash covers it; a synced 3 leaves it
    // pending although the hash agrees, and a synced 4 with another hash leaves it pending
    // although the revision agrees. The 9 is the server's revision and plays no part in that
    // choice: it only comes back as baseRevision.
    const struct {
        std::string row;  // sync_state values after ('folder','f1'), "" for none
        bool pending;
        int64_t base_revision;
    } cases[] = {
        {"", true, 0},
        {"9,4,'" + hash + "',1,NULL", false, 0},
        {"9,3,'" + hash + "',1,NULL", true, 9},
        {"9,4,'other',1,NULL", true, 9},
    };
    for (const auto& c : cases) {
        // Each case starts with no synced row, so the row of the case before can neither cover the
        // folder nor clash with the insert.
        sql("DELETE FROM sync_state");
        if (!c.row.empty())
            sql("INSERT INTO sync_state VALUES('folder','f1'," + c.row + ")");
        auto folders = of_type(collect(), "folder");
        // Fatal, because at() below would throw if a folder expected to be pending were absent.
        ASSERT_EQ(folders.contains("f1"), c.pending) << c.row;
        if (c.pending) {
            EXPECT_EQ(folders.at("f1").item["baseRevision"], c.base_revision);
            EXPECT_EQ(folders.at("f1").payload_hash, hash);
            EXPECT_EQ(folders.at("f1").local_revision, 4);
        }
    }
}

TEST_F(LocalChanges, PayloadsAreReadFromEveryKindOfRow) {
    // The system folder's id comes from the same function the application code offers, so the row
    // and the lookups below cannot drift apart.
    sql("INSERT INTO folders(id,name,system_kind,updated_at) VALUES('" + birthdays_folder_id() +
        "','Birthdays','BIRTHDAYS',1)");
    sql("INSERT INTO folders(id,name,updated_at,deleted_at) VALUES('f-gone','Old',1,7)");
    // No note_text row; a hidden command note; a trashed note with text.
    note("n-bare");
    note("n-cmd", "; UPDATE notes SET kind='COMMAND' WHERE id='n-cmd'");
    note("n-trash", "; UPDATE notes SET deleted_at=9, pinned=1 WHERE id='n-trash'");
    sql("INSERT INTO note_text(note_id,body,original_transcript,edited_transcript,waveform,"
        "document_json) VALUES('n-trash','b','o','e','[1]','{\"version\":1}')");
    // The empty location, notes and color_tone test that blank optional fields are dropped, and
    // the space in '[10, 20]' tests that the reminder list is rewritten in compact form.
    sql("INSERT INTO events(id,title,date,updated_at,location,notes,color_tone,"
        "additional_reminder_minutes_json) VALUES('e1','Ev','2026-01-02',5,'','','','[10, 20]')");
    sql("INSERT INTO events(id,title,date,time,zone,updated_at,location) VALUES"
        "('e2','Ev2','2026-01-03','09:00','Europe/Berlin',5,'Room')");
    // The later date is inserted first. The payload lists exceptions by originalDate, so the order
    // in which rows were stored cannot change the hash.
    sql("INSERT INTO event_exceptions VALUES('e2','2026-02-03',NULL),('e2','2026-01-10','e1')");

    auto all = collect();
    auto folders = of_type(all, "folder");
    auto notes = of_type(all, "note");
    auto events = of_type(all, "event");
    // Both folders are expected, the deleted one too: a deletion has to be pushed like any other
    // change.
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders.at(birthdays_folder_id()).item["payload"]["systemKind"], "BIRTHDAYS");
    EXPECT_EQ(folders.at("f-gone").item["deletedAt"], 7);
    // Without a note_text row the text fields fall back to fixed values: body and
    // originalTranscript to "", waveform to the string "[]", editedTranscript and documentJson to
    // null. The mix matters, since null and "" hash differently.
    EXPECT_EQ(sync::canonical_json(notes.at("n-bare").item["payload"]),
              R"({"body":"","documentJson":null,"durationMs":0,"editedTranscript":null,)"
              R"("folderId":null,"id":"n-bare","kind":"NOTE","linkedDate":null,)"
              R"("originalTranscript":"","pinned":false,"sourceNoteId":null,"title":"t",)"
              R"("waveform":"[]"})");
    EXPECT_EQ(notes.at("n-cmd").item["payload"]["kind"], "COMMAND");
    const Json& trashed = notes.at("n-trash").item;
    EXPECT_EQ(trashed["deletedAt"], 9);
    EXPECT_EQ(trashed["payload"]["pinned"], true);
    // The document and the waveform are sent as strings holding JSON text, not as nested objects
    // or arrays.
    EXPECT_EQ(trashed["payload"]["documentJson"], "{\"version\":1}");
    EXPECT_EQ(trashed["payload"]["waveform"], "[1]");
    // The deletion time 9 goes into the hash beside the payload, so trashing a note changes its
    // hash even where the payload stays the same.
    EXPECT_EQ(notes.at("n-trash").payload_hash, sync::payload_hash(trashed["payload"], 9));

    const Json& e1 = events.at("e1").item["payload"];
    // A blank field is absent from the payload, not sent as null or "".
    EXPECT_FALSE(e1.contains("location"));
    EXPECT_FALSE(e1.contains("notes"));
    EXPECT_FALSE(e1.contains("colorTone"));
    EXPECT_EQ(e1["exceptions"], Json::array());
    EXPECT_EQ(e1["additionalReminderMinutesJson"], "[10,20]");
    EXPECT_EQ(sync::canonical_json(events.at("e2").item["payload"]["exceptions"]),
              R"([{"originalDate":"2026-01-10","replacementEventId":"e1"},)"
              R"({"originalDate":"2026-02-03","replacementEventId":null}])");
    EXPECT_EQ(events.at("e2").item["payload"]["location"], "Room");

    // Once everything is accepted, nothing is pending.
    for (const auto& c : all) accept(c, 3);
    EXPECT_TRUE(collect().empty());
    // A raised revision alone makes a note pending; so does an edit that kept the revision.
    sql("UPDATE notes SET revision=revision+1 WHERE id='n-bare'");
    // Only note_text is touched, so the revision in notes still equals the synced one and the hash
    // is the only thing that gives the edit away.
    sql("UPDATE note_text SET body='changed' WHERE note_id='n-trash'");
    auto again = of_type(collect(), "note");
    EXPECT_EQ(again.size(), 2u);
    // The base is the 3 that accept() recorded, whatever the note's own revision has become.
    EXPECT_EQ(again.at("n-bare").item["baseRevision"], 3);
}

TEST_F(LocalChanges, AttachmentsWaitForTheirAudioOnTheServer) {
    note("n1");
    const std::string bytes = "memo-bytes";
    const std::string sha = sha256_hex(bytes);
    // As long as a SHA-256 in hex but the digest of none of the files written here, so finding it
    // in an item proves it was read from the database.
    const std::string other = std::string(64, 'b');
    // The three files hold the same bytes and so share one hash; nothing is written for the other
    // paths.
    write_file("audio/live.wav", bytes);
    write_file("audio/gone.OGG", bytes);
    write_file("audio/up.m4a", bytes);
    // rest is raw SQL for state, deleted_at and audio_sha256 in that order, which is why the calls
    // carry their own quotes and NULLs.
    auto att = [&](const std::string& id, const std::string& path, const std::string& rest) {
        sql("INSERT INTO audio_attachments(id,note_id,audio_path,updated_at,state,deleted_at,"
            "audio_sha256) VALUES('" + id + "','n1','" + path + "',1," + rest + ")");
    };
    att("a-live", "audio/live.wav", "'ready',NULL,NULL");        // file, hash not on the server
    att("a-up", "audio/up.m4a", "'ready',NULL,NULL");            // file, hash uploaded this pass
    att("a-rec", "audio/rec.wav", "'recording',NULL,NULL");      // never
    att("a-del", "audio/gone.OGG", "'ready',5,NULL");            // deleted: hashed, always sent
    att("a-own", "audio/missing1.wav", "'ready',NULL,'" + other + "'");  // missing: row hash
    att("a-state", "audio/missing2", "'ready',NULL,NULL");       // missing: sync_state hash
    att("a-none", "audio/missing3.mp3", "'ready',NULL,NULL");    // missing: no hash
    att("a-bad", "../outside.wav", "'ready',NULL,NULL");         // unusable path: missing
    // The payload hash 'h' matches no real payload, so a-state stays pending, and the last column
    // is the only place its audio hash can come from.
    sql("INSERT INTO sync_state VALUES('attachment','a-state',2,9,'h',1,'" + other + "')");

    // With nothing uploaded yet, a ready attachment whose file is here is held back, so the server
    // is never told of audio it lacks. A deleted one and those whose file is missing have nothing
    // to wait for.
    auto first = of_type(collect(), "attachment");
    EXPECT_FALSE(first.contains("a-live"));
    EXPECT_FALSE(first.contains("a-up"));
    EXPECT_FALSE(first.contains("a-rec"));
    // The type follows the path even when the file is missing: no extension counts as wav, and
    // .mp3 gets the generic type. A missing file has size 0, and its hash is null unless the row
    // or sync_state holds one.
    const struct {
        const char* id;
        Json sha;
        const char* mime;
        uint64_t size;
    } expected[] = {
        {"a-del", sha, "audio/ogg", bytes.size()},
        {"a-own", other, "audio/wav", 0},
        {"a-state", other, "audio/wav", 0},
        {"a-none", nullptr, "application/octet-stream", 0},
        {"a-bad", nullptr, "audio/wav", 0},
    };
    // The same count plus each id found below means that no other attachment was collected.
    EXPECT_EQ(first.size(), std::size(expected));
    for (const auto& e : expected) {
        ASSERT_TRUE(first.contains(e.id)) << e.id;
        const auto& c = first.at(e.id);
        EXPECT_EQ(c.item["payload"]["audioSha256"], e.sha) << e.id;
        EXPECT_EQ(c.item["payload"]["audioMime"], e.mime) << e.id;
        EXPECT_EQ(c.item["payload"]["audioSizeBytes"], e.size) << e.id;
        // The change repeats the payload's audio hash in blob_sha256, with null turned into an
        // empty optional; accept() stores it from there.
        EXPECT_EQ(c.blob_sha256, e.sha.is_null() ? std::nullopt
                                                 : std::optional(e.sha.get<std::string>()))
            << e.id;
    }

    // One uploaded hash releases both a-live and a-up, because the check goes by content and not
    // by attachment.
    auto second = of_type(collect({sha}), "attachment");
    EXPECT_TRUE(second.contains("a-live"));
    EXPECT_TRUE(second.contains("a-up"));
    EXPECT_EQ(second.at("a-up").item["payload"]["audioMime"], "audio/mp4");

    // Synced, then its file disappears: no change made here, so nothing to push (the server
    // keeps the size it has) until the attachment itself changes.
    accept(second.at("a-live"), 1);
    EXPECT_FALSE(of_type(collect(), "attachment").contains("a-live"));
    // The payload's size would now drop from 10 to 0 and its hash would change with it, yet the
    // attachment must not become pending for that.
    std::filesystem::remove(files_dir() / "audio/live.wav");
    EXPECT_FALSE(of_type(collect(), "attachment").contains("a-live"));
    // The raised revision is what makes the attachment pending again. No upload is listed, and
    // none is needed now that the file is gone.
    sql("UPDATE audio_attachments SET transcript='edited', revision=revision+1 WHERE id='a-live'");
    auto third = of_type(collect(), "attachment");
    ASSERT_TRUE(third.contains("a-live"));
    EXPECT_EQ(third.at("a-live").item["payload"]["audioSizeBytes"], 0);
    // The row was inserted without an audio hash and the file no longer exists; the hash lives on
    // in the sync_state row written by accept().
    EXPECT_EQ(third.at("a-live").item["payload"]["audioSha256"], sha);
}

TEST_F(LocalChanges, ThePreferencesFollowTheirHashAlone) {
    sql("INSERT INTO sync_meta VALUES('local_prefs_updated_at','5')");
    auto prefs = [&] { return of_type(collect(), "preferences"); };
    auto first = prefs();
    ASSERT_EQ(first.size(), 1u);
    // The synced local revision of the row does not matter.
    sql("INSERT INTO sync_state VALUES('preferences','account_prefs',6,12345,'" +
        first.begin()->second.payload_hash + "',1,NULL)");
    EXPECT_TRUE(prefs().empty());
    // Theme and interface language belong to this device and are not in the payload, so changing
    // them leaves the hash as it was.
    settings.theme = "dark";
    settings.ui_language = "en";
    EXPECT_TRUE(prefs().empty());
    // One edit for each field of the payload, so a field left out of the hash would fail its own
    // case.
    const std::function<void(store::LocalSettings&)> edits[] = {
        [](store::LocalSettings& s) { s.birthday_reminder_minutes = 60; },
        [](store::LocalSettings& s) { s.show_note_folders = false; },
        [](store::LocalSettings& s) { s.speech_language = "en"; },
    };
    for (const auto& edit : edits) {
        // The copy is put back after each edit, so every case differs from the synced state in a
        // single field.
        store::LocalSettings saved = settings;
        edit(settings);
        auto changed = prefs();
        ASSERT_EQ(changed.size(), 1u);
        // The base is the server's revision 6 and the next one is 7; the 12345 in the row is not
        // used for either.
        EXPECT_EQ(changed.begin()->second.item["baseRevision"], 6);
        EXPECT_EQ(changed.begin()->second.item["revision"], 7);
        settings = saved;
    }
}

// A revision pulled at the top of its range stays there through every kind of change made
// here, instead of wrapping round to a negative one (which goes out as revision 1), and the
// change is still found by its hash and pushed.
TEST_F(LocalChanges, ChangesAtTheTopOfTheRevisionRangeStayThereAndArePushed) {
    // This is 9223372036854775807. One more wraps to a negative number in two's complement, while
    // SQLite turns the overflowing sum into a floating-point value.
    constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
    const std::string top = std::to_string(kTop);
    // Each change goes through the application's own write function and not through SQL, since it
    // is the revision step inside those functions that is tested.
    const struct {
        const char* name;
        const char* type;
        const char* table;
        const char* id;
        std::function<bool()> change;
    } cases[] = {
        {"save a note", "note", "notes", "n1",
         [&] {
             return store::write_note(*db, "n1", "New", "f1", false,
                                      store::note_document_or_fallback("n1", "body", std::nullopt))
                 .has_value();
         }},
        {"trash a note", "note", "notes", "n1",
         [&] { return store::set_note_deleted(*db, "n1", true).has_value(); }},
        {"pin a note", "note", "notes", "n1",
         [&] {
             return store::apply_batch_note_action(*db, {"n1"}, "PIN", std::nullopt).has_value();
         }},
        {"rename a folder", "folder", "folders", "f1",
         [&] { return store::update_folder_name(*db, "f1", "Office").has_value(); }},
        {"delete a folder", "folder", "folders", "f1",
         [&] { return store::delete_folder(*db, "f1").has_value(); }},
        {"delete a memo", "attachment", "audio_attachments", "a1",
         [&] { return store::delete_attachment(*db, "a1").has_value(); }},
        {"delete an event", "event", "events", "e1",
         [&] { return calendar::delete_event(*db, "e1").has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows that refer to others go first: memos and note texts before notes, notes before
        // folders. Clearing sync_state as well makes every case start unsynced.
        sql("DELETE FROM events; DELETE FROM audio_attachments; DELETE FROM note_text;"
            "DELETE FROM notes; DELETE FROM folders; DELETE FROM sync_state;");
        sql("INSERT INTO folders(id,name,revision,updated_at) VALUES('f1','Work'," + top +
            ",1);"
            "INSERT INTO notes(id,title,folder_id,revision,updated_at) VALUES('n1','t','f1'," +
            top +
            ",1);"
            "INSERT INTO audio_attachments(id,note_id,audio_path,revision,updated_at) "
            "VALUES('a1','n1','audio/a1.wav'," +
            top +
            ",1);"
            "INSERT INTO events(id,title,date,revision,updated_at) VALUES('e1','Dentist',"
            "'2026-12-15'," +
            top + ",1)");
        // As a pull leaves them: synced at that revision, the memo's audio here and on the
        // server.
        write_file("audio/a1.wav", "audio");
        // Without this hash the memo would be held back as not uploaded, so it would never be
        // accepted and its case would not start from a synced state.
        const sync::UploadedBlobs uploaded{sha256_hex("audio")};
        for (const auto& pending : collect(uploaded)) accept(pending, kTop);
        // Confirms that nothing of this type is pending beforehand, so what is collected after the
        // change is due to the change.
        ASSERT_TRUE(of_type(collect(uploaded), c.type).empty());

        ASSERT_TRUE(c.change());
        // The type is checked along with the value, because a sum that overflowed in SQLite would
        // be stored as 'real' and no longer be an exact revision.
        EXPECT_EQ(scalar(std::string("SELECT typeof(revision)||' '||revision FROM ") + c.table +
                         " WHERE id='" + c.id + "'"),
                  "integer " + top);
        auto pushed = of_type(collect(uploaded), c.type);
        // Fatal, since at() would throw on a missing id.
        ASSERT_EQ(pushed.count(c.id), 1u);
        EXPECT_EQ(pushed.at(c.id).item["revision"], kTop);
        EXPECT_EQ(pushed.at(c.id).item["baseRevision"], kTop);
    }

    // The preferences' next revision, from the server's.
    settings.birthday_reminder_minutes = 60;
    // The revision after the server's would be one past the top, so it has to stay at the top. The
    // hash 'old' matches no payload, which makes the preferences pending, and this row suffices
    // for that: the test sets no local_prefs_updated_at.
    sql("INSERT INTO sync_state VALUES('preferences','account_prefs'," + top + ",0,'old',1,NULL)");
    auto prefs = of_type(collect(), "preferences");
    ASSERT_EQ(prefs.size(), 1u);
    EXPECT_EQ(prefs.begin()->second.item["revision"], kTop);
}

}  // namespace
}  // namespace kesa::test
