/*
 * Converts a note between its sync payload, a NoteVersion and a row of sync_agreed_notes. A pushed
 * change is read into a NoteVersion and stored with the revision the server gave it; reading asks
 * for that same revision and rebuilds the version from the columns. The folder alone can be filled
 * in later, without touching the revision.
 */
#include "sync/agreed_notes.hpp"

#include "store/note_document.hpp"
#include "sync/pulled_values.hpp"
#include "util/error.hpp"

namespace kesa::sync {

store::NoteVersion note_version_of_payload(std::string_view note_id, const Json& payload,
                                           std::optional<int64_t> deleted_at) {
    store::NoteVersion v;
    // A missing title or body becomes empty text and a missing pinned flag false, but a missing
    // folderId stays unset.
    v.title = pulled_text(payload, "title").value_or("");
    v.folder_id = pulled_text(payload, "folderId");
    v.pinned = pulled_bool(payload, "pinned").value_or(false);
    v.deleted_at = deleted_at;
    v.document = store::note_document_or_fallback(
        note_id, pulled_text(payload, "body").value_or(""), pulled_text(payload, "documentJson"));
    return v;
}

store::DbResult<void> record_agreed_note(store::Connection& conn, std::string_view note_id,
                                         int64_t server_revision,
                                         const store::NoteVersion& version) {
    // The body column is joined from the document's blocks, not copied from the payload, so body
    // and document_json describe the same content.
    return conn.run(
        "INSERT OR REPLACE INTO sync_agreed_notes(note_id,server_revision,title,folder_id,pinned,"
        "deleted_at,body,document_json) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
        note_id, server_revision, version.title, version.folder_id, version.pinned,
        version.deleted_at, store::join_block_texts(version.document.blocks),
        store::serialize_note_document(version.document));
}

store::DbResult<void> record_pushed_note(store::Connection& conn, const PendingChange& change,
                                         int64_t server_revision) {
    const Json* payload = find_member(change.item, "payload");
    // A change without a payload has no note fields to record; the stored version stays and the
    // call succeeds.
    if (payload == nullptr)
        return {};
    return record_agreed_note(
        conn, change.entity_id, server_revision,
        note_version_of_payload(change.entity_id, *payload, pulled_int(change.item, "deletedAt")));
}

store::DbResult<std::optional<store::NoteVersion>> read_agreed_note(store::Connection& conn,
                                                                    std::string_view note_id,
                                                                    int64_t server_revision) {
    // The revision is part of the match: a row kept at revision 7 is not found when 9 is asked
    // for, and the result is the same as for no row.
    auto stmt = TRY(conn.prepare(
        "SELECT title,folder_id,pinned,deleted_at,body,document_json FROM sync_agreed_notes "
        "WHERE note_id=?1 AND server_revision=?2"));
    stmt.bind_all(note_id, server_revision);
    if (!TRY(stmt.step()))
        return std::optional<store::NoteVersion>{};
    store::NoteVersion v;
    v.title = stmt.text(0);
    v.folder_id = stmt.opt_text(1);
    v.pinned = stmt.int64(2) != 0;
    v.deleted_at = stmt.opt_int64(3);
    v.document = store::note_document_or_fallback(note_id, stmt.text(4), stmt.opt_text(5));
    return std::optional<store::NoteVersion>{std::move(v)};
}

store::DbResult<void> link_agreed_folder(store::Connection& conn, std::string_view note_id,
                                         std::string_view folder_id) {
    // The NULL test protects a folder already agreed on.
    return conn.run(
        "UPDATE sync_agreed_notes SET folder_id=?1 WHERE note_id=?2 AND folder_id IS NULL",
        folder_id, note_id);
}

}  // namespace kesa::sync
