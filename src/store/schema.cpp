#include "store/schema.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "store/note_counts.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace kesa::store {

namespace {

// A search word is a prefix of the words it finds: a one-letter word of a common first letter
// would have SQLite merge the lists of every word that begins with it (tens of thousands of notes
// read for the first rows of the list); the index of one-letter prefixes keeps that list ready.
constexpr std::string_view kCreateNoteSearch =
    R"(CREATE VIRTUAL TABLE IF NOT EXISTS note_search USING fts5(
        note_id UNINDEXED, title, body, transcript, tokenize = 'unicode61', prefix = '1'
    ))";
// Lets a note's search row be found without scanning the index (FTS5 indexes no note_id).
constexpr std::string_view kIndexNoteSearch =
    "CREATE INDEX IF NOT EXISTS idx_note_search_note ON note_search_content(c0)";

constexpr std::string_view kCreateNotesOrder =
    "CREATE INDEX IF NOT EXISTS idx_notes_order ON notes(kind, deleted_at, pinned, updated_at, id, "
    "search_row)";
constexpr std::string_view kCreateNotesTrash =
    "CREATE INDEX IF NOT EXISTS idx_notes_trash ON notes(kind, deleted_at, id, search_row)";
// A note by the search row it names: a search's matches reach their notes through it.
constexpr std::string_view kCreateNotesBySearchRow =
    "CREATE INDEX IF NOT EXISTS idx_notes_search_row ON notes(search_row, kind, deleted_at, "
    "folder_id)";

