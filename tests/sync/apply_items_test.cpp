// Pulled folders, events and attachments against a real library: the pulled-row rule, the
// values normalised on the way in with their recomputed hashes, exceptions, and attachments
// that arrive before their note.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "calendar/events.hpp"
#include "store/attachments.hpp"
#include "sync/apply_items.hpp"
#include "sync/payloads.hpp"
#include "sync_fixture.hpp"
#include "util/uuid.hpp"

namespace kesa::test {
namespace {

// Applies pulled folders, events and attachments to a real library and checks the rows, their
// sync_state records, the cursor and the reports. The static builders make a valid payload that a
// test then alters, pulled wraps it with revision, time and origin, and apply hands the batch to
// the engine. Where the local row competes with the pulled one, tests seed both the row and its
// sync_state by SQL, since the two together tell whether it changed here. Items that cannot be
// stored yet are followed over two batches: one leaves a record in sync_meta, a later one resolves
// it.
class ApplyItems : public SyncTest {
  protected:
    static Json folder(const std::string& id, const std::string& name,
                       std::optional<std::string> kind = std::nullopt) {
        // Without a kind, systemKind is sent as null rather than left out.
        return Json::object({{"id", id}, {"name", name}, {"systemKind", kind ? Json(*kind) : Json()}});
    }

    // An event payload as this program sends one, with changes on top.
    static Json event(const std::string& id, const Json& changes = Json::object()) {
        // Going through event_payload gives the same fields the program itself sends, so a payload
        // that needs no correction should keep its hash.
        calendar::CalendarEvent e;
        e.id = id;
        e.title = "Meeting";
        e.date = "2026-03-01";
        e.time = "10:00";
        e.zone = "Europe/Berlin";
        Json p = sync::event_payload(e);
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            // A discarded value stands for "remove this key", because null is a value an item can
            // really carry.
            if (it->is_discarded())
                p.erase(it.key());
            else
                p[it.key()] = *it;
        }
        return p;
    }

    static Json attachment(const std::string& id, const std::string& note_id,
                           const Json& changes = Json::object()) {
        Json p = Json::object({{"id", id},
                               {"noteId", note_id},
                               {"afterBlockId", nullptr},
                               {"durationMs", 1500},
                               {"waveform", "[1,2]"},
                               {"state", "ready"},
                               {"audioSha256", std::string(64, 'a')},
                               {"audioMime", "audio/wav"},
                               {"audioSizeBytes", 10},
                               {"transcript", "hello"}});
        // Changes replace or add keys here but cannot remove one; null is put in as null.
        for (auto it = changes.begin(); it != changes.end(); ++it) p[it.key()] = *it;
        return p;
    }

    std::string cursor() { return scalar("SELECT value FROM sync_meta WHERE key='cursor'"); }

