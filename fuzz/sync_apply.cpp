// A page of the change feed applied to a scratch library that holds a folder, notes, an event
// with an exception and an attachment, each with its sync_state row. The batch either commits or
// leaves the library as it was; an item that is refused (set aside, parked, or not readable)
// changes nothing of its entity; what applied reads back through the page's readers, the
// calendar and the reminders; and the same page delivered again changes nothing.
//
// Input: the body of a /v1/sync/changes answer.

#include <sqlite3.h>

#include <map>
#include <set>

#include "calendar/events.hpp"
#include "calendar/range.hpp"
#include "calendar/time_zones.hpp"
#include "fuzz_support.hpp"
#include "net/json_request.hpp"
#include "reminders/due_reminders.hpp"
#include "scratch_library.hpp"
#include "store/folders.hpp"
#include "store/note_list.hpp"
#include "store/notes.hpp"
#include "store/settings.hpp"
#include "sync/apply_batch.hpp"
#include "sync/change_items.hpp"
#include "sync/local_changes.hpp"
#include "sync/sync_engine.hpp"
#include "sync/sync_pass.hpp"
#include "util/uuid.hpp"

using namespace kesa;
namespace {

constexpr const char* kOwnDevice = "dev-b";

// Puts the library back to one fixed content, because the database outlives a single input and a
// failure must depend on that input alone. Rows that refer to others are deleted first:
// exceptions, attachments and note texts before notes and events, and those before folders.
void reset(store::Connection& conn) {
    for (const char* table :
         {"sync_state", "sync_meta", "local_settings", "event_exceptions", "audio_attachments",
          "note_search", "note_text", "notes", "events", "folders"})
        fuzz::exec_or_abort(conn, std::string("DELETE FROM ") + table);
    // The seed covers different sync situations. Note n1 stands at revision 3 while its sync_state
    // row says 2, so it carries a local change; n2 has no sync_state row at all. Event e1 repeats
    // on Mondays from 2024-03-04, and its exception takes out the next one, 2024-03-11, without a
    // replacement. The stored cursor is 5.
    fuzz::exec_or_abort(
        conn,
        "INSERT INTO folders(id,name,system_kind,revision,updated_at) VALUES"
        "('f1','Work',NULL,1,10),('" + birthdays_folder_id() + "','Birthdays','BIRTHDAYS',1,10);"
        "INSERT INTO notes(id,title,folder_id,pinned,duration_ms,revision,updated_at,kind) VALUES"
        "('n1','Plan','f1',0,0,3,20,'NOTE'),('n2','Draft',NULL,1,0,1,10,'NOTE');"
        "INSERT INTO note_text(note_id,body,document_json) VALUES('n1','first\nsecond',"
        "'{\"version\":1,\"blocks\":[{\"id\":\"b1\",\"type\":\"paragraph\",\"text\":\"first\"},"
        "{\"id\":\"b2\",\"type\":\"checklist\",\"text\":\"second\",\"checked\":false}]}'),"
        "('n2','draft',NULL);"
        "INSERT INTO events(id,title,date,time,zone,duration_minutes,rrule,kind,folder_id,"
        "additional_reminder_minutes_json,revision,updated_at) VALUES('e1','Standup',"
        "'2024-03-04','09:30','Europe/Berlin',15,'FREQ=WEEKLY;BYDAY=MO','EVENT','f1','[]',1,10);"
        "INSERT INTO event_exceptions(event_id,original_date,replacement_event_id) VALUES"
        "('e1','2024-03-11',NULL);"
        "INSERT INTO audio_attachments(id,note_id,audio_path,duration_ms,waveform,state,revision,"
        "updated_at,audio_sha256) VALUES('a1','n1','audio/a1.wav',1500,'[1,2]','ready',1,10,"
        "'" + std::string(64, 'a') + "');"
        "INSERT INTO sync_state VALUES('folder','f1',1,1,'h-f1',1,NULL),"
        "('note','n1',2,2,'h-n1',1,NULL),('event','e1',1,1,'h-e1',1,NULL),"
        "('attachment','a1',1,1,'h-a1',1,'" + std::string(64, 'a') + "');"
        "INSERT INTO sync_meta(key,value) VALUES('cursor','5');");
}

// Every column of every row of a query, one line per row (the library's Statement has no
// column count, so this reads through SQLite itself).
std::string rows(store::Connection& conn, const std::string& sql, const std::string& id = {}) {
    sqlite3_stmt* stmt = nullptr;
    fuzz::require(sqlite3_prepare_v2(conn.raw(), sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK,
                  "the dump reads");
    // The id is bound just when the query has a parameter, so whole-table queries can leave it
    // out. SQLITE_TRANSIENT makes SQLite take its own copy of the text.
    if (sqlite3_bind_parameter_count(stmt) > 0)
        sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    std::string out;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        for (int col = 0; col < sqlite3_column_count(stmt); ++col) {
            // NULL gets a marker of its own, so that a column changing between NULL and an empty
            // text shows up in a comparison.
            if (sqlite3_column_type(stmt, col) == SQLITE_NULL) {
                out += "\x01NULL";
            } else {
                // The text is fetched before its length: sqlite3_column_text may convert the
                // value, and sqlite3_column_bytes then gives the size of the converted text.
                // Appending by length also keeps zero bytes inside a value.
                const auto* text = sqlite3_column_text(stmt, col);
                out.append(reinterpret_cast<const char*>(text),
                           static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
            }
            // The separator follows the last column too, so a single cell holding 5 is dumped as
            // 5, this byte and a line break. The cursor check and note_columns both count on that.
            out += '\x1f';
        }
        out += '\n';
    }
    sqlite3_finalize(stmt);
    // The loop also ends on an error, which would leave a shortened dump that might still compare
    // equal; a full read ends with SQLITE_DONE.
    fuzz::require(rc == SQLITE_DONE, "the dump steps");
    return out;
}

// The text that two states of the library are compared by. Sorting by the first two columns keeps
// row order out of the comparison. Unlike entity_rows, it takes all columns of notes, search_row
// included.
std::string whole_library(store::Connection& conn) {
    std::string out;
    for (const char* table :
         {"folders", "notes", "note_text", "events", "event_exceptions", "audio_attachments",
          "sync_state", "sync_meta", "local_settings"})
        out += rows(conn, std::string("SELECT * FROM ") + table + " ORDER BY 1,2") + "|\n";
    return out;
}

// Every column of the notes but the one naming the note's search row: that belongs to the
// search index, which is written anew whenever what the note is found by changes, an attachment's
// transcript too, however the note itself stands.
std::string note_columns(store::Connection& conn) {
    std::string names = rows(conn,
                             "SELECT group_concat(name, ',') FROM pragma_table_info('notes') "
                             "WHERE name<>'search_row'");
    // The query answers one cell, so cutting at the first separator leaves the bare
    // comma-separated list that entity_rows puts into its SELECT.
    return names.substr(0, names.find('\x1f'));
}

// The rows of one entity: its own row, its text or exceptions.
std::string entity_rows(store::Connection& conn, const sync::EntityKey& key) {
    const std::string& type = key.entity_type;
    if (type == sync::kEntityFolder)
        return rows(conn, "SELECT * FROM folders WHERE id=?1", key.entity_id);
    if (type == sync::kEntityNote)
        return rows(conn, "SELECT " + note_columns(conn) + " FROM notes WHERE id=?1",
                    key.entity_id) +
               rows(conn, "SELECT * FROM note_text WHERE note_id=?1", key.entity_id);
    if (type == sync::kEntityEvent)
        return rows(conn, "SELECT * FROM events WHERE id=?1", key.entity_id) +
               rows(conn, "SELECT * FROM event_exceptions WHERE event_id=?1 ORDER BY 2",
                    key.entity_id);
    // Any type not matched above is read as an attachment. That holds because the snapshots are
    // limited to the four types handled here.
    return rows(conn, "SELECT * FROM audio_attachments WHERE id=?1", key.entity_id);
}

// Gives the sync_state row as one text, such as 2|2|h-n1|1| for the seeded note n1, or an empty
// text when there is no row. An entity that gets its first row therefore counts as changed.
std::string state_row(store::Connection& conn, const sync::EntityKey& key) {
    // In SQL, joining with NULL gives NULL, so blob_sha256, which is NULL for entities without a
    // blob, is replaced by an empty text before it is joined.
    auto stmt = conn.prepare(
        "SELECT server_revision||'|'||synced_local_revision||'|'||synced_payload_hash||'|'||"
        "last_synced_at||'|'||ifnull(blob_sha256,'') FROM sync_state WHERE entity_type=?1 AND "
        "entity_id=?2");
    fuzz::require(stmt.has_value(), "the state row reads");
    stmt->bind(1, key.entity_type).bind(2, key.entity_id);
    auto row = stmt->step();
    fuzz::require(row.has_value(), "the state row steps");
    return *row ? stmt->text(0) : std::string();
}

// A row found dumps at least its separators, so an empty dump means that the key is absent.
bool has_meta(store::Connection& conn, const std::string& key) {
    return !rows(conn, "SELECT 1 FROM sync_meta WHERE key=?1", key).empty();
}

// How one entity stood after reset and before the batch: its own rows and its sync_state row, kept
// apart because the checks compare them separately.
struct Snapshot {
    std::string rows;
    std::string state;
};

// Wraps the scratch library in a shared_ptr whose deleter does nothing, so that dropping the last
// reference does not delete an object this pointer does not own.
std::shared_ptr<store::Database> shared_library() {
    static std::shared_ptr<store::Database> db(&fuzz::scratch_library(), [](store::Database*) {});
    return db;
}

}  // namespace

// Each run goes through fixed stages: read the page, reset the library and take the snapshots,
// apply the batch, compare each entity with its snapshot, run the readers, then apply the same
// page once more. The order matters, since the snapshots must describe the seeded state and the
// second pass must start from what the first one left.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto answer = net::parse_answer_json(fuzz::as_text(data, size));
    if (!answer)
        return 0;
    sync::FeedPage page = sync::read_feed_page(std::move(*answer));
    // A page without a cursor gets 6, one past the seeded 5, so the check below can tell a stored
    // cursor from the old one.
    const int64_t cursor = page.cursor.value_or(6);

