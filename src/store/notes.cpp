/*
 * Creates, reads, saves, trashes and restores single notes, and applies one action to a batch of
 * them. A note is spread over a notes row, a note_text row and its audio attachments, and the
 * functions that change notes do so in one transaction under the Database lock. A save merges with
 * what was stored since the editor loaded the note, through the functions of note_merge, and puts
 * the losing side into a conflict copy. Changes to an existing note raise its revision and, where
 * its content or state changed, rebuild its search row before the commit.
 */
#include "store/notes.hpp"

#include "store/json_fields.hpp"
#include "store/note_merge.hpp"
#include "store/revision.hpp"
#include "store/search.hpp"
#include "store/settings.hpp"
#include "util/error.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace kesa::store {

namespace {

// Cuts by Unicode scalars, not bytes, so a multi-byte character is never split. A save's title and
// its base title both go through here, which keeps them comparable.
std::string cut_title(std::string_view title) {
    return std::string(unicode::truncate_scalars(title, kMaxNoteTitleChars));
}

// Clears the folder of a note whose folder is deleted or gone. Gives whether it changed the row.
DbResult<bool> detach_from_missing_folder(Connection& conn, std::string_view id) {
    // Leaves revision and updated_at as they are, so a caller that gets true must see that the
    // revision rises, by its own UPDATE or by raise_revision.
    TRY_VOID(
        conn.run("UPDATE notes SET folder_id=NULL WHERE id=?1 AND folder_id IS NOT NULL "
                 "AND NOT EXISTS(SELECT 1 FROM folders f WHERE f.id=notes.folder_id AND "
                 "f.deleted_at IS NULL)",
                 id));
    // Counts the rows of the UPDATE just run, so no other statement may come between the two.
    return conn.changes() > 0;
}

// A detached note must still carry a new revision, or sync never sends the change.
DbResult<void> raise_revision(Connection& conn, std::string_view id, int64_t now) {
    return conn.run("UPDATE notes SET revision=next_revision(revision), updated_at=?1 WHERE id=?2",
                    now, id);
}

// What a save reads of the note it writes over.
struct StoredForSave {
    int64_t revision = 0;
    std::string title;
    std::optional<std::string> folder_id;
    bool pinned = false;
    std::string body;
    std::optional<std::string> document_json;
};

DbResult<std::optional<StoredForSave>> read_stored_for_save(Connection& conn, std::string_view id) {
    // The LEFT JOIN keeps a note without a note_text row readable: its body comes back empty and
    // its document_json as nullopt. A row of another kind counts as not found.
    auto stmt = TRY(conn.prepare(
        "SELECT n.revision,n.title,n.folder_id,n.pinned,COALESCE(t.body,''),t.document_json "
        "FROM notes n LEFT JOIN note_text t ON t.note_id=n.id WHERE n.id=?1 AND n.kind='NOTE'"));
    stmt.bind_all(id);
    if (!TRY(stmt.step()))
        return std::optional<StoredForSave>{};
    return std::optional<StoredForSave>{StoredForSave{stmt.int64(0), stmt.text(1), stmt.opt_text(2),
                                                      stmt.int64(3) != 0, stmt.text(4),
                                                      stmt.opt_text(5)}};
}

// The statement for an action, empty for an unknown one. MOVE binds folder, time, id; the others
// bind time, id. The deleted_at conditions make an action that does not fit the note's state match
// no row: trashing a trashed note or restoring a live one changes nothing and leaves its revision
// alone.
std::string_view batch_statement(std::string_view action) {
    if (action == "PIN")
        return "UPDATE notes SET pinned=1, revision=next_revision(revision), updated_at=?1 "
               "WHERE id=?2 AND kind='NOTE' AND deleted_at IS NULL";
    if (action == "UNPIN")
        return "UPDATE notes SET pinned=0, revision=next_revision(revision), updated_at=?1 "
               "WHERE id=?2 AND kind='NOTE' AND deleted_at IS NULL";
    if (action == "MOVE")
        return "UPDATE notes SET folder_id=?1, revision=next_revision(revision), updated_at=?2 "
               "WHERE id=?3 AND kind='NOTE' AND deleted_at IS NULL";
    // Both names set deleted_at; neither removes the row.
    if (action == "TRASH" || action == "DELETE")
        return "UPDATE notes SET deleted_at=?1, revision=next_revision(revision), updated_at=?1 "
               "WHERE id=?2 AND kind='NOTE' AND deleted_at IS NULL";
    if (action == "RESTORE")
        return "UPDATE notes SET deleted_at=NULL, revision=next_revision(revision), updated_at=?1 "
               "WHERE id=?2 AND kind='NOTE' AND deleted_at IS NOT NULL";
    return {};
}

}  // namespace

