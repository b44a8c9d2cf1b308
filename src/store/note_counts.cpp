#include "store/note_counts.hpp"

#include <array>
#include <string_view>

#include "util/error.hpp"

namespace kesa::store {

namespace {

// A note counts in 'all' or 'trash' by its deleted_at, and an active note with a folder also in
// 'folder:' and the folder's id: the same tests as the list's views make. A folder id that is not
// a text is never equal to the text a folder view is asked with, so it counts in no folder.
constexpr std::string_view kCreateCounts =
    "CREATE TABLE note_view_counts (view TEXT PRIMARY KEY, notes INTEGER NOT NULL) WITHOUT ROWID";

constexpr std::string_view kFillCounts =
    "INSERT INTO note_view_counts(view, notes) "
    "SELECT CASE WHEN deleted_at IS NULL THEN 'all' ELSE 'trash' END, count(*) FROM notes "
    "WHERE kind='NOTE' GROUP BY 1 "
    "UNION ALL SELECT 'folder:' || folder_id, count(*) FROM notes "
    "WHERE kind='NOTE' AND deleted_at IS NULL AND typeof(folder_id)='text' GROUP BY folder_id";

// A save rewrites folder_id and deleted_at with the values they had; only a note that moves
// between views changes a count.
constexpr std::array<std::string_view, 3> kTriggers = {
    "CREATE TRIGGER note_view_counts_insert AFTER INSERT ON notes WHEN new.kind='NOTE' BEGIN "
    "INSERT INTO note_view_counts(view, notes) "
    "VALUES(CASE WHEN new.deleted_at IS NULL THEN 'all' ELSE 'trash' END, 1) "
    "ON CONFLICT(view) DO UPDATE SET notes=notes+1; "
    "INSERT INTO note_view_counts(view, notes) SELECT 'folder:' || new.folder_id, 1 "
    "WHERE new.deleted_at IS NULL AND typeof(new.folder_id)='text' "
    "ON CONFLICT(view) DO UPDATE SET notes=notes+1; "
    "END",
    "CREATE TRIGGER note_view_counts_delete AFTER DELETE ON notes WHEN old.kind='NOTE' BEGIN "
    "UPDATE note_view_counts SET notes=notes-1 "
    "WHERE view IN (CASE WHEN old.deleted_at IS NULL THEN 'all' ELSE 'trash' END, "
    "CASE WHEN old.deleted_at IS NULL AND typeof(old.folder_id)='text' "
    "THEN 'folder:' || old.folder_id END); "
    "END",
    "CREATE TRIGGER note_view_counts_update AFTER UPDATE OF kind, deleted_at, folder_id ON notes "
    "WHEN (old.kind='NOTE') IS NOT (new.kind='NOTE') "
    "OR (old.deleted_at IS NULL) IS NOT (new.deleted_at IS NULL) "
    "OR old.folder_id IS NOT new.folder_id BEGIN "
    "UPDATE note_view_counts SET notes=notes-1 "
    "WHERE old.kind='NOTE' AND view IN (CASE WHEN old.deleted_at IS NULL THEN 'all' ELSE "
    "'trash' END, CASE WHEN old.deleted_at IS NULL AND typeof(old.folder_id)='text' "
    "THEN 'folder:' || old.folder_id END); "
    "INSERT INTO note_view_counts(view, notes) "
    "SELECT CASE WHEN new.deleted_at IS NULL THEN 'all' ELSE 'trash' END, 1 "
    "WHERE new.kind='NOTE' "
    "ON CONFLICT(view) DO UPDATE SET notes=notes+1; "
    "INSERT INTO note_view_counts(view, notes) SELECT 'folder:' || new.folder_id, 1 "
    "WHERE new.kind='NOTE' AND new.deleted_at IS NULL AND typeof(new.folder_id)='text' "
    "ON CONFLICT(view) DO UPDATE SET notes=notes+1; "
    "END",
};

constexpr std::array<std::string_view, 3> kTriggerNames = {
    "note_view_counts_insert", "note_view_counts_delete", "note_view_counts_update"};

// Whether the table and all its triggers are there.
DbResult<bool> counts_complete(Connection& conn) {
    auto stmt = TRY(conn.prepare(
        "SELECT count(*) FROM sqlite_master WHERE (type='table' AND name='note_view_counts') "
        "OR (type='trigger' AND tbl_name='notes' AND name IN (?1, ?2, ?3))"));
    stmt.bind_all(kTriggerNames[0], kTriggerNames[1], kTriggerNames[2]);
    return TRY(stmt.step()) && stmt.int64(0) == 1 + static_cast<int64_t>(kTriggerNames.size());
}

}  // namespace

DbResult<void> ensure_note_view_counts(Connection& conn) {
    // A REPLACE (a restore writes notes so) deletes the row it replaces; only with recursive
    // triggers does that deletion leave the counts.
    TRY_VOID(conn.exec("PRAGMA recursive_triggers=ON"));
    if (TRY(counts_complete(conn)))
        return {};
    // Whatever part is left of them (a trigger without its table would refuse every write of a
    // note) is built again from the notes as they are.
    auto tx = TRY(Transaction::begin(conn));
    for (auto name : kTriggerNames)
        TRY_VOID(conn.exec("DROP TRIGGER IF EXISTS " + std::string(name)));
    TRY_VOID(conn.exec("DROP TABLE IF EXISTS note_view_counts"));
    TRY_VOID(conn.run(kCreateCounts));
    TRY_VOID(conn.run(kFillCounts));
    for (auto sql : kTriggers) TRY_VOID(conn.run(sql));
    return tx.commit();
}

DbResult<int64_t> note_view_count(Connection& conn, bool trash,
                                  const std::optional<std::string>& folder_id) {
    std::string view = trash ? "trash" : folder_id ? "folder:" + *folder_id : "all";
    auto stmt = TRY(conn.prepare("SELECT notes FROM note_view_counts WHERE view=?1"));
    stmt.bind_all(view);
    return TRY(stmt.step()) ? stmt.int64(0) : 0;
}

}  // namespace kesa::store
