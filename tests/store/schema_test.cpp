/*
 * Checks what opening a library does to the files on disk: building the schema and folders,
 * upgrading older or damaged libraries, and refusing files it cannot use. The upgrade tests share
 * one path: SQL puts the file into an older shape, the folder is opened, and the result is
 * compared with what the rows should have become. Tests on SchemaDb start from the fixture's open
 * database and must let go of it before opening again; those on Schema use a temporary folder of
 * their own, so they can prepare the file before its first open. The last tests cover foreign keys
 * and transaction rollback.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "store/note_list.hpp"
#include "store/schema.hpp"
#include "store/search.hpp"
#include "store_fixture.hpp"
#include "support/fifo_guard.hpp"

using namespace kesa;
// Adds nothing to the fixture but a suite name. GoogleTest does not allow TEST and TEST_F in one
// suite, so the tests without a fixture go under Schema.
class SchemaDb : public kesa::test::StoreTest {};
using kesa::test::FifoGuard;
using kesa::test::TempDir;

namespace {

// Builds a file with raw SQLite, outside the store, as an older program would have left it.
void write_raw_db(const std::filesystem::path& path, const std::string& sql) {
    // A failed ASSERT leaves only this function, not the calling test, which then goes on to its
    // own checks.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    char* msg = nullptr;
    int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &msg);
    // The message is copied before SQLite frees it, and the connection is closed before the result
    // is asserted, so a failing script leaves no handle open on the file the store is about to
    // open.
    std::string text = msg != nullptr ? msg : "";
    sqlite3_free(msg);
    sqlite3_close(raw);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

std::vector<std::string> column_names(store::Database& db, const std::string& table) {
    // Declared before the statement, so it is destroyed after it: the statement is finalized while
    // the lock is still held.
    auto guard = db.lock();
    auto stmt = guard->prepare("SELECT name FROM pragma_table_info(?1)");
    std::vector<std::string> names;
    if (!stmt)
        return names;
    stmt->bind_all(table);
    while (stmt->step().value_or(false)) names.push_back(stmt->text(0));
    return names;
}

// Names starting with sqlite_ are SQLite's own, such as the automatic indexes behind primary keys,
// and are left out. The tables behind a full-text index stay in, because they are listed as
// ordinary tables.
std::set<std::string> schema_names(store::Database& db, const std::string& type) {
    auto guard = db.lock();
    auto stmt =
        guard->prepare("SELECT name FROM sqlite_master WHERE type=?1 AND name NOT LIKE 'sqlite_%'");
    std::set<std::string> names;
    stmt->bind_all(type);
    while (stmt->step().value_or(false)) names.insert(stmt->text(0));
    return names;
}

// This text and the next stop before the closing parenthesis, so that a case can append more
// columns before ending the statement. This one has 17 columns.
constexpr const char* kOldEvents =
    "CREATE TABLE events (id TEXT PRIMARY KEY, title TEXT NOT NULL, date TEXT NOT NULL, time TEXT,"
    " zone TEXT, duration_minutes INTEGER NOT NULL DEFAULT 60, rrule TEXT,"
    " kind TEXT NOT NULL DEFAULT 'EVENT', person_key TEXT, folder_id TEXT, source_note_id TEXT,"
    " birth_year INTEGER, reminder_minutes INTEGER,"
    " additional_reminder_minutes_json TEXT NOT NULL DEFAULT '[]',"
    " revision INTEGER NOT NULL DEFAULT 1, updated_at INTEGER NOT NULL, deleted_at INTEGER";
// Has 13 columns as it stands, without audio_path and attachment_id.
constexpr const char* kOldCommands =
    "CREATE TABLE commands (id TEXT PRIMARY KEY, note_id TEXT NOT NULL, mode TEXT NOT NULL,"
    " captured_at TEXT NOT NULL, zone TEXT NOT NULL, locale TEXT NOT NULL,"
    " transcript TEXT NOT NULL DEFAULT '', generation INTEGER NOT NULL DEFAULT 1,"
    " cancelled INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL DEFAULT 'queued',"
    " proposal_json TEXT, error TEXT, updated_at INTEGER NOT NULL";

}  // namespace

TEST_F(SchemaDb, NewDatabaseHasFullSchema) {
    // The comparison runs both ways: each listed table must exist, and a table not listed must
    // belong to the search index. A new table in the schema therefore has to be added here.
    const std::set<std::string> tables = {"folders",           "notes",
                                          "note_text",         "note_search",
                                          "audio_attachments", "events",
                                          "event_exceptions",  "commands",
                                          "receipts",          "delivered_reminders",
                                          "snoozed_reminders", "sync_state",
                                          "sync_meta",         "local_settings",
                                          "sync_agreed_notes", "note_view_counts"};
    auto present = schema_names(*db, "table");
    for (const auto& t : tables) EXPECT_TRUE(present.contains(t)) << t;
    for (const auto& t : present) {
        // Anything else is one of the search index's own tables.
        if (!tables.contains(t)) {
            EXPECT_TRUE(t.starts_with("note_search_")) << t;
        }
    }
    auto indexes = schema_names(*db, "index");
    for (const char* i :
         {"idx_folders_deleted", "idx_notes_list", "idx_notes_folder", "idx_att_note",
          "idx_events_date", "idx_events_rrule", "idx_delivered_rem_at", "idx_snoozed_rem_fire"})
        EXPECT_TRUE(indexes.contains(i)) << i;
    // The journal mode and the user version are stored in the file. foreign_keys and synchronous
    // belong to a connection, so each open has to set them again; 1 is on for the former and
    // NORMAL for the latter.
    EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar("PRAGMA user_version"), "3");
    EXPECT_EQ(scalar("PRAGMA foreign_keys"), "1");
    EXPECT_EQ(scalar("PRAGMA synchronous"), "1");

    for (auto sub : {dir.path(), dir.path() / "files", dir.path() / "files" / "audio"}) {
        struct stat st {};
        ASSERT_EQ(::stat(sub.c_str(), &st), 0) << sub;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    struct stat st {};
    ::stat((dir.path() / "files" / "audio").c_str(), &st);
    // The mask drops the file type bits and keeps the permissions: recordings are open to the
    // owner alone. The loop above has already shown that the folder exists.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(db->files_dir(), dir.path() / "files");
}

TEST(Schema, CreatesMissingDataFolderWithParents) {
    TempDir dir;
    // None of the three levels exists yet, so the open has to create the parents as well.
    auto data = dir.path() / "a" / "b" / "data";
    auto db = store::open_library_database(data);
    ASSERT_TRUE(db) << db.error().text;
    EXPECT_TRUE(std::filesystem::exists(data / "kesa.db"));
    EXPECT_TRUE(std::filesystem::is_directory(data / "files" / "audio"));
}

// SQLite would wait on a FIFO for good; the start ends with a clear error instead.
TEST(Schema, ALibraryThatIsAFifoIsRefusedAtOnce) {
    TempDir dir;
    // With the folders in place, the library file is the only thing the open can object to.
    std::filesystem::create_directories(dir.path() / "files" / "audio");
    FifoGuard fifo(dir.path() / "kesa.db");
    auto db = store::open_library_database(dir.path());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text, (dir.path() / "kesa.db").string() + " is not a regular file");
    // The right error could also come after a wait, so this separate check is what proves that it
    // came at once.
    EXPECT_FALSE(fifo.rescued()) << "the open waited on the FIFO";
}

// A library synced before agreed versions were kept gains the table once, filled with the notes
// whose last exchange still covers them: nothing changed since (their revision is the synced
// one). Notes changed since, or never synced, get none; later opens add nothing.
TEST_F(SchemaDb, ASyncedLibraryGetsTheAgreedVersionsOfItsNotesInStep) {
    // The four notes cover the rule. "in-step" has revision 3 and was synced at 3; "changed" is at
    // 4 but was synced at 3; "never-synced" has only a folder's sync row under the same id, which
    // must not be taken for its own; "no-text" is in step at 2 but has no text row and is in the
    // trash. Dropping the table turns the library into an older one.
    sql("INSERT INTO folders(id,name,updated_at) VALUES('f','F',1);"
        "INSERT INTO notes(id,title,folder_id,pinned,revision,updated_at,deleted_at) VALUES"
        " ('in-step','Plan','f',1,3,10,NULL), ('changed','Plan',NULL,0,4,10,NULL),"
        " ('never-synced','Plan',NULL,0,1,10,NULL), ('no-text','Bare',NULL,0,2,10,77);"
        "INSERT INTO note_text(note_id,body,document_json) VALUES"
        " ('in-step','milk','{\"version\":1}'), ('changed','x',NULL), ('never-synced','y',NULL);"
        "INSERT INTO sync_state VALUES ('note','in-step',7,3,'h',1,NULL),"
        " ('note','changed',5,3,'h',1,NULL), ('note','no-text',2,2,'h',1,NULL),"
        " ('folder','never-synced',1,1,'h',1,NULL);"
        "DROP TABLE sync_agreed_notes;");
    // The handle is released first, so the next line is a fresh open of the file and runs the
    // upgrade.
    db.reset();
    auto reopened = store::open_library_database(dir.path());
    ASSERT_TRUE(reopened) << reopened.error().text;
    db = *reopened;
    // Packs a row into one string. COALESCE is needed because joining a NULL with || makes the
    // whole result NULL. The body has none, so the "77||-" expected for "no-text" also shows that
    // a missing text is kept as an empty string. A note without a row is expected as "".
    auto agreed = [&](const std::string& id) {
        return scalar(
            "SELECT server_revision||'|'||title||'|'||COALESCE(folder_id,'-')||'|'||pinned||'|'||"
            "COALESCE(deleted_at,'-')||'|'||body||'|'||COALESCE(document_json,'-') FROM "
            "sync_agreed_notes WHERE note_id='" +
            id + "'");
    };
    const struct {
        const char* id;
        const char* agreed;
    } cases[] = {
        {"in-step", "7|Plan|f|1|-|milk|{\"version\":1}"},
        {"changed", ""},
        {"never-synced", ""},
        {"no-text", "2|Bare|-|0|77||-"},
    };
    for (const auto& c : cases) EXPECT_EQ(agreed(c.id), c.agreed) << c.id;

    // The note is still in step, so filling the table at each open would bring this row back.
    sql("DELETE FROM sync_agreed_notes WHERE note_id='in-step'");
    db.reset();
    reopened = store::open_library_database(dir.path());
    ASSERT_TRUE(reopened) << reopened.error().text;
    db = *reopened;
    EXPECT_EQ(agreed("in-step"), "") << "filled only when the table is made";
}

// A library whose search index has no prefixes gets them at its next open, with every row kept:
// each search finds what it found before, the note's own row is still found by its id, and a
// later change of a note is found.
TEST_F(SchemaDb, AnOlderSearchIndexGetsItsPrefixesWithEveryRowKept) {
    // Recreates the index without the prefix option. The row ids 4, 9 and 12 have gaps on purpose:
    // a rebuild that numbered the rows anew would show up below. FTS5 keeps its columns in
    // note_search_content as c0, c1 and so on, so c0 is the note's id.
    sql("DROP TABLE note_search;"
        "CREATE VIRTUAL TABLE note_search USING fts5(note_id UNINDEXED, title, body, transcript,"
        " tokenize = 'unicode61');"
        "CREATE INDEX idx_note_search_note ON note_search_content(c0);"
        "INSERT INTO note_search(rowid, note_id, title, body, transcript) VALUES"
        " (4, 'a', 'Весна', 'в лесу', ''), (9, 'b', 'Plan', 'milk and bread', 'вечером'),"
        " (12, 'c', 'Éclair', '', 'café');");
    // The inner query sorts by row id so that the joined ids come out in a fixed order.
    auto found = [&](const std::string& match) {
        return scalar("SELECT group_concat(note_id, ',') FROM (SELECT note_id FROM note_search "
                      "WHERE note_search MATCH '" + match + "' ORDER BY rowid)");
    };
    // A quoted word followed by a star is an FTS5 prefix query. "в" finds a through "Весна" and
    // "в", and b through "вечером". "e" finds c because the unicode61 tokenizer folds case and
    // drops the accent of "Éclair". The last one has no star and needs the whole word.
    const std::vector<std::pair<std::string, std::string>> searches = {
        {"\"в\"*", "a,b"}, {"\"ве\"*", "a,b"}, {"\"m\"*", "b"}, {"\"e\"*", "c"},
        {"\"c\"*", "c"},    {"\"x\"*", ""},    {"\"лесу\"", "a"}};
    db.reset();
    auto reopened = store::open_library_database(dir.path());
    ASSERT_TRUE(reopened) << reopened.error().text;
    db = *reopened;
    // The searches give the same answers with or without prefixes, so only the table's definition
    // can show that it was rebuilt.
    EXPECT_NE(scalar("SELECT sql FROM sqlite_master WHERE name='note_search'").find("prefix"),
              std::string::npos);
    for (const auto& [match, notes] : searches) EXPECT_EQ(found(match), notes) << match;
    EXPECT_EQ(scalar("SELECT group_concat(id||'='||c0, ',') FROM note_search_content"),
              "4=a,9=b,12=c");
    // Replacing the table also drops the content table this index stood on, so it has to be made
    // again.
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name='idx_note_search_note'"), 1);
    // Row 9 is written anew under the same row id and without its transcript. "ma" must now find
    // b, and "в" must no longer do so, as "вечером" is gone.
    sql("DELETE FROM note_search WHERE rowid=9;"
        "INSERT INTO note_search(rowid, note_id, title, body, transcript) VALUES"
        " (9, 'b', 'Plan', 'mango', '')");
    EXPECT_EQ(found("\"ma\"*"), "b");
    EXPECT_EQ(found("\"в\"*"), "a");
}

// A library whose notes do not yet name their search rows gets them at its next open: each note
// its newest row (an older one a fault left behind is dropped, or the note would be found twice),
// the view's indexes with the row, and every search finds each note once, whichever way it runs.
TEST_F(SchemaDb, NotesOfAnOlderLibraryNameTheirSearchRowsAndAreFoundOnce) {
    // The indexes go first because SQLite refuses to drop a column that an index uses. Two of them
    // come back under their names without search_row, so an upgrade that only looked for the name
    // would leave them in the old form.
    sql("DROP INDEX idx_notes_order; DROP INDEX idx_notes_trash; DROP INDEX idx_notes_search_row;"
        "ALTER TABLE notes DROP COLUMN search_row;"
        "CREATE INDEX idx_notes_order ON notes(kind, deleted_at, pinned, updated_at, id);"
        "CREATE INDEX idx_notes_trash ON notes(kind, deleted_at, id);");
    // 1,200 notes hold "many", so that its search walks the view; "few" is in three of them.
    sql("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<1200) "
        "INSERT INTO notes(id,title,updated_at,pinned) SELECT printf('n%04d', i), 'many', 1000+i, "
        "i % 50 = 0 FROM k;"
        "INSERT INTO note_text(note_id,body) SELECT id, CASE WHEN id IN ('n0007','n0500',"
        "'n1100') THEN 'few' ELSE '' END FROM notes;"
        "INSERT INTO note_search(note_id,title,body,transcript) SELECT n.id, n.title, t.body, '' "
        "FROM notes n JOIN note_text t ON t.note_id=n.id WHERE n.id<>'n0003';"
        // A second row of one note that matches both words, left behind by a fault.
        "INSERT INTO note_search(note_id,title,body,transcript) VALUES('n0500','many','few','');"
        // And an older one of another note, since written anew.
        "DELETE FROM note_search WHERE rowid=(SELECT id FROM note_search_content WHERE c0='n0900');"
        "INSERT INTO note_search(note_id,title,body,transcript) VALUES('n0900','many','','');");
    db.reset();
    auto reopened = store::open_library_database(dir.path());
    ASSERT_TRUE(reopened) << reopened.error().text;
    db = *reopened;
    EXPECT_EQ(count("SELECT count(*) FROM note_search_content WHERE c0='n0500'"), 1);
    // IS NOT treats two NULLs as equal, so n0003, with no search row and no name for one, is not
    // counted as a mismatch. For n0900 the right row is its rewritten one, which no longer follows
    // the order of the notes.
    EXPECT_EQ(count("SELECT count(*) FROM notes n WHERE n.search_row IS NOT (SELECT max(c.id) "
                    "FROM note_search_content c WHERE c.c0=n.id)"),
              0);
    EXPECT_EQ(count("SELECT count(*) FROM notes WHERE search_row IS NULL"), 1);  // n0003
    for (const char* index : {"idx_notes_order", "idx_notes_trash", "idx_notes_search_row"})
        EXPECT_NE(scalar(std::string("SELECT sql FROM sqlite_master WHERE name='") + index + "'")
                      .find("search_row"),
                  std::string::npos)
            << index;
    // value() throws if the query fails, which ends the test instead of comparing an empty list.
    auto ids_of = [&](const std::string& query) {
        auto rows = store::select_note_list(*db, std::nullopt, query, false).value();
        std::vector<std::string> ids;
        for (const auto& row : rows) ids.push_back(row.id);
        return ids;
    };
    // Pinned notes come first and newer ones before older: n1100 and n0500 are pinned, and n0007
    // follows although nothing else separates it from them.
    EXPECT_EQ(ids_of("few"), (std::vector<std::string>{"n1100", "n0500", "n0007"}));
    EXPECT_EQ(ids_of("few many"), (std::vector<std::string>{"n1100", "n0500", "n0007"}));
    // Far more notes match than are listed, so the answer is cut at 300. The set has the same size
    // only if no note appears twice, and n1200 leads as the newest of the pinned notes.
    auto many = ids_of("many");
    ASSERT_EQ(many.size(), 300u);
    EXPECT_EQ(std::set<std::string>(many.begin(), many.end()).size(), 300u);
    EXPECT_EQ(many.front(), "n1200");
    // A note written after the open names its new row.
    {
        // One lock covers the title change and the refresh of the index. n0003 had no search row
        // until now, so being found by "later" shows that the refresh made one and recorded it in
        // the note.
        auto guard = db->lock();
        ASSERT_TRUE(guard->run("UPDATE notes SET title='later' WHERE id='n0003'"));
        ASSERT_TRUE(store::refresh_note_search(guard.conn(), "n0003"));
    }
    EXPECT_EQ(ids_of("later"), (std::vector<std::string>{"n0003"}));
}

// A library made before the views' counts were kept gets them at its next open, counted from its
// notes; so does one left with a part of them (a trigger without its table would refuse every
// write of a note; a table without its triggers would fall behind). The counts then follow the
// notes.
TEST_F(SchemaDb, ALibraryGetsItsViewsCountsWhereAnyPartIsMissing) {
    // Each case's counts at the open and after a note is added and another trashed.
    const struct {
        // The damage is SQL run on a complete library. The two expected strings are in the form
        // counts() returns, which leaves out views holding no notes.
        const char* what;
        const char* damage;
        const char* opened;
        const char* changed;
    } cases[] = {
        {"none of them",
         "DROP TRIGGER note_view_counts_insert; DROP TRIGGER note_view_counts_delete;"
         "DROP TRIGGER note_view_counts_update; DROP TABLE note_view_counts;",
         "all=3,folder:f=2,trash=1", "all=3,folder:f=2,trash=2"},
        {"the triggers without the table", "DROP TABLE note_view_counts;",
         "all=3,folder:f=2,trash=1", "all=3,folder:f=2,trash=2"},
        {"the table without a trigger, behind",
         "DROP TRIGGER note_view_counts_update; UPDATE notes SET deleted_at=4 WHERE id='t';",
         "all=2,folder:f=1,trash=2", "all=2,folder:f=1,trash=3"},
    };
    // a, b and t are live notes, so "all" is 3; a and t are in the folder, so it has 2; d is the
    // one in the trash. c lies in the same folder but is a COMMAND and is counted nowhere.
    sql("INSERT INTO folders(id,name,updated_at) VALUES('f','F',1);"
        "INSERT INTO notes(id,title,folder_id,updated_at,deleted_at,kind) VALUES"
        " ('a','A','f',1,NULL,'NOTE'), ('b','B',NULL,1,NULL,'NOTE'), ('t','T','f',1,NULL,'NOTE'),"
        " ('c','C','f',1,NULL,'COMMAND'), ('d','D','f',1,3,'NOTE');");
    auto counts = [&] {
        return scalar(
            "SELECT group_concat(view||'='||notes, ',') FROM (SELECT * FROM "
            "note_view_counts WHERE notes<>0 ORDER BY view)");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // In the last case the trigger is dropped before t is trashed, so the kept counts miss
        // that change. Only a fresh count at the open gives 2, 1 and 2. That case leaves t in the
        // trash, so it has to stay last.
        sql(c.damage);
        db.reset();
        auto reopened = store::open_library_database(dir.path());
        ASSERT_TRUE(reopened) << reopened.error().text;
        db = *reopened;
        EXPECT_EQ(counts(), c.opened);
        // In the first case "all" and the folder each gain the new note and lose a, staying at 3
        // and 2, while the trash goes from 1 to 2. The triggers for insert and update both have to
        // work for this.
        sql("INSERT INTO notes(id,title,folder_id,updated_at) VALUES('new','N','f',1);"
            "UPDATE notes SET deleted_at=5 WHERE id='a'");
        EXPECT_EQ(counts(), c.changed);
        // Puts the notes back as they were, so that the next case starts from the same rows.
        sql("DELETE FROM notes WHERE id='new'; UPDATE notes SET deleted_at=NULL WHERE id='a'");
    }
}

TEST(Schema, ReopenKeepsData) {
    TempDir dir;
    {
        // The inner block ends the lock and then the handle, so the second open has to find the
        // row in the files.
        auto db = store::open_library_database(dir.path());
        ASSERT_TRUE(db);
        auto guard = (*db)->lock();
        ASSERT_TRUE(guard->exec("INSERT INTO folders(id,name,updated_at) VALUES('f','F',5)"));
    }
    auto db = store::open_library_database(dir.path());
    ASSERT_TRUE(db) << db.error().text;
    auto guard = (*db)->lock();
    auto stmt = guard->prepare("SELECT name, updated_at FROM folders WHERE id='f'");
    ASSERT_TRUE(stmt && stmt->step().value_or(false));
    EXPECT_EQ(stmt->text(0), "F");
    EXPECT_EQ(stmt->int64(1), 5);
}

// Older files lack columns that later versions added; each gains exactly the missing ones.
TEST(Schema, MigratesOlderVersions) {
    // A case describes an old file by its version number and by the later columns it already has;
    // the two are set apart because the upgrade must cope with both.
    struct Case {
        std::string name;
        int version;
        std::string events_extra;    // columns the old events table already has
        std::string commands_extra;  // the same for commands
    };
    const std::vector<Case> cases = {
        {"version 1", 1, "", ""},
        {"version 2", 2, ", location TEXT, notes TEXT", ""},
        {"only color_tone missing", 2, ", location TEXT, notes TEXT",
         ", audio_path TEXT, attachment_id TEXT"},
        {"negative version", -7, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The case's extra columns are put in before each closing parenthesis. With "version 1"
        // events gains three columns, with "version 2" only color_tone. Where commands already has
        // both of its columns, adding them again would fail, as SQLite refuses a duplicate column
        // name.
        write_raw_db(
            dir.path() / "kesa.db",
            std::string(kOldEvents) + c.events_extra + ");" + kOldCommands + c.commands_extra +
                ");"
                "INSERT INTO events(id,title,date,updated_at) VALUES('e1','Old','2024-01-02',1);"
                "INSERT INTO commands(id,note_id,mode,captured_at,zone,locale,updated_at)"
                " VALUES('c1','n1','voice','2024-01-02T00:00:00Z','UTC','ru',1);"
                "PRAGMA user_version=" +
                std::to_string(c.version) + ";");
        auto db = store::open_library_database(dir.path());
        ASSERT_TRUE(db) << db.error().text;
        auto events = column_names(**db, "events");
        // 17 old columns plus 3 make 20, whether one or three were missing. Added columns go to
        // the end of the table, so the last three also show the order in which they were added.
        ASSERT_EQ(events.size(), 20u);
        EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
                  (std::vector<std::string>{"location", "notes", "color_tone"}));
        auto commands = column_names(**db, "commands");
        // 13 old columns plus 2.
        ASSERT_EQ(commands.size(), 15u);
        EXPECT_EQ(std::vector<std::string>(commands.end() - 2, commands.end()),
                  (std::vector<std::string>{"audio_path", "attachment_id"}));

        auto guard = (*db)->lock();
        // Each table holds one row, so the join without a condition gives one row with everything
        // to check: the old title is kept, the added columns are NULL, which SQLite reports as 1,
        // and the version is now 3 even where it started at -7.
        auto stmt = guard->prepare(
            "SELECT e.title, e.location IS NULL AND e.notes IS NULL AND e.color_tone IS NULL,"
            " c.audio_path IS NULL AND c.attachment_id IS NULL, (SELECT user_version FROM "
            "pragma_user_version) FROM events e, commands c");
        ASSERT_TRUE(stmt && stmt->step().value_or(false));
        EXPECT_EQ(stmt->text(0), "Old");
        EXPECT_EQ(stmt->int64(1), 1);
        EXPECT_EQ(stmt->int64(2), 1);
        EXPECT_EQ(stmt->int64(3), 3);
    }
}

TEST(Schema, RefusesNewerVersionAndLeavesFileAlone) {
    // 4 is the first version above the supported 3, and so the edge of the rule.
    for (int version : {4, 5, 1000}) {
        SCOPED_TRACE(version);
        TempDir dir;
        auto path = dir.path() / "kesa.db";
        write_raw_db(path, "CREATE TABLE keep(x); PRAGMA user_version=" + std::to_string(version));
        // Size and the missing -wal file together show that the refusal comes before anything is
        // written: neither tables nor the switch to write-ahead logging.
        auto before = std::filesystem::file_size(path);
        auto db = store::open_library_database(dir.path());
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().text, "Database schema version " + std::to_string(version) +
                                       " is newer than supported version 3");
        EXPECT_EQ(std::filesystem::file_size(path), before);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "kesa.db-wal"));

        // Read with plain SQLite, because the store refuses this file. The one entry is the table
        // "keep", so no table or index of the store was added.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM sqlite_master", -1, &stmt, nullptr);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
        sqlite3_finalize(stmt);
        sqlite3_close(raw);
    }
}

TEST(Schema, NotADatabaseFailsWithSqliteMessage) {
    TempDir dir;
    // The file needs content that is no SQLite header; an empty one would be opened as a new
    // database.
    std::ofstream(dir.path() / "kesa.db") << std::string(4096, 'x');
    auto db = store::open_library_database(dir.path());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text, "file is not a database");
}

TEST_F(SchemaDb, ForeignKeysAndCascades) {
    sql("INSERT INTO notes(id,title,updated_at) VALUES('n','T',1);"
        "INSERT INTO note_text(note_id) VALUES('n');"
        "INSERT INTO audio_attachments(id,note_id,audio_path,updated_at) "
        "VALUES('a','n','audio/a.wav',1)");
    // Only the note is deleted here; its text and attachment have to go through the foreign keys'
    // cascade, which works only while foreign keys are switched on.
    sql("DELETE FROM notes WHERE id='n'");
    EXPECT_EQ(count("SELECT COUNT(*) FROM note_text"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audio_attachments"), 0);

    auto guard = db->lock();
    // The same setting also refuses a note in a folder that does not exist. The error text is
    // SQLite's own, passed on unchanged.
    auto r =
        guard->exec("INSERT INTO notes(id,title,folder_id,updated_at) VALUES('m','T','nope',1)");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "FOREIGN KEY constraint failed");
}

TEST_F(SchemaDb, TransactionRollsBackUnlessCommitted) {
    {
        auto guard = db->lock();
        // Declared after the guard, so it is destroyed first and the rollback runs while the lock
        // is still held.
        auto tx = store::Transaction::begin(guard.conn());
        ASSERT_TRUE(tx);
        ASSERT_TRUE(guard->exec("INSERT INTO folders(id,name,updated_at) VALUES('f','F',1)"));
        // Left without commit, as on an error path.
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 0);
    {
        auto guard = db->lock();
        auto tx = store::Transaction::begin(guard.conn());
        // The same id as before can be inserted only because the first attempt was undone.
        ASSERT_TRUE(guard->exec("INSERT INTO folders(id,name,updated_at) VALUES('f','F',1)"));
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 1);
    // A new transaction can begin after both, so neither left the connection inside one.
    auto guard = db->lock();
    // SQLite refuses BEGIN inside an open transaction, so success here proves that both earlier
    // ones ended. This one is a temporary and rolls back at the end of the statement.
    EXPECT_TRUE(store::Transaction::begin(guard.conn()));
}