// Reads by position, so the order must match the select list of kNoteRowQuery. The document and
// the attachments are not filled here: read_note_detail_held adds them, taking the document from
// column 15.
Note map_note_columns(const Statement& row) {
    Note n;
    n.id = row.text(0);
    n.title = row.text(1);
    n.folder_id = row.opt_text(2);
    n.source_note_id = row.opt_text(3);
    n.linked_date = row.opt_text(4);
    n.pinned = row.int64(5) != 0;
    n.duration_ms = row.int64(6);
    n.revision = row.int64(7);
    n.updated_at = row.int64(8);
    n.deleted_at = row.opt_int64(9);
    n.kind = row.text(10);
    n.body = row.text(11);
    n.original_transcript = row.text(12);
    n.edited_transcript = row.opt_text(13);
    n.waveform = row.text(14);
    return n;
}

Json note_to_json(const Note& n) {
    Json j = Json::object();
    j["id"] = json_text(n.id);
    j["title"] = json_text(n.title);
    j["folderId"] = json_opt_text(n.folder_id);
    j["sourceNoteId"] = json_opt_text(n.source_note_id);
    j["linkedDate"] = json_opt_text(n.linked_date);
    j["pinned"] = n.pinned;
    j["durationMs"] = n.duration_ms;
    j["revision"] = n.revision;
    j["updatedAt"] = n.updated_at;
    j["deletedAt"] = json_opt_int(n.deleted_at);
    j["kind"] = json_text(n.kind);
    j["body"] = json_text(n.body);
    j["originalTranscript"] = json_text(n.original_transcript);
    j["editedTranscript"] = json_opt_text(n.edited_transcript);
    j["waveform"] = json_text(n.waveform);
    j["document"] = note_document_to_json(n.document);
    Json attachments = Json::array();
    for (const auto& a : n.attachments) attachments.push_back(audio_attachment_to_json(a));
    j["attachments"] = std::move(attachments);
    return j;
}

namespace {

// read_note_detail with the lock held.
DbResult<std::optional<Note>> read_note_detail_held(Connection& conn,
                                                    const std::filesystem::path& files_dir,
                                                    std::string_view id) {
    Note n;
    {
        auto stmt = TRY(conn.prepare(std::string(kNoteRowQuery) + " WHERE n.id=?1"));
        stmt.bind_all(id);
        if (!TRY(stmt.step()))
            return std::optional<Note>{};
        // This assignment replaces the whole Note, so the document has to be set after it.
        n = map_note_columns(stmt);
        n.document = note_document_or_fallback(n.id, n.body, stmt.opt_text(15));
    }
    // Trashed attachments are left out, and the order by id keeps the list the same from read to
    // read. The column order is the one map_note_attachment_row is given to read.
    auto stmt = TRY(conn.prepare(
        "SELECT id,note_id,audio_path,after_block_id,duration_ms,waveform,state,revision,"
        "updated_at,deleted_at,transcript,audio_sha256 "
        "FROM audio_attachments WHERE note_id=?1 AND deleted_at IS NULL ORDER BY id"));
    stmt.bind_all(id);
    while (TRY(stmt.step())) n.attachments.push_back(map_note_attachment_row(stmt, files_dir));
    return std::optional<Note>(std::move(n));
}

}  // namespace

DbResult<std::optional<Note>> read_note_detail(Database& db, std::string_view id) {
    auto guard = db.lock();
    return read_note_detail_held(guard.conn(), db.files_dir(), id);
}

