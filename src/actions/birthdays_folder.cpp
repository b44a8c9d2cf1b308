/*
 * Makes sure the birthdays folder exists and is live, and reports what it had to change. The
 * appended change carries the revision the row was left with, which undo later compares with the
 * row before touching it.
 */
#include "actions/birthdays_folder.hpp"

#include "store/revision.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

namespace kesa::actions {

store::DbResult<std::string> ensure_birthdays_folder(store::Connection& conn, int64_t now,
                                                     std::vector<ReceiptChange>& changes) {
    const std::string& id = birthdays_folder_id();
    auto stmt = TRY(conn.prepare(
        "SELECT id,name,system_kind,revision,updated_at,deleted_at FROM folders WHERE id=?1"));
    stmt.bind_all(id);
    if (!TRY(stmt.step())) {
        TRY_VOID(
            conn.run("INSERT INTO folders(id,name,system_kind,revision,updated_at,deleted_at) "
                     "VALUES(?1,'Дни рождения','BIRTHDAYS',1,?2,NULL)",
                     id, now));
        changes.push_back({"folder", id, std::nullopt, 1});
        return id;
    }
    // A live folder is left alone: no write, no new revision and no entry in changes.
    if (stmt.is_null(5))
        return id;
    FolderBeforeRecord before{stmt.text(0),  stmt.text(1),  stmt.opt_text(2),
                              stmt.int64(3), stmt.int64(4), stmt.opt_int64(5)};
    // Computed here rather than inside the SQL because the same number must go into the row and
    // into the change as afterRevision.
    int64_t next = store::next_revision(before.revision);
    TRY_VOID(conn.run(
        "UPDATE folders SET deleted_at=NULL, system_kind='BIRTHDAYS', revision=?1, updated_at=?2 "
        "WHERE id=?3",
        next, now, id));
    changes.push_back({"folder", id, folder_before_record_to_json(before), next});
    return id;
}

}  // namespace kesa::actions