    // The stored file of an attachment whose id may hold any byte; none when it has no row.
    std::optional<std::string> audio_path_of(const std::string& id) {
        // The id is bound as a parameter, since a quote or a NUL byte in it would break a
        // statement put together as text.
        auto guard = db->lock();
        auto stmt = guard->prepare("SELECT audio_path FROM audio_attachments WHERE id=?1");
        if (!stmt)
            return std::nullopt;
        stmt->bind(1, id);
        auto row = stmt->step();
        // A failed step and a step without a row both end as none.
        if (!row || !*row)
            return std::nullopt;
        return stmt->text(0);
    }
};

// A local row counts as changed when its revision differs from the synced one: 5 against 5 is
// unchanged, 6 against 5 is changed. An unchanged row yields to any newer server revision. For a
// changed one the times decide: 150 beats the local 100, 50 does not.
TEST_F(ApplyItems, TheFolderRuleDecidesBetweenSkipLocalAndServer) {
    const struct {
        const char* name;
        int64_t local_revision, local_time;  // revision 0: no local row
        std::optional<int64_t> synced_local;  // sync_state row with server_revision 2
        int64_t pulled_revision, pulled_time;
        // At equal times the greater origin wins, dev-c over ours and ours over dev-a. An item
        // from kOwnDevice is an echo of an earlier upload, so it does not replace a later local
        // change even at 150 against 10.
        const char* origin;
        // BIRTHDAYS makes the server's version win although its time, 50, is older than the local
        // 100.
        std::optional<std::string> kind;
        // A winning item does not lower the local revision: pulled revision 3 over local 5 gives
        // Server|5, while a new folder simply takes 3.
        const char* row_after;    // name|revision
        // When the server wins, the second number becomes the row's revision, as in 3|6. When the
        // local row wins it stays, as in 3|5, or is 0 without an earlier record, so the folder
        // still counts as changed.
        const char* state_after;  // server_revision|synced_local_revision
    } cases[] = {
        {"new folder", 0, 0, std::nullopt, 3, 50, "dev-a", std::nullopt, "Server|3", "3|3"},
        {"not newer than the server's", 5, 10, 5, 2, 50, "dev-a", std::nullopt, "Local|5", "2|5"},
        {"unchanged here: larger local revision kept", 5, 10, 5, 3, 50, "dev-a", std::nullopt,
         "Server|5", "3|5"},
        {"changed here, server older", 6, 100, 5, 3, 50, "dev-a", std::nullopt, "Local|6", "3|5"},
        {"changed here, server newer", 6, 100, 5, 3, 150, "dev-a", std::nullopt, "Server|6", "3|6"},
        {"tie, greater origin wins", 6, 100, 5, 3, 100, "dev-c", std::nullopt, "Server|6", "3|6"},
        {"tie, ours greater", 6, 100, 5, 3, 100, "dev-a", std::nullopt, "Local|6", "3|5"},
        {"echo of ours while changed again", 6, 10, 5, 3, 150, kOwnDevice, std::nullopt, "Local|6",
         "3|5"},
        {"changed here, no row yet", 6, 100, std::nullopt, 3, 50, "dev-a", std::nullopt, "Local|6",
         "3|0"},
        {"birthdays always wins", 6, 100, 5, 3, 50, "dev-a", "BIRTHDAYS", "Server|6", "3|6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM folders; DELETE FROM sync_state; DELETE FROM sync_meta;");
        if (c.local_revision > 0) {
            sql("INSERT INTO folders(id,name,revision,updated_at) VALUES('f1','Local'," +
                std::to_string(c.local_revision) + "," + std::to_string(c.local_time) + ")");
        }
        if (c.synced_local) {
            // The hash 'old' matches no payload, so it shows whether the record was rewritten.
            sql("INSERT INTO sync_state VALUES('folder','f1',2," + std::to_string(*c.synced_local) +
                ",'old',1,NULL)");
        }
        const Json item = pulled("folder", "f1", c.pulled_revision, c.pulled_time,
                                 folder("f1", "Server", c.kind), c.origin);
        apply({item});
        EXPECT_EQ(scalar("SELECT name||'|'||revision FROM folders WHERE id='f1'"), c.row_after);
        EXPECT_EQ(scalar("SELECT server_revision||'|'||synced_local_revision FROM sync_state "
                         "WHERE entity_id='f1'"),
                  c.state_after);
        // Leaves out the one case that pulls revision 2 over a record already at 2, where 'old'
        // stays. Otherwise the item's hash is stored even if the local folder won.
        if (c.pulled_revision > 2 || !c.synced_local) {
            EXPECT_EQ(scalar("SELECT synced_payload_hash FROM sync_state WHERE entity_id='f1'"),
                      item["payloadHash"]);
        }
        // 7 is the cursor that apply uses when a test names none.
        EXPECT_EQ(cursor(), "7");
        EXPECT_TRUE(reports.empty());
    }
}

TEST_F(ApplyItems, TheBirthdaysFolderIsNeverDeletedByAPull) {
    const std::string id = birthdays_folder_id();
    // The last argument, 99, marks the folder as deleted on the server.
    const Json item = pulled("folder", id, 2, 50, folder(id, "Birthdays", "BIRTHDAYS"), "dev-a", 99);
    apply({item});
    EXPECT_EQ(scalar("SELECT COALESCE(deleted_at,'NULL') FROM folders WHERE id='" + id + "'"),
              "NULL");
    // The hash is of the folder without its deletion, as it was written here, and therefore not
    // the one the item came with.
    EXPECT_EQ(scalar("SELECT synced_payload_hash FROM sync_state WHERE entity_id='" + id + "'"),
              sync::payload_hash(folder(id, "Birthdays", "BIRTHDAYS"), std::nullopt));
}

TEST_F(ApplyItems, EventValuesAreNormalisedAndTheirHashFollowsWhatWasWritten) {
    std::string long_notes;
    // This letter takes two bytes in UTF-8, so the expected 4000 shows that notes are cut by
    // characters; SQLite's length() counts characters in text as well.
    for (int i = 0; i < 5000; ++i) long_notes += "н";
    // Gives the "folder kept" case a folder to point at; f-none stays without one and its
    // reference is cleared.
    sql("INSERT INTO folders(id,name,updated_at) VALUES('f-here','F',1)");
    const struct {
        const char* name;
        Json changes;
        const char* column;
        std::string stored;  // "NULL" for NULL
        // True where the pulled hash is stored as it came, false where a corrected value led to a
        // new one. A missing duration is stored as 60 and keeps the hash, while a duration of 2 to
        // the power 40 is replaced by 60 and does not.
        bool hash_as_pulled;
    } cases[] = {
        {"folder kept", {{"folderId", "f-here"}}, "folder_id", "f-here", true},
        {"folder missing here", {{"folderId", "f-none"}}, "folder_id", "NULL", false},
        {"location trimmed", {{"location", "  Room 5 "}}, "location", "Room 5", false},
        {"location of spaces", {{"location", "   "}}, "location", "NULL", false},
        {"location as sent", {{"location", "Room 5"}}, "location", "Room 5", true},
        {"notes cut", {{"notes", long_notes}}, "length(notes)", "4000", false},
        {"tone in lower case", {{"colorTone", "sky"}}, "color_tone", "Sky", false},
        {"tone as named", {{"colorTone", "Sky"}}, "color_tone", "Sky", true},
        {"unknown tone", {{"colorTone", "mauve"}}, "color_tone", "NULL", false},
        {"birthday has no tone", {{"colorTone", "Sky"}, {"kind", "BIRTHDAY"}}, "color_tone",
         "NULL", false},
        {"no duration", {{"durationMinutes", Json(Json::value_t::discarded)}},
         "duration_minutes", "60", true},
        {"duration out of 32 bits", {{"durationMinutes", int64_t{1} << 40}}, "duration_minutes",
         "60", false},
        {"no kind", {{"kind", Json(Json::value_t::discarded)}}, "kind", "EVENT", true},
        {"no reminder list", {{"additionalReminderMinutesJson", Json(Json::value_t::discarded)}},
         "additional_reminder_minutes_json", "[]", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new id for each case means no event meets a row or a sync record left by an earlier
        // one.
        const std::string id = "e" + std::to_string(++n);
        const Json item = pulled("event", id, 1, 50, event(id, c.changes));
        apply({item});
        EXPECT_EQ(scalar("SELECT COALESCE(" + std::string(c.column) + ",'NULL') FROM events WHERE id='" +
                         id + "'"),
                  c.stored);
        const std::string hash =
            scalar("SELECT synced_payload_hash FROM sync_state WHERE entity_id='" + id + "'");
        // Compares two truths, so a hash that was recomputed without need fails as much as one
        // that was not recomputed.
        EXPECT_EQ(hash == item["payloadHash"], c.hash_as_pulled) << hash;
        // Must stop the test here, since back() on an empty vector is undefined.
        ASSERT_FALSE(reports.empty());
        EXPECT_TRUE(reports.back().events_changed);
    }
    // Every stored event still reads.
    auto events = calendar::load_events(*db, true);
    ASSERT_TRUE(events) << events.error().text;
    EXPECT_EQ(events->size(), std::size(cases));
}

TEST_F(ApplyItems, ExceptionsAreReplacedOnlyWhenTheServerSendsThem) {
    // Of the three entries just the first is usable: the second has no originalDate and the third
    // is no object. They are skipped without costing the event itself.
    apply({pulled("event", "e1", 1, 50,
                  event("e1", {{"exceptions",
                                Json::array({Json::object({{"originalDate", "2026-03-08"},
                                                           {"replacementEventId", "e9"}}),
                                             Json::object({{"replacementEventId", "x"}}),
                                             "junk"})}}))});
    EXPECT_EQ(scalar("SELECT group_concat(original_date||'>'||COALESCE(replacement_event_id,'-')) "
                     "FROM event_exceptions WHERE event_id='e1'"),
              "2026-03-08>e9");
    Json without = event("e1");
    without.erase("exceptions");
    // The key is absent, not empty: the event moves to revision 2 and its stored exception stays.
    apply({pulled("event", "e1", 2, 60, without)});
    EXPECT_EQ(count("SELECT COUNT(*) FROM event_exceptions WHERE event_id='e1'"), 1);
    EXPECT_EQ(scalar("SELECT revision FROM events WHERE id='e1'"), "2");

    // The local row wins: neither it nor its exceptions change, and no event is reported.
    sql("UPDATE events SET revision=5, updated_at=500, title='mine' WHERE id='e1'");
    // The two batches above reported their events, which would hide whether the next one reports
    // anything.
    reports.clear();
    // Local revision 5 is past the synced 2, and its time 500 is later than 70, so the local event
    // wins and the empty list sent with the item deletes nothing.
    apply({pulled("event", "e1", 3, 70, event("e1", {{"exceptions", Json::array()}}))});
    EXPECT_EQ(scalar("SELECT title FROM events WHERE id='e1'"), "mine");
    EXPECT_EQ(count("SELECT COUNT(*) FROM event_exceptions WHERE event_id='e1'"), 1);
    EXPECT_TRUE(reports.empty());
}

TEST_F(ApplyItems, AnEventThatBreaksTheSchemaIsSetAsideAndTheBatchGoesOn) {
    // The same original date twice for one event breaks a UNIQUE rule once the second exception is
    // inserted.
    const Json twice = Json::array({Json::object({{"originalDate", "2026-03-08"}}),
                                    Json::object({{"originalDate", "2026-03-08"}})});
    // The bad event comes first, so the two items after it show that the batch went on.
    apply({pulled("event", "bad", 1, 50, event("bad", {{"exceptions", twice}})),
           pulled("event", "good", 1, 50, event("good")),
           pulled("folder", "f1", 1, 50, folder("f1", "F"))},
          12);
    // The event's own values are valid; it is gone because its row is undone together with the
    // exceptions that failed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE id='bad'"), 0);
    // No sync record either, so the failed version does not pass for one that is stored here.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_state WHERE entity_id='bad'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE id='good'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id='f1'"), 1);
    // The cursor moves past the bad item, which makes the record below the place where the item is
    // kept.
    EXPECT_EQ(cursor(), "12");
    // The key names type and id, so an entity has one record, which a later version can find. It
    // holds the error text and the whole item.
    auto record = parse_json(scalar("SELECT value FROM sync_meta WHERE key='set_aside:event:bad'"));
    ASSERT_TRUE(record);
    EXPECT_NE((*record)["error"].get<std::string>().find("UNIQUE"), std::string::npos);
    EXPECT_EQ((*record)["item"]["entityId"], "bad");

    // A later version that applies clears the record.
    apply({pulled("event", "bad", 2, 60, event("bad"))}, 13);
    EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE id='bad'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_meta WHERE key LIKE 'set_aside:%'"), 0);
}

// Records of items waiting for a parent that never comes, or that broke a schema rule, do not
// pile up: past their bound the oldest go.
TEST_F(ApplyItems, ParkedAndSetAsideRecordsAreBoundedKeepingTheNewest) {
    const Json twice = Json::array({Json::object({{"originalDate", "2026-03-08"}}),
                                    Json::object({{"originalDate", "2026-03-08"}})});
    const struct {
        const char* prefix;
        size_t bound;
        // Makes an item that is bound to leave a record under the prefix.
        std::function<Json(const std::string&)> item;
    } cases[] = {
        {"parked:attachment:", sync::kMaxParkedRecords,
         [](const std::string& id) {
             // No note with this id exists in the library, so the attachment has to wait.
             return pulled("attachment", id, 1, 50, attachment(id, "note-of-" + id));
         }},
        {"set_aside:event:", sync::kMaxSetAsideRecords,
         [&](const std::string& id) {
             return pulled("event", id, 1, 50, event(id, {{"exceptions", twice}}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        std::vector<Json> old_items, new_items;
        // Sent in a batch of their own before the others, which makes these three the oldest
        // records.
        for (int i = 0; i < 3; ++i) old_items.push_back(c.item("old-" + std::to_string(i)));
        for (size_t i = 0; i < c.bound; ++i)
            new_items.push_back(c.item("new-" + std::to_string(i)));
        apply(old_items);
        EXPECT_EQ(
            count("SELECT COUNT(*) FROM sync_meta WHERE key GLOB '" + std::string(c.prefix) + "*'"),
            3);
        // Together with the three already there this is the bound plus three, so exactly three
        // have to go.
        apply(new_items);
        EXPECT_EQ(
            count("SELECT COUNT(*) FROM sync_meta WHERE key GLOB '" + std::string(c.prefix) + "*'"),
            static_cast<int64_t>(c.bound));
        // None left with an old- id: the three removed were the oldest, not just any three.
        EXPECT_EQ(count("SELECT COUNT(*) FROM sync_meta WHERE key GLOB '" + std::string(c.prefix) +
                        "old-*'"),
                  0);
    }
    EXPECT_EQ(cursor(), "7");
}

TEST_F(ApplyItems, AFailingDatabaseKeepsTheWholeBatchAndItsCursor) {
    // With its note present the attachment is not parked but reaches the insert, where the trigger
    // fails it.
    note("n1");
    // Not a fault of the item: the database itself fails the statement.
    sql("CREATE TRIGGER broken BEFORE INSERT ON audio_attachments BEGIN "
        "INSERT INTO nowhere VALUES(1); END;");
    sql("INSERT INTO sync_meta VALUES('cursor','3')");
    // Called directly because the error it returns is examined below.
    auto r = sync::apply_pulled_batch(*engine,
                                      {pulled("folder", "f1", 1, 50, folder("f1", "F")),
                                       pulled("event", "e1", 1, 50, event("e1")),
                                       pulled("attachment", "a1", 1, 50, attachment("a1", "n1"))},
                                      9, kOwnDevice);
    ASSERT_FALSE(r);
    // The error names the missing table the trigger writes to, which proves the batch failed there
    // and not earlier.
    EXPECT_NE(r.error().find("nowhere"), std::string::npos) << r.error();
    // The cursor keeps its seeded 3 instead of 9, so the same batch can be pulled again.
    EXPECT_EQ(cursor(), "3");
    // The folder and the event came before the failing attachment and had nothing wrong with them;
    // they are rolled back with it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_state"), 0);
    EXPECT_TRUE(reports.empty());
}

TEST_F(ApplyItems, AnAttachmentBeforeItsNoteIsKeptUntilTheNoteArrives) {
    const Json att = pulled("attachment", "a1", 2, 50, attachment("a1", "n-later"));
    apply({att}, 20);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audio_attachments"), 0);
    // Nothing is recorded as synced while the attachment has no row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_state"), 0);
    // The feed moves on regardless, so the attachment must be kept on this side until its note
    // comes.
    EXPECT_EQ(cursor(), "20");
    EXPECT_TRUE(reports.empty());

    Json note_payload = Json::object({{"id", "n-later"}, {"title", "Memo"}, {"body", ""}});
    // The batch holds just the note; the memo checked below comes from the record kept since the
    // first batch.
    apply({pulled("note", "n-later", 1, 40, note_payload)}, 21);
    EXPECT_EQ(scalar("SELECT note_id||'|'||audio_path||'|'||revision||'|'||transcript FROM "
                     "audio_attachments WHERE id='a1'"),
              "n-later|audio/a1.wav|2|hello");
    // Once applied, the memo has the record it would have had if the note had come first: revision
    // 2 twice, its pulled hash, and the hash of its audio.
    EXPECT_EQ(state_row("attachment", "a1"),
              "2|2|" + att["payloadHash"].get<std::string>() + "|" + std::string(64, 'a'));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_meta WHERE key LIKE 'parked:%'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM note_search WHERE note_id='n-later' AND "
                    "transcript LIKE '%hello%'"),
              1);
    // Note and memo arrive in one report, with the note named once although both touched it.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].changed_notes, std::vector<std::string>{"n-later"});
}

TEST_F(ApplyItems, NewAttachmentsTakeTheirPathFromTheirType) {
    note("n1");
    // Upper case and anything after a semicolon are ignored, audio/aac shares the m4a ending, and
    // an unknown type, null or a number falls back to ogg.
    const std::pair<Json, const char*> cases[] = {
        {"audio/ogg; codecs=opus", "ogg"}, {"AUDIO/WAV", "wav"}, {"audio/x-wav", "wav"},
        {"audio/aac", "m4a"},   {"audio/m4a", "m4a"}, {"audio/flac", "ogg"},
        {Json(), "ogg"},        {42, "ogg"},
    };
    int n = 0;
    for (const auto& [mime, ext] : cases) {
        const std::string id = "a" + std::to_string(++n);
        apply({pulled("attachment", id, 1, 50, attachment(id, "n1", {{"audioMime", mime}}))});
        EXPECT_EQ(scalar("SELECT audio_path FROM audio_attachments WHERE id='" + id + "'"),
                  "audio/" + id + "." + ext)
            << mime;
    }
}

// The server's ids are any text: a new memo's file is named by the library's one rule, so the
// memo plays, backs up and restores whatever its id holds; the row keeps the id as it came.
TEST_F(ApplyItems, NewAttachmentsWithOddIdsGetPlainFileNames) {
    note("n1");
    // An odd id gets a leading % and its troublesome bytes as % with two hex digits: "." becomes
    // %%2E and byte 1 becomes %01. Both dots of "a..b" are written that way, while the single
    // inner dot of "a.b" needs nothing and the name stays plain.
    const std::pair<std::string, std::string> cases[] = {
        {".", "audio/%%2E.wav"},         {"a..b", "audio/%a%2E%2Eb.wav"},
        {"ends.", "audio/%ends%2E.wav"}, {"m\x01", "audio/%m%01.wav"},
        {"a.b", "audio/a.b.wav"},
    };
    for (const auto& [id, path] : cases) {
        apply({pulled("attachment", id, 1, 50, attachment(id, "n1"))});
        EXPECT_EQ(audio_path_of(id), path) << id;
    }
}

TEST_F(ApplyItems, PulledAttachmentsKeepWhatTheServerLeavesOut) {
    note("n1");
    note("n2");
    // Gives the local row a transcript and an audio hash that the pulled item will not carry.
    sql("INSERT INTO audio_attachments(id,note_id,audio_path,updated_at,transcript,audio_sha256) "
        "VALUES('a1','n1','audio/a1.wav',1,'kept','" + std::string(64, 'c') + "')");
    sql("INSERT INTO sync_state VALUES('attachment','a1',1,1,'h',1,NULL)");
    // Null for the transcript and the hash means "not sent", so the stored values stay. The row
    // also stays with n1 though the payload says n2; the deletion time 70 is taken.
    apply({pulled("attachment", "a1", 2, 50,
                  attachment("a1", "n2", {{"transcript", nullptr}, {"audioSha256", nullptr}}),
                  "dev-a", 70)});
    EXPECT_EQ(scalar("SELECT note_id||'|'||audio_path||'|'||transcript||'|'||audio_sha256||'|'||"
                     "deleted_at FROM audio_attachments WHERE id='a1'"),
              "n1|audio/a1.wav|kept|" + std::string(64, 'c') + "|70");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].changed_notes, std::vector<std::string>{"n2"});
    // A deleted memo's transcript leaves the search row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM note_search WHERE transcript LIKE '%kept%'"), 0);
}

TEST_F(ApplyItems, BlobHashesFromTheServerAreCheckedAndEveryIdNamesAFileInside) {
    note("n1");
    // Accepted is exactly 64 hex digits in lower case: capitals, 63 digits or a path are stored as
    // NULL. The memo is still added without its hash.
    const std::pair<Json, const char*> hashes[] = {
        {std::string(64, 'A'), "NULL"},
        {std::string(63, 'a'), "NULL"},
        {"../../etc/passwd", "NULL"},
        {std::string(64, 'e'), "eeee"},
    };
    int n = 0;
    for (const auto& [sha, stored] : hashes) {
        const std::string id = "h" + std::to_string(++n);
        apply({pulled("attachment", id, 1, 50, attachment(id, "n1", {{"audioSha256", sha}}))});
        EXPECT_EQ(scalar("SELECT COALESCE(substr(audio_sha256,1,4),'NULL') FROM audio_attachments "
                         "WHERE id='" + id + "'"),
                  stored);
        // The sync record goes by the same check, so a refused hash does not get in there instead.
        EXPECT_EQ(scalar("SELECT COALESCE(substr(blob_sha256,1,4),'NULL') FROM sync_state "
                         "WHERE entity_id='" + id + "'"),
                  stored);
    }
    // An id of any text is taken, as the restore takes it: the file name rule keeps its file
    // one name directly inside the audio folder.
    const std::string ids[] = {"../x", "a\\b", "c:d", std::string("nul\0x", 5)};
    // The last id is built with an explicit length of 5, which keeps its NUL byte and the x after
    // it.
    for (const std::string& id : ids) {
        // The payload says x but the item carries the odd id, and the row is looked up under the
        // item's.
        apply({pulled("attachment", id, 1, 50, attachment("x", "n1"))});
        const auto path = audio_path_of(id);
        // The path is dereferenced next, so a missing row has to end the test here.
        ASSERT_TRUE(path) << id;
        EXPECT_EQ(*path, store::audio_file_path(id, "wav"));
        // A second check that does not lean on the function that made the name: the path must also
        // be recognised as one file directly in the audio folder.
        EXPECT_TRUE(store::audio_folder_file_name(*path)) << *path;
    }
    // Four hashes and four ids give eight rows, so no id was refused or merged with another.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audio_attachments"),
              std::ssize(hashes) + std::ssize(ids));
}

TEST_F(ApplyItems, ALocalMemoThatWinsOnlyRecordsTheServersHash) {
    note("n1");
    // Revision 4 against the synced 3 marks the memo as changed here, and its time 500 is later
    // than the pulled 100, so it wins.
    sql("INSERT INTO audio_attachments(id,note_id,audio_path,revision,updated_at,transcript) "
        "VALUES('a1','n1','audio/a1.wav',4,500,'mine')");
    sql("INSERT INTO sync_state VALUES('attachment','a1',1,3,'h',1,NULL)");
    const Json item = pulled("attachment", "a1", 2, 100, attachment("a1", "n1"));
    apply({item});
    EXPECT_EQ(scalar("SELECT transcript||'|'||revision FROM audio_attachments WHERE id='a1'"),
              "mine|4");
    // The server's revision 2 and its hashes are noted, while the synced local revision stays at
    // 3, below the row's 4: the memo still counts as changed.
    EXPECT_EQ(state_row("attachment", "a1"),
              "2|3|" + item["payloadHash"].get<std::string>() + "|" + std::string(64, 'a'));
    // Nothing the page shows has changed, so it is told nothing.
    EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace kesa::test