DbResult<Note> insert_new_note(Database& db, std::string_view title,
                               const std::optional<std::string>& folder_id) {
    std::string id = new_uuid_v7();
    int64_t now = now_unix_millis();
    std::string cut = cut_title(title);
    NoteDocument document;
    // A new note starts with one empty block that already has an id; its body is the empty string
    // to match.
    document.blocks.emplace_back();
    document.blocks.back().id = new_uuid_v7();
    std::string document_json = serialize_note_document(document);
    {
        auto guard = db.lock();
        auto& conn = guard.conn();
        auto tx = TRY(Transaction::begin(conn));
        TRY_VOID(conn.run(
            "INSERT INTO notes(id,title,folder_id,pinned,duration_ms,revision,updated_at,kind) "
            "VALUES(?1,?2,?3,0,0,1,?4,'NOTE')",
            id, cut, folder_id, now));
        TRY_VOID(conn.run(
            "INSERT INTO note_text(note_id,body,original_transcript,waveform,document_json) "
            "VALUES(?1,'','','[]',?2)",
            id, document_json));
        TRY_VOID(refresh_note_search(conn, id));
        TRY_VOID(tx.commit());
    }
    // The guard's scope has ended by now, since read_note_detail takes the lock itself.
    auto note = TRY(read_note_detail(db, id));
    if (!note)
        return db_failure("Created note missing");
    return std::move(*note);
}

// Each field with a base is merged three ways; a field without one is simply overwritten by the
// save. With base title "A" and stored title "B", a save of "A" keeps "B" without conflict, while
// a save of "C" stores "C" and sends "B" to a conflict copy.
DbResult<Note> write_note(Database& db, std::string_view id, std::string_view title,
                          const std::optional<std::string>& folder_id, bool pinned,
                          const NoteDocument& document, const SaveBase& base, bool* made_copy) {
    // The base is only what the merge reads the save against: the editor lays it together from
    // the versions it has seen, so it may hold more blocks than a note can. Only the note that is
    // stored is held to the limits.
    if (!within_block_limits(document))
        return db_failure("Invalid note blocks");
    std::string body = join_block_texts(document.blocks);
    if (!within_body_limit(body))
        return db_failure("Note body exceeds limit");
    std::string document_json = serialize_note_document(document);
    const std::string base_json =
        base.document ? serialize_note_document(*base.document) : std::string();
    std::string cut = cut_title(title);
    int64_t now = now_unix_millis();
    {
        auto guard = db.lock();
        auto& conn = guard.conn();
        auto tx = TRY(Transaction::begin(conn));
        auto stored = TRY(read_stored_for_save(conn, id));
        if (!stored)
            return db_failure("Note not found");
        bool conflict = false;
        // The base is cut like the save's title. Otherwise an overlong title the user never
        // touched would differ from its own base and count as an edit.
        if (base.title)
            cut = merge_saved_field(cut_title(*base.title), cut, stored->title, conflict);
        std::optional<std::string> folder = folder_id;
        // Two levels of optional: the outer one tells whether the base knows the folder at all,
        // the inner one is empty for a note in no folder.
        if (base.folder_id)
            folder = merge_saved_field(*base.folder_id, folder_id, stored->folder_id, conflict);
        if (base.pinned)
            pinned = merge_saved_field(*base.pinned, pinned, stored->pinned, conflict);
        // A stored document the save was not built on changed after the editor took it.
        const bool document_moved = base.document && stored->document_json != base_json;
        // Filled only when needed: for the document merge, or for the copy, which carries the
        // whole stored document even when just the title, folder or pin conflicts.
        NoteDocument current;
        if (document_moved || conflict)
            current = note_document_or_fallback(id, stored->body, stored->document_json);
        // The JSON texts can differ while the documents are equal; then there is nothing to merge
        // and the save's document is stored as it came.
        if (document_moved && current != *base.document) {
            MergedDocument merged = merge_save_onto_stored(*base.document, document, current);
            // The merge can end with no blocks. From base A, B, a save that removed A and a stored
            // side that removed B each drop what the other left unchanged, so an empty block is
            // put in.
            keep_one_block(merged.document);
            body = join_block_texts(merged.document.blocks);
            document_json = serialize_note_document(merged.document);
            conflict = conflict || merged.conflict;
        }
        if (conflict) {
            // Settings that fail to load do not fail the save; the empty language then gives the
            // non-English suffix.
            auto settings = load_local_settings(conn);
            // Takes the title, folder and document as read before the UPDATE below, in the same
            // transaction, so the overwritten values and their copy are committed together.
            TRY_VOID(insert_conflict_copy(conn, stored->folder_id, stored->title,
                                          conflict_suffix(settings ? settings->ui_language : ""),
                                          current, now));
            // Never set to false here, so the caller initialises it, and it is set before the
            // commit, so it counts only when the save succeeds.
            if (made_copy != nullptr)
                *made_copy = true;
        }
        // deleted_at is not touched: saving a trashed note leaves it in the trash.
        TRY_VOID(conn.run(
            "UPDATE notes SET title=?1, folder_id=?2, pinned=?3, revision=?4, updated_at=?5 "
            "WHERE id=?6",
            cut, folder, pinned, next_revision(stored->revision), now, id));
        // Adds the note_text row if there is none. On an existing row only body and document_json
        // change, so transcripts and waveform survive the save.
        TRY_VOID(
            conn.run("INSERT INTO note_text(note_id,body,document_json) VALUES(?1,?2,?3) "
                     "ON CONFLICT(note_id) DO UPDATE SET body=excluded.body, "
                     "document_json=excluded.document_json",
                     id, body, document_json));
        TRY_VOID(refresh_note_search(conn, id));
        // The answer is read before the commit: the editor takes it as the version this save
        // stored, so a pull that commits right after must not show in it.
        auto note = TRY(read_note_detail_held(conn, db.files_dir(), id));
        if (!note)
            return db_failure("Note missing after save");
        TRY_VOID(tx.commit());
        return std::move(*note);
    }
}