// Run in this order at every open, each statement in autocommit mode; all are repeatable.
constexpr std::array<std::string_view, 29> kSchemaBatch = {
    "PRAGMA journal_mode=WAL;",
    "PRAGMA synchronous=NORMAL;",
    "PRAGMA foreign_keys=ON;",
    // Room for the pages of a large library's note list (SQLite's default is 2 MiB).
    "PRAGMA cache_size=-65536;",
    R"(CREATE TABLE IF NOT EXISTS folders (
        id TEXT PRIMARY KEY,
        name TEXT NOT NULL,
        system_kind TEXT UNIQUE,
        revision INTEGER NOT NULL DEFAULT 1,
        updated_at INTEGER NOT NULL,
        deleted_at INTEGER
    ))",
    "CREATE INDEX IF NOT EXISTS idx_folders_deleted ON folders(deleted_at)",
    R"(CREATE TABLE IF NOT EXISTS notes (
        id TEXT PRIMARY KEY,
        title TEXT NOT NULL,
        folder_id TEXT REFERENCES folders(id),
        source_note_id TEXT,
        linked_date TEXT,
        pinned INTEGER NOT NULL DEFAULT 0,
        audio_path TEXT,
        duration_ms INTEGER NOT NULL DEFAULT 0,
        revision INTEGER NOT NULL DEFAULT 1,
        updated_at INTEGER NOT NULL,
        deleted_at INTEGER,
        kind TEXT NOT NULL DEFAULT 'NOTE',
        search_row INTEGER
    ))",
    "CREATE INDEX IF NOT EXISTS idx_notes_list ON notes(kind, deleted_at, pinned, updated_at)",
    "CREATE INDEX IF NOT EXISTS idx_notes_folder ON notes(folder_id, deleted_at, pinned, "
    "updated_at)",
    // The whole order of the active view and of the trash, the last id included: the rows of a
    // window are found on the index alone, and notes that share a time (a batch action gives
    // thousands one) need no sort before the first rows. The note's search row comes last, so
    // that a search walking down the view tests each note against its matches on the index alone.
    kCreateNotesOrder,
    kCreateNotesTrash,
    R"(CREATE TABLE IF NOT EXISTS note_text (
        note_id TEXT PRIMARY KEY REFERENCES notes(id) ON DELETE CASCADE,
        body TEXT NOT NULL DEFAULT '',
        original_transcript TEXT NOT NULL DEFAULT '',
        edited_transcript TEXT,
        waveform TEXT NOT NULL DEFAULT '[]',
        document_json TEXT
    ))",
    kCreateNoteSearch,
    kIndexNoteSearch,
    R"(CREATE TABLE IF NOT EXISTS audio_attachments (
        id TEXT PRIMARY KEY,
        note_id TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
        audio_path TEXT NOT NULL,
        after_block_id TEXT,
        duration_ms INTEGER NOT NULL DEFAULT 0,
        waveform TEXT NOT NULL DEFAULT '[]',
        state TEXT NOT NULL DEFAULT 'ready',
        revision INTEGER NOT NULL DEFAULT 1,
        updated_at INTEGER NOT NULL,
        deleted_at INTEGER,
        transcript TEXT,
        audio_sha256 TEXT
    ))",
    "CREATE INDEX IF NOT EXISTS idx_att_note ON audio_attachments(note_id)",
    R"(CREATE TABLE IF NOT EXISTS events (
        id TEXT PRIMARY KEY,
        title TEXT NOT NULL,
        date TEXT NOT NULL,
        time TEXT,
        zone TEXT,
        duration_minutes INTEGER NOT NULL DEFAULT 60,
        rrule TEXT,
        kind TEXT NOT NULL DEFAULT 'EVENT',
        person_key TEXT,
        folder_id TEXT REFERENCES folders(id),
        source_note_id TEXT,
        birth_year INTEGER,
        reminder_minutes INTEGER,
        additional_reminder_minutes_json TEXT NOT NULL DEFAULT '[]',
        revision INTEGER NOT NULL DEFAULT 1,
        updated_at INTEGER NOT NULL,
        deleted_at INTEGER,
        location TEXT,
        notes TEXT,
        color_tone TEXT
    ))",
    "CREATE INDEX IF NOT EXISTS idx_events_date ON events(deleted_at, date)",
    "CREATE INDEX IF NOT EXISTS idx_events_rrule ON events(rrule)",
    R"(CREATE TABLE IF NOT EXISTS event_exceptions (
        event_id TEXT NOT NULL REFERENCES events(id) ON DELETE CASCADE,
        original_date TEXT NOT NULL,
        replacement_event_id TEXT,
        PRIMARY KEY(event_id, original_date)
    ))",
    R"(CREATE TABLE IF NOT EXISTS commands (
        id TEXT PRIMARY KEY,
        note_id TEXT NOT NULL REFERENCES notes(id),
        mode TEXT NOT NULL,
        captured_at TEXT NOT NULL,
        zone TEXT NOT NULL,
        locale TEXT NOT NULL,
        transcript TEXT NOT NULL DEFAULT '',
        generation INTEGER NOT NULL DEFAULT 1,
        cancelled INTEGER NOT NULL DEFAULT 0,
        state TEXT NOT NULL DEFAULT 'queued',
        proposal_json TEXT,
        error TEXT,
        updated_at INTEGER NOT NULL,
        audio_path TEXT,
        attachment_id TEXT
    ))",
    R"(CREATE TABLE IF NOT EXISTS receipts (
        command_id TEXT NOT NULL,
        generation INTEGER NOT NULL,
        payload TEXT NOT NULL,
        PRIMARY KEY(command_id, generation)
    ))",
    R"(CREATE TABLE IF NOT EXISTS delivered_reminders (
        key TEXT PRIMARY KEY,
        delivered_at INTEGER NOT NULL
    ))",
    "CREATE INDEX IF NOT EXISTS idx_delivered_rem_at ON delivered_reminders(delivered_at)",
    R"(CREATE TABLE IF NOT EXISTS snoozed_reminders (
        id TEXT PRIMARY KEY,
        fire_at INTEGER NOT NULL,
        event_id TEXT NOT NULL,
        title TEXT NOT NULL,
        date TEXT NOT NULL,
        time TEXT,
        kind TEXT NOT NULL
    ))",
    "CREATE INDEX IF NOT EXISTS idx_snoozed_rem_fire ON snoozed_reminders(fire_at)",
    R"(CREATE TABLE IF NOT EXISTS sync_state (
        entity_type TEXT NOT NULL,
        entity_id TEXT NOT NULL,
        server_revision INTEGER NOT NULL,
        synced_local_revision INTEGER NOT NULL,
        synced_payload_hash TEXT NOT NULL,
        last_synced_at INTEGER NOT NULL,
        blob_sha256 TEXT,
        PRIMARY KEY(entity_type, entity_id)
    ))",
    R"(CREATE TABLE IF NOT EXISTS sync_meta (
        key TEXT PRIMARY KEY,
        value TEXT NOT NULL
    ))",
    R"(CREATE TABLE IF NOT EXISTS local_settings (
        id INTEGER PRIMARY KEY CHECK(id = 1),
        json TEXT NOT NULL
    ))",
};