    // The engine is built once and serves all inputs; reset renews the database content but
    // nothing the engine itself may hold.
    static auto engine = sync::new_sync_engine(shared_library(), nullptr, nullptr, nullptr);
    store::Database& db = *engine->db();

    // The entities the page names, with the seeded ones, and how each stood before.
    std::map<std::pair<std::string, std::string>, Snapshot> snapshots;
    // Seeded entities are watched even when the page does not name them, so a batch that touches
    // an unrelated row is noticed. Each text is split at its first colon into type and id.
    for (const char* seeded : {"folder:f1", "note:n1", "note:n2", "event:e1", "attachment:a1"}) {
        std::string_view s(seeded);
        const size_t colon = s.find(':');
        snapshots.emplace(std::pair{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))},
                          Snapshot{});
    }
    for (const Json& item : page.items) {
        sync::EntityKey key = sync::item_entity_key(item);
        // Items of other types are left out, as entity_rows has no table for them. An entity named
        // twice, or also seeded, keeps a single entry in the map.
        if (key.entity_type == sync::kEntityFolder || key.entity_type == sync::kEntityNote ||
            key.entity_type == sync::kEntityEvent || key.entity_type == sync::kEntityAttachment)
            snapshots.emplace(std::pair{key.entity_type, key.entity_id}, Snapshot{});
    }
    std::string before;
    {
        // The guard ends with this block, so this function holds no lock while apply_pulled_batch
        // works on the same database.
        auto guard = db.lock();
        reset(guard.conn());
        before = whole_library(guard.conn());
        for (auto& [key, snap] : snapshots)
            snap = {entity_rows(guard.conn(), {key.first, key.second}),
                    state_row(guard.conn(), {key.first, key.second})};
    }

    auto applied = sync::apply_pulled_batch(*engine, page.items, cursor, kOwnDevice);
    if (!applied) {
        fuzz::require(!applied.error().empty(), "a failed batch has an error text");
        auto guard = db.lock();
        fuzz::require(whole_library(guard.conn()) == before, "a failed batch changes nothing");
        // The remaining checks describe a committed batch, so a refused one ends here.
        return 0;
    }

    std::set<std::string> touched_notes;
    std::set<std::string> touched_events;
    {
        auto guard = db.lock();
        auto& conn = guard.conn();
        fuzz::require(rows(conn, "SELECT value FROM sync_meta WHERE key='cursor'") ==
                          std::to_string(cursor) + "\x1f\n",
                      "the batch's cursor is stored");
        for (const auto& [pair, snap] : snapshots) {
            const sync::EntityKey key{pair.first, pair.second};
            const bool set_aside =
                has_meta(conn, "set_aside:" + key.entity_type + ":" + key.entity_id);
            // An unchanged sync_state row is the sign that no item was applied to this entity. It
            // covers refused items as well as seeded entities that the page never named.
            const bool state_kept = state_row(conn, key) == snap.state;
            fuzz::require(!set_aside || state_kept, "a set-aside item records no sync state");
            if (state_kept) {
                // Catches an entity that was written without its sync state being recorded.
                fuzz::require(entity_rows(conn, key) == snap.rows,
                              "an entity whose sync state is unchanged is unchanged");
            } else {
                // This holds for a pulled deletion too: once the sync state has changed, a row of
                // the entity must still be there.
                fuzz::require(!entity_rows(conn, key).empty(),
                              "an entity with a new sync state has its row");
                if (key.entity_type == sync::kEntityNote)
                    touched_notes.insert(key.entity_id);
                if (key.entity_type == sync::kEntityEvent)
                    touched_events.insert(key.entity_id);
            }
        }
    }

    // What the page and the next push read.
    auto folders = store::list_folders(db, true);
    fuzz::require(folders.has_value(), "folders read back");
    for (bool trash : {false, true}) {
        // Run once for the normal list and once for the trash, since a pulled note may land in
        // either.
        auto list = store::note_list_json(db, std::nullopt, std::nullopt, trash);
        fuzz::require(list.has_value(), "the note list reads back");
        fuzz::require(parse_json(*list).has_value(), "the note list is JSON");
    }
    for (const std::string& id : touched_notes) {
        auto note = store::read_note_detail(db, id);
        // The outer value says that the read worked, the inner one that the note was found; both
        // are needed before the note is used below.
        fuzz::require(note.has_value() && note->has_value(), "a pulled note reads back");
        fuzz::require(parse_json(to_json_text(store::note_to_json(**note))).has_value(),
                      "a pulled note's answer is JSON");
    }
    auto events = calendar::load_events(db, true);
    fuzz::require(events.has_value(), "events read back");
    for (const std::string& id : touched_events) {
        bool found = false;
        for (const auto& e : *events) found = found || e.id == id;
        fuzz::require(found, "a pulled event reads back");
    }
    // The calendar and the reminders over the weeks the seeded event lives in.
    auto range = calendar::expand_calendar_range(db, "2024-03-01", "2024-03-29");
    fuzz::require(range.has_value(), "the calendar range reads back");
    fuzz::require(parse_json(calendar::occurrences_to_json_text(**range)).has_value(),
                  "the calendar's answer is JSON");
    {
        static const calendar::Zone berlin = *calendar::Zone::find("Europe/Berlin");
        // Midnight at the start of 11 March 2024, the day of the seeded exception. The window
        // passed below is the 24 hours before it.
        const reminders::WallTime now = std::chrono::sys_days(std::chrono::year(2024) /
                                                              std::chrono::March / 11);
        for (const auto& e : *events) {
            // The reminders are dropped: what is tested is that a pulled event, whatever its
            // values, can be worked through.
            if (touched_events.contains(e.id))
                (void)reminders::collect_event_reminders(e, now - std::chrono::days(1), now, true,
                                                         540, "en", berlin);
        }
    }
    auto settings = store::load_local_settings(db);
    fuzz::require(settings.has_value(), "the settings read back");
    // Collecting what a push would send reads the library after the batch, so rows it wrote have
    // to be fit for sending as well as for showing.
    auto changes = sync::collect_local_changes(*engine, *settings, {});
    fuzz::require(changes.has_value(), "the local changes read back");

    // The server may deliver a page again (an answer lost on the way): nothing changes then.
    std::string after;
    {
        auto guard = db.lock();
        // Taken after all the readers have run, so that a difference found below can come from the
        // second delivery alone.
        after = whole_library(guard.conn());
    }
    // The same items and the same cursor are passed, so this also shows that an already stored
    // cursor is accepted.
    auto again = sync::apply_pulled_batch(*engine, page.items, cursor, kOwnDevice);
    fuzz::require(again.has_value(), "a page applied again applies");
    {
        auto guard = db.lock();
        fuzz::require(whole_library(guard.conn()) == after, "a page applied again changes nothing");
    }
    return 0;
}