DbResult<void> set_note_deleted(Database& db, std::string_view id, bool deleted) {
    auto guard = db.lock();
    auto& conn = guard.conn();
    auto tx = TRY(Transaction::begin(conn));
    int64_t now = now_unix_millis();
    bool detached = false;
    // A restored note must not come back into a folder that is deleted or gone, so it loses that
    // folder first.
    if (!deleted)
        detached = TRY(detach_from_missing_folder(conn, id));
    TRY_VOID(
        conn.run("UPDATE notes SET deleted_at=?1, revision=next_revision(revision), updated_at=?2 "
                 "WHERE id=?3 AND kind='NOTE'",
                 deleted ? std::optional<int64_t>(now) : std::nullopt, now, id));
    // changes() still refers to the UPDATE above. It is 0 when the row is not of kind NOTE, which
    // the detach does not check; otherwise that UPDATE has already raised the revision.
    if (detached && conn.changes() == 0)
        TRY_VOID(raise_revision(conn, id, now));
    TRY_VOID(refresh_note_search(conn, id));
    return tx.commit();
}

DbResult<int64_t> apply_batch_note_action(Database& db, const std::vector<std::string>& ids,
                                          std::string_view action,
                                          const std::optional<std::string>& folder_id) {
    // Comes before the action is checked, so an empty list gives 0 even for an unknown action.
    if (ids.empty())
        return 0;
    std::string_view sql = batch_statement(action);
    auto guard = db.lock();
    auto& conn = guard.conn();
    auto tx = TRY(Transaction::begin(conn));
    if (sql.empty())
        return db_failure("Unsupported batch action");
    int64_t now = now_unix_millis();
    int64_t count = 0;
    bool restore = action == "RESTORE";
    auto stmt = TRY(conn.prepare(sql));
    for (const auto& id : ids) {
        bool detached = false;
        if (restore)
            detached = TRY(detach_from_missing_folder(conn, id));
        // The one prepared statement serves all ids, and SQLite refuses new bindings on a
        // statement that has been stepped and not reset.
        stmt.reset();
        if (action == "MOVE")
            stmt.bind_all(folder_id, now, id);
        else
            stmt.bind_all(now, id);
        TRY_VOID(stmt.run());
        // Read before another statement on conn can replace the count.
        int64_t changed = conn.changes();
        if (changed > 0) {
            TRY_VOID(refresh_note_search(conn, id));
            // Counts updates, not distinct notes: the same live id given twice adds 1 for TRASH,
            // as the second pass matches nothing, but 2 for PIN.
            count += changed;
        } else if (detached) {
            // Reached by a RESTORE of a note that is already live but whose folder is gone: the
            // restore matched no row, yet the detach changed one. It is not counted.
            TRY_VOID(raise_revision(conn, id, now));
        }
    }
    // A failure on one id returns before this point, so the batch is committed whole or not at
    // all.
    TRY_VOID(tx.commit());
    return count;
}

}  // namespace kesa::store