struct AddedColumn {
    std::string_view name;
    std::string_view statement;
};

constexpr std::array<AddedColumn, 3> kEventColumns = {{
    {"location", "ALTER TABLE events ADD COLUMN location TEXT"},
    {"notes", "ALTER TABLE events ADD COLUMN notes TEXT"},
    {"color_tone", "ALTER TABLE events ADD COLUMN color_tone TEXT"},
}};

constexpr std::array<AddedColumn, 2> kCommandColumns = {{
    {"audio_path", "ALTER TABLE commands ADD COLUMN audio_path TEXT"},
    {"attachment_id", "ALTER TABLE commands ADD COLUMN attachment_id TEXT"},
}};

DbResult<void> add_missing_columns(Connection& conn, std::string_view table_info_sql,
                                   std::span<const AddedColumn> columns) {
    std::set<std::string, std::less<>> present;
    {
        auto info = TRY(conn.prepare(table_info_sql));
        while (TRY(info.step())) present.insert(info.text(1));
    }
    for (const auto& column : columns) {
        if (!present.contains(column.name))
            TRY_VOID(conn.run(column.statement));
    }
    return {};
}

// The version of each note that this device and the server last agreed on, as the sync engine
// records it (see sync/agreed_notes.hpp); server_revision is the exchange it belongs to.
constexpr std::string_view kCreateAgreedNotes = R"(CREATE TABLE IF NOT EXISTS sync_agreed_notes (
        note_id TEXT PRIMARY KEY,
        server_revision INTEGER NOT NULL,
        title TEXT NOT NULL,
        folder_id TEXT,
        pinned INTEGER NOT NULL,
        deleted_at INTEGER,
        body TEXT NOT NULL,
        document_json TEXT
    ))";

// A library synced before the table existed: a note with nothing pending still holds what its
// last exchange covered, so that is the version both sides agree on.
constexpr std::string_view kAgreedFromSyncedNotes =
    "INSERT OR IGNORE INTO sync_agreed_notes(note_id,server_revision,title,folder_id,pinned,"
    "deleted_at,body,document_json) SELECT n.id,s.server_revision,n.title,n.folder_id,n.pinned,"
    "n.deleted_at,COALESCE(t.body,''),t.document_json FROM notes n JOIN sync_state s ON "
    "s.entity_type='note' AND s.entity_id=n.id AND s.synced_local_revision=n.revision "
    "LEFT JOIN note_text t ON t.note_id=n.id";

DbResult<bool> table_exists(Connection& conn, std::string_view name) {
    auto stmt =
        TRY(conn.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' "
                         "AND name=?1)"));
    stmt.bind_all(name);
    return TRY(stmt.step()) && stmt.int64(0) != 0;
}

// Created and filled in one transaction, so a library never keeps the table without its rows.
DbResult<void> add_agreed_notes(Connection& conn) {
    if (TRY(table_exists(conn, "sync_agreed_notes")))
        return {};
    auto tx = TRY(Transaction::begin(conn));
    TRY_VOID(conn.run(kCreateAgreedNotes));
    TRY_VOID(conn.run(kAgreedFromSyncedNotes));
    return tx.commit();
}

// A library made before the search index had its prefixes gets it built once from the rows the
// index holds, in one transaction: the rows stay exactly as they were, so does every search.
DbResult<void> add_search_prefixes(Connection& conn) {
    {
        auto stmt = TRY(conn.prepare("SELECT sql FROM sqlite_master WHERE name='note_search'"));
        if (!TRY(stmt.step()) || stmt.text(0).find("prefix") != std::string::npos)
            return {};
    }
    auto tx = TRY(Transaction::begin(conn));
    std::string create(kCreateNoteSearch);
    create.replace(create.find("note_search"), std::string_view("note_search").size(),
                   "note_search_rebuilt");
    TRY_VOID(conn.run(create));
    TRY_VOID(conn.run("INSERT INTO note_search_rebuilt(rowid, note_id, title, body, transcript) "
                      "SELECT id, c0, c1, c2, c3 FROM note_search_content"));
    TRY_VOID(conn.run("DROP TABLE note_search"));
    TRY_VOID(conn.run("ALTER TABLE note_search_rebuilt RENAME TO note_search"));
    TRY_VOID(conn.run(kIndexNoteSearch));
    return tx.commit();
}

