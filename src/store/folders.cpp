/*
 * Reads and writes rows of the folders table and turns them into Folder records and JSON. Each
 * operation keeps the Database lock until it returns. A rename or a deletion also runs in a
 * transaction, so the row it checks is the row it changes, and an error return leaves before the
 * commit. Names are checked before the lock is taken, and each change of a folder takes its new
 * revision from next_revision.
 */
#include "store/folders.hpp"

#include "store/json_fields.hpp"
#include "store/revision.hpp"
#include "util/error.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace kesa::store {

namespace {

// The columns stand in the order map_folder_row reads them by position. Deleted rows match too.
constexpr std::string_view kSelectFolder =
    "SELECT id,name,system_kind,revision,updated_at,deleted_at FROM folders WHERE id=?1";

}  // namespace

Json folder_to_json(const Folder& f) {
    Json j = Json::object();
    j["id"] = json_text(f.id);
    j["name"] = json_text(f.name);
    j["systemKind"] = json_opt_text(f.system_kind);
    j["revision"] = f.revision;
    j["updatedAt"] = f.updated_at;
    j["deletedAt"] = json_opt_int(f.deleted_at);
    return j;
}

std::optional<std::string> normalize_folder_name(std::string_view name) {
    auto trimmed = unicode::trim_white_space(name);
    // The limit counts scalars, not bytes: 120 two-byte letters fill 240 bytes and still pass.
    size_t n = unicode::count_scalars(trimmed);
    if (n == 0 || n > kMaxFolderNameChars)
        return std::nullopt;
    return std::string(trimmed);
}

bool is_system_folder(const Folder& folder) {
    // The id test also protects a birthdays row whose system_kind is NULL.
    return folder.system_kind.has_value() || folder.id == birthdays_folder_id();
}

Folder map_folder_row(const Statement& row) {
    return Folder{row.text(0),  row.text(1),  row.opt_text(2),
                  row.int64(3), row.int64(4), row.opt_int64(5)};
}

std::pair<std::string, std::string> map_string_pair_row(const Statement& row) {
    return {row.text(0), row.text(1)};
}

DbResult<std::vector<Folder>> list_folders(Database& db, bool include_deleted) {
    auto guard = db.lock();
    // In the second query a NULL system_kind is not equal to 'BIRTHDAYS', so user folders take the
    // ELSE branch and sort after the birthdays folder.
    auto stmt = TRY(guard->prepare(
        include_deleted
            ? "SELECT id,name,system_kind,revision,updated_at,deleted_at FROM folders ORDER BY "
              "name,id"
            : "SELECT id,name,system_kind,revision,updated_at,deleted_at FROM folders WHERE "
              "deleted_at IS NULL ORDER BY CASE WHEN system_kind='BIRTHDAYS' THEN 0 ELSE 1 END, "
              "name, id"));
    // A failed step returns its error from inside the loop condition, so a partly read list never
    // looks complete.
    std::vector<Folder> folders;
    while (TRY(stmt.step())) folders.push_back(map_folder_row(stmt));
    return folders;
}

DbResult<Folder> create_folder(Database& db, std::string_view name) {
    auto trimmed = normalize_folder_name(name);
    if (!trimmed)
        return db_failure("Invalid folder name");
    // The same record is inserted and returned, so the caller gets the id, time and revision 1 as
    // they were written without reading the row back.
    Folder folder{new_uuid_v7(),     std::move(*trimmed), std::nullopt, 1,
                  now_unix_millis(), std::nullopt};
    auto guard = db.lock();
    TRY_VOID(
        guard->run("INSERT INTO folders(id,name,system_kind,revision,updated_at,deleted_at) "
                   "VALUES(?1,?2,?3,?4,?5,?6)",
                   folder.id, folder.name, folder.system_kind, folder.revision, folder.updated_at,
                   folder.deleted_at));
    return folder;
}

DbResult<Folder> update_folder_name(Database& db, std::string_view id, std::string_view name) {
    auto trimmed = normalize_folder_name(name);
    if (!trimmed)
        return db_failure("Invalid folder name");
    auto guard = db.lock();
    auto& conn = guard.conn();
    auto tx = TRY(Transaction::begin(conn));
    // Declared outside the block so that it outlives the SELECT statement, which is destroyed
    // before the update and the commit.
    Folder folder;
    {
        auto stmt = TRY(conn.prepare(kSelectFolder));
        stmt.bind_all(id);
        if (!TRY(stmt.step()))
            return db_failure("Folder not found");
        folder = map_folder_row(stmt);
    }
    if (is_system_folder(folder))
        return db_failure("System folder cannot be renamed");
    folder.name = std::move(*trimmed);
    folder.revision = next_revision(folder.revision);
    folder.updated_at = now_unix_millis();
    TRY_VOID(conn.run("UPDATE folders SET name=?1, revision=?2, updated_at=?3 WHERE id=?4",
                      folder.name, folder.revision, folder.updated_at, id));
    TRY_VOID(tx.commit());
    return folder;
}

DbResult<void> delete_folder(Database& db, std::string_view id) {
    auto guard = db.lock();
    auto& conn = guard.conn();
    auto tx = TRY(Transaction::begin(conn));
    Folder folder;
    {
        auto stmt = TRY(conn.prepare("SELECT system_kind, revision FROM folders WHERE id=?1"));
        stmt.bind_all(id);
        if (!TRY(stmt.step()))
            return db_failure("Folder not found");
        // is_system_folder looks at the id as well as the kind, so both must be filled in before
        // it is called. The name and times stay at their defaults and are not used.
        folder.id = std::string(id);
        folder.system_kind = stmt.opt_text(0);
        folder.revision = stmt.int64(1);
    }
    if (is_system_folder(folder))
        return db_failure("System folder cannot be deleted");
    {
        // Only live events hold a folder back; an event that is itself deleted does not count.
        auto stmt = TRY(
            conn.prepare("SELECT COUNT(*) FROM events WHERE folder_id=?1 AND deleted_at IS NULL"));
        stmt.bind_all(id);
        if (TRY(stmt.step()) && stmt.int64(0) > 0)
            return db_failure("Folder is used by calendar events");
    }
    // One time serves the notes and the folder, so the whole deletion carries a single stamp.
    int64_t now = now_unix_millis();
    // Here next_revision is an SQL function, which the connection must have registered. Notes in
    // the trash keep their folder_id.
    TRY_VOID(
        conn.run("UPDATE notes SET folder_id=NULL, revision=next_revision(revision), updated_at=?1 "
                 "WHERE folder_id=?2 AND deleted_at IS NULL",
                 now, id));
    TRY_VOID(conn.run("UPDATE folders SET deleted_at=?1, revision=?2, updated_at=?1 WHERE id=?3",
                      now, next_revision(folder.revision), id));
    // Until this commit neither the detached notes nor the deleted folder is final; they take
    // effect together.
    return tx.commit();
}

}  // namespace kesa::store