// A library made before each note named its search row gets the column filled from the rows the
// index holds, and the view's two indexes made anew with it, in one transaction. A note's rows
// are all written anew at each of its changes, so only its newest row is current: older ones a
// fault left behind are dropped, or a search would find the note once for each.
DbResult<void> add_search_rows(Connection& conn) {
    {
        auto info = TRY(conn.prepare("SELECT 1 FROM pragma_table_info('notes') "
                                     "WHERE name='search_row'"));
        if (TRY(info.step()))
            return {};
    }
    auto tx = TRY(Transaction::begin(conn));
    TRY_VOID(conn.run("ALTER TABLE notes ADD COLUMN search_row INTEGER"));
    TRY_VOID(conn.run("DELETE FROM note_search WHERE rowid IN (SELECT c.id FROM "
                      "note_search_content c WHERE c.id < (SELECT max(d.id) FROM "
                      "note_search_content d WHERE d.c0=c.c0))"));
    TRY_VOID(conn.run("UPDATE notes SET search_row=(SELECT max(c.id) FROM note_search_content c "
                      "WHERE c.c0=notes.id)"));
    TRY_VOID(conn.run("DROP INDEX IF EXISTS idx_notes_order"));
    TRY_VOID(conn.run("DROP INDEX IF EXISTS idx_notes_trash"));
    TRY_VOID(conn.run(kCreateNotesOrder));
    TRY_VOID(conn.run(kCreateNotesTrash));
    return tx.commit();
}

DbResult<void> prepare_schema(Connection& conn) {
    int32_t version = 0;
    {
        auto stmt = TRY(conn.prepare("PRAGMA user_version"));
        if (TRY(stmt.step()))
            version = static_cast<int32_t>(stmt.int64(0));
    }
    if (version > kSchemaVersion) {
        return std::unexpected(
            DbError{fmt::format("Database schema version {} is newer than supported version {}",
                                version, kSchemaVersion)});
    }
    for (auto sql : kSchemaBatch) TRY_VOID(conn.run(sql));
    TRY_VOID(add_missing_columns(conn, "PRAGMA table_info(events)", kEventColumns));
    TRY_VOID(add_missing_columns(conn, "PRAGMA table_info(commands)", kCommandColumns));
    TRY_VOID(add_agreed_notes(conn));
    TRY_VOID(add_search_prefixes(conn));
    TRY_VOID(add_search_rows(conn));
    TRY_VOID(conn.run(kCreateNotesBySearchRow));
    TRY_VOID(ensure_note_view_counts(conn));
    return conn.run(fmt::format("PRAGMA user_version = {};", kSchemaVersion));
}

}  // namespace

DbResult<std::shared_ptr<Database>> open_library_database(const std::filesystem::path& data_dir) {
    // Failures here surface as the open's error when the folder is really missing.
    (void)create_private_dirs(data_dir, std::filesystem::path("files") / "audio");
    const std::filesystem::path file = data_dir / "kesa.db";
    // SQLite creates a new database with the umask's rights and gives its -wal and -shm files
    // the database file's rights: an empty private file first makes all three private. Its
    // failures are left for SQLite's open to report (or to get past, through a link), but for a
    // FIFO or a device, which SQLite reports only as "disk I/O error".
    if (auto fd = open_private_file(file, 0))
        ::close(*fd);
    else if (fd.error().not_regular_file)
        return std::unexpected(DbError{fd.error().text});
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        auto side = file;
        side += suffix;
        (void)make_private(side);
    }
    auto db = TRY(Database::open_connection(file, data_dir / "files"));
    {
        auto guard = db->lock();
        TRY_VOID(prepare_schema(guard.conn()));
    }
    return db;
}

DbResult<void> clear_sync_exchange(Connection& conn) {
    TRY_VOID(conn.run("DELETE FROM sync_state"));
    return conn.run("DELETE FROM sync_agreed_notes");
}

}  // namespace kesa::store
