/*
 * Turns a list of JSON actions into row changes and a receipt of what changed. apply_proposal
 * opens the transaction, run_application checks the command and walks the actions in order, and
 * apply_action picks the handler by type. The handlers share one ApplyState: it collects the
 * changes and touched ids for the receipt, and maps action ids to row ids so that a later action
 * can name a folder made by an earlier one. A failure at any step travels up as a Stop, and the
 * commit comes last, after the receipt is stored.
 */
#include "actions/apply_proposal.hpp"

#include <limits>

#include "actions/action_json.hpp"
#include "actions/apply_state.hpp"
#include "actions/birthdays_folder.hpp"
#include "calendar/series_edits.hpp"
#include "store/note_document.hpp"
#include "store/revision.hpp"
#include "store/search.hpp"
#include "util/error.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace kesa::actions {

using namespace detail;

namespace {

// Counted in Unicode scalars. A longer title is cut to this length, not rejected.
constexpr size_t kMaxNoteTitle = 240;
// Also in scalars, but a longer folder name is rejected, not cut.
constexpr size_t kMaxFolderName = 120;

// The kind travels beside the record so that callers can tell ordinary notes ("NOTE") from a
// command's hidden note; the record alone goes into the receipt.
struct ActionNote {
    NoteBeforeRecord record;
    std::string kind;
};

// Finds deleted and hidden notes too, so each caller must check deletedAt and kind itself. The
// left join keeps a note that has no note_text row: its body then reads as empty and its document
// as none.
store::DbResult<std::optional<ActionNote>> load_action_note(store::Connection& conn,
                                                            std::string_view id) {
    auto stmt = TRY(conn.prepare(
        "SELECT n.id,n.title,COALESCE(t.body,''),n.folder_id,n.source_note_id,n.revision,"
        "n.updated_at,n.deleted_at,t.document_json,n.kind\n"
        "         FROM notes n LEFT JOIN note_text t ON t.note_id=n.id WHERE n.id=?1"));
    stmt.bind_all(id);
    if (!TRY(stmt.step()))
        return std::nullopt;
    // The values are positional: columns 0 to 8 fill the record in its field order and column 9 is
    // the kind. A change to the select list must be mirrored here.
    return ActionNote{{stmt.text(0), stmt.text(1), stmt.text(2), stmt.opt_text(3), stmt.opt_text(4),
                       stmt.int64(5), stmt.int64(6), stmt.opt_int64(7), stmt.opt_text(8)},
                      stmt.text(9)};
}

// Cuts by scalars and not by bytes, so a Cyrillic letter of two bytes in UTF-8 is never split.
std::string first_chars(std::string_view text, size_t n) {
    return std::string(unicode::truncate_scalars(text, n));
}

// The document, body and document text of new note content, within the store's limits.
struct NoteContent {
    std::string body;
    std::string documentJson;
};

// Takes ownership of the blocks and derives both stored forms from them. Counts equal to a limit
// pass; only larger ones are rejected.
std::expected<NoteContent, Stop> note_content(std::vector<store::TextBlock> blocks) {
    if (blocks.size() > store::kMaxNoteBlocks)
        return reject("Note exceeds 1000 blocks limit");
    store::NoteDocument document{1, std::move(blocks)};
    // The plain body is derived from the same blocks that are serialized, which keeps the two
    // columns in step. The limit below therefore applies to the joined text, not to each block.
    std::string body = store::join_block_texts(document.blocks);
    if (unicode::count_scalars(body) > store::kMaxNoteBodyChars)
        return reject("Note body exceeds 50000 characters limit");
    return NoteContent{std::move(body), store::serialize_note_document(document)};
}

Step create_note(ApplyState& s, const Json& action) {
    std::string title =
        first_chars(trimmed(text_member(action, "title").value_or("")), kMaxNoteTitle);
    NoteContent content = TRY(note_content(store::blocks_from_payload(action)));
    std::string id = new_uuid_v7();
    // A folder that cannot be resolved comes back as none, and the note is then created without a
    // folder.
    auto folder = resolve_folder_ref(s.conn, action, s.references);
    // The birthdays folder takes only birthday events, so a note naming it is rejected before
    // anything is inserted.
    if (folder == s.birthdaysFolder)
        return reject("Invalid note folder");
    TRY_VOID(s.conn.run(
        "INSERT INTO notes(id,title,folder_id,source_note_id,pinned,duration_ms,revision,"
        "updated_at,kind)\n"
        "         VALUES(?1,?2,?3,?4,0,0,1,?5,'NOTE')",
        id, title, folder, s.sourceNote, s.now));
    TRY_VOID(s.conn.run(
        "INSERT INTO note_text(note_id,body,original_transcript,waveform,document_json)\n"
        "         VALUES(?1,?2,'','[]',?3)",
        id, content.body, content.documentJson));
    // The refresh gets only the connection and the id, so it has to run after both inserts to see
    // the new title and body.
    TRY_VOID(store::refresh_note_search(s.conn, id));
    s.remember(action, id);
    // No earlier state marks the note as new; the 1 matches the revision in the insert above.
    s.changes.push_back({"note", id, std::nullopt, 1});
    s.noteIds.push_back(id);
    return {};
}

// Records the change of an existing note and its id.
void note_changed(ApplyState& s, const NoteBeforeRecord& note, int64_t revision) {
    // The record must be the one read before the update: the receipt pairs the old state with the
    // new revision.
    s.changes.push_back({"note", note.id, note_before_record_to_json(note), revision});
    s.noteIds.push_back(note.id);
}

// Keeps the stored blocks in front and adds the payload's blocks after them. The limits apply to
// the total: with the 1000 blocks named in the message, 998 stored and 3 new make 1001 and are
// rejected.
Step append_note(ApplyState& s, const Json& action) {
    NoteBeforeRecord note = TRY(note_target(s, action));
    store::NoteDocument document =
        store::note_document_or_fallback(note.id, note.body, note.documentJson);
    for (auto& block : store::blocks_from_payload(action))
        document.blocks.push_back(std::move(block));
    NoteContent content = TRY(note_content(std::move(document.blocks)));
    int64_t revision = store::next_revision(note.revision);
    TRY_VOID(s.conn.run("UPDATE notes SET revision=?1,updated_at=?2 WHERE id=?3", revision, s.now,
                        note.id));
    TRY_VOID(s.conn.run("UPDATE note_text SET body=?1,document_json=?2 WHERE note_id=?3",
                        content.body, content.documentJson, note.id));
    TRY_VOID(store::refresh_note_search(s.conn, note.id));
    note_changed(s, note, revision);
    return {};
}

// Fields the action leaves out keep their stored values, yet both rows are written every time, so
// even an action without new content raises the revision.
Step update_note(ApplyState& s, const Json& action) {
    NoteBeforeRecord note = TRY(note_target(s, action));
    std::string title = trimmed(text_member(action, "title").value_or(""));
    // A missing or blank title means "keep the old one"; an update cannot clear a title.
    if (title.empty())
        title = note.title;
    title = first_chars(title, kMaxNoteTitle);
    std::string body = note.body;
    std::optional<std::string> document = note.documentJson;
    // Either key replaces the whole content. With neither, the old body and document are written
    // back as read, including a document that is none.
    if (has_key(action, "blocks") || has_key(action, "body")) {
        NoteContent content = TRY(note_content(store::blocks_from_payload(action)));
        body = std::move(content.body);
        document = std::move(content.documentJson);
    }
    int64_t revision = store::next_revision(note.revision);
    TRY_VOID(s.conn.run("UPDATE notes SET title=?1,revision=?2,updated_at=?3 WHERE id=?4", title,
                        revision, s.now, note.id));
    TRY_VOID(s.conn.run("UPDATE note_text SET body=?1,document_json=?2 WHERE note_id=?3", body,
                        document, note.id));
    TRY_VOID(store::refresh_note_search(s.conn, note.id));
    note_changed(s, note, revision);
    return {};
}

// A soft delete: the row and its text stay, and deleted_at hides the note from later actions,
// since note_target rejects it. The deletion and update times are the same value.
Step delete_note(ApplyState& s, const Json& action) {
    NoteBeforeRecord note = TRY(note_target(s, action));
    int64_t revision = store::next_revision(note.revision);
    TRY_VOID(s.conn.run("UPDATE notes SET deleted_at=?1,revision=?2,updated_at=?1 WHERE id=?3",
                        s.now, revision, note.id));
    TRY_VOID(store::refresh_note_search(s.conn, note.id));
    note_changed(s, note, revision);
    return {};
}

// Creates a folder or settles on an existing one. In both cases the id is remembered, so later
// actions can refer to the folder without knowing which happened.
Step create_folder(ApplyState& s, const Json& action) {
    bool birthdays = false;
    if (auto kind = text_member(action, "systemKind")) {
        if (*kind != "BIRTHDAYS")
            return reject("Unsupported system folder kind");
        birthdays = true;
    }
    std::string name;
    // The presence of "name" decides: when it is there but holds no text, the name becomes empty
    // and "title" is not tried.
    if (const Json* v = member(action, "name"))
        name = text_of(v).value_or("");
    else
        name = text_member(action, "title").value_or("");
    name = trimmed(name);
    std::string lower = unicode::to_lower(name);
    // The two reserved names lead to the system folder even without systemKind, so no ordinary
    // folder can be created under them: " Birthdays " is trimmed and lowercased to a match. This
    // runs before the name check, so systemKind alone is enough and needs no name.
    if (birthdays || lower == "birthdays" || lower == "дни рождения") {
        s.remember(action, TRY(ensure_birthdays_folder(s.conn, s.now, s.changes)));
        return {};
    }
    if (name.empty() || unicode::count_scalars(name) > kMaxFolderName)
        return reject("Invalid folder name");
    auto stmt = TRY(s.conn.prepare("SELECT id, name FROM folders WHERE deleted_at IS NULL"));
    while (TRY(stmt.step())) {
        // Both sides are trimmed and lowercased, so a request for "work" reuses a live folder
        // called "Work". The reused folder is not modified and adds no change to the receipt.
        if (unicode::to_lower(trimmed(stmt.text_view(1))) == lower) {
            s.remember(action, stmt.text(0));
            return {};
        }
    }
    std::string id = new_uuid_v7();
    TRY_VOID(
        s.conn.run("INSERT INTO folders(id,name,system_kind,revision,updated_at,deleted_at)\n"
                   "         VALUES(?1,?2,NULL,1,?3,NULL)",
                   id, name, s.now));
    s.remember(action, id);
    s.changes.push_back({"folder", id, std::nullopt, 1});
    return {};
}

// The id may belong to an event or a note; events are looked up first. When no live folder is
// resolved, the update clears folder_id.
Step assign_folder(ApplyState& s, const Json& action) {
    std::string id = TRY(event_target_id(action));
    auto folder = resolve_folder_ref(s.conn, action, s.references);
    if (auto event = TRY(load_event_for_action(s.conn, id))) {
        if (event->deletedAt)
            return reject("Target event missing");
        if (auto expected = expected_revision(action); expected && *expected != event->revision)
            return reject("Target event changed elsewhere");
        // An event with edited occurrences is refused here, because this action updates only the
        // one event row.
        if (TRY(calendar::event_has_occurrence_edits(s.conn, id)))
            return reject("Event requires coordinated occurrence editing");
        if (event->kind == "BIRTHDAY") {
            // This also refuses a birthday when no folder was resolved, so a birthday cannot be
            // taken out of its folder.
            if (folder != s.birthdaysFolder)
                return reject("Birthday requires the system folder");
        } else if (folder == s.birthdaysFolder) {
            return reject("Invalid event folder");
        }
        int64_t revision = store::next_revision(event->revision);
        TRY_VOID(
            s.conn.run("UPDATE events SET folder_id=?1, revision=?2, updated_at=?3 WHERE id=?4",
                       folder, revision, s.now, id));
        s.changes.push_back({"event", id, event_before_record_to_json(*event), revision});
        s.eventIds.push_back(id);
        return {};
    }
    auto note = TRY(load_action_note(s.conn, id));
    // A command's hidden note is no note of the user's: it is never a target.
    if (!note || note->kind != "NOTE")
        return reject("Target entity missing");
    if (note->record.deletedAt)
        return reject("Target note missing");
    // Without an expected revision in the action the check is skipped and the move applies to
    // whatever revision is stored.
    if (auto expected = expected_revision(action); expected && *expected != note->record.revision)
        return reject("Target note changed elsewhere");
    if (folder == s.birthdaysFolder)
        return reject("Invalid note folder");
    int64_t revision = store::next_revision(note->record.revision);
    TRY_VOID(s.conn.run("UPDATE notes SET folder_id=?1, revision=?2, updated_at=?3 WHERE id=?4",
                        folder, revision, s.now, id));
    note_changed(s, note->record, revision);
    return {};
}

// An unknown or missing type is rejected and not skipped, which also undoes the actions applied
// before it.
Step apply_action(ApplyState& s, const Json& action) {
    std::string type = text_member(action, "type").value_or("");
    if (type == "create_note")
        return create_note(s, action);
    if (type == "append_note")
        return append_note(s, action);
    if (type == "update_note")
        return update_note(s, action);
    if (type == "delete_note")
        return delete_note(s, action);
    if (type == "create_folder")
        return create_folder(s, action);
    if (type == "assign_folder")
        return assign_folder(s, action);
    if (type == "create_event")
        return create_event(s, action);
    if (type == "update_event")
        return update_event(s, action);
    if (type == "delete_event")
        return delete_event(s, action);
    return reject("Unsupported action: " + type);
}

// Splits a Stop back into the two failure alternatives of ApplyResult.
ApplyResult stopped(Stop stop) {
    if (stop.rejected)
        return Rejected{std::move(stop.text)};
    return store::DbError{std::move(stop.text)};
}

// Everything after the begin; a receipt already stored for the generation is answered as it is
// and the transaction is rolled back unchanged.
std::expected<Receipt, Stop> run_application(const ProposalInput& in, store::Connection& conn,
                                             store::Transaction& tx) {
    {
        auto stmt = TRY(conn.prepare("SELECT cancelled, generation FROM commands WHERE id=?1"));
        stmt.bind_all(in.commandId);
        TRY_VOID(stmt.expect_row());
        // Cancellation and generation are checked before the receipt lookup, so a cancelled
        // command is rejected even when a receipt exists.
        if (stmt.int64(0) != 0)
            return reject("Command was cancelled");
        // If the command is at generation 3, a call for generation 2 stops here and does not get
        // the older receipt.
        if (static_cast<int32_t>(stmt.int64(1)) != in.generation)
            return reject("Stale command generation");
    }
    {
        auto stmt =
            TRY(conn.prepare("SELECT payload FROM receipts WHERE command_id=?1 AND generation=?2"));
        stmt.bind_all(in.commandId, in.generation);
        if (TRY(stmt.step())) {
            if (auto receipt = receipt_from_json(stmt.text_view(0)))
                return std::move(*receipt);
        }
    }
    ApplyState s{in, conn};
    // Read once, so all rows that take s.now in this application carry the same time.
    s.now = now_unix_millis();
    s.birthdaysFolder = birthdays_folder_id();
    // The source note is optional: if the row is absent or the query fails, the notes are created
    // without a source and the application goes on.
    if (!in.noteId.empty()) {
        auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM notes WHERE id=?1)");
        if (stmt) {
            stmt->bind_all(in.noteId);
            auto row = stmt->step();
            if (row && *row && stmt->int64(0) != 0)
                s.sourceNote = in.noteId;
        }
    }
    // Order matters, because references fill as actions run: a create_folder with id "f1" must
    // come before a create_note whose folderRef is "f1". The first failure ends the loop.
    for (const Json& action : in.actions) TRY_VOID(apply_action(s, action));

    // The lists are moved out of the state here, so no action may run after this point.
    Receipt receipt{in.commandId,          in.generation,        std::move(s.changes),
                    std::move(s.eventIds), std::move(s.noteIds), false};
    std::string payload;
    payload.reserve(128);
    serialize_receipt(receipt, payload);
    TRY_VOID(
        conn.run("INSERT OR REPLACE INTO receipts(command_id,generation,payload) VALUES(?1,?2,?3)",
                 in.commandId, in.generation, payload));
    TRY_VOID(
        conn.run("UPDATE commands SET state='completed', error=NULL, updated_at=?1 WHERE id=?2 AND "
                 "generation=?3",
                 s.now, in.commandId, in.generation));
    // The receipt is returned only once the commit has succeeded; a failed commit is reported as a
    // database failure.
    TRY_VOID(tx.commit());
    return receipt;
}

}  // namespace

// An action without an "id" leaves no reference. When two actions use the same "id", the later one
// wins.
void ApplyState::remember(const Json& action, const std::string& id) {
    if (auto key = text_member(action, "id"))
        references[*key] = id;
}

// None means the caller makes no revision check. A present "expectedRevision" settles the answer,
// even if it yields no integer; "targetRevision" is then not consulted.
std::optional<int64_t> detail::expected_revision(const Json& action) {
    if (const Json* v = member(action, "expectedRevision"))
        return int_of(v);
    return int_member(action, "targetRevision");
}

std::expected<NoteBeforeRecord, Stop> detail::note_target(ApplyState& s, const Json& action) {
    auto id = text_member(action, "targetId");
    if (!id)
        return reject("Missing targetId");
    auto note = TRY(load_action_note(s.conn, *id));
    // Absent, hidden and deleted notes get the same answer.
    if (!note || note->kind != "NOTE" || note->record.deletedAt)
        return reject("Target note missing");
    if (auto expected = expected_revision(action); expected && *expected != note->record.revision)
        return reject("Target note changed elsewhere");
    return std::move(note->record);
}

// assign_folder uses this as well, so the id returned may be that of a note.
std::expected<std::string, Stop> detail::event_target_id(const Json& action) {
    const Json* v = member(action, "targetId");
    if (!v)
        v = member(action, "eventId");
    auto id = text_of(v);
    if (!id)
        return reject("Missing targetId");
    return *id;
}

std::expected<EventBeforeRecord, Stop> detail::event_target(ApplyState& s, const Json& action) {
    std::string id = TRY(event_target_id(action));
    auto event = TRY(load_event_for_action(s.conn, id));
    if (!event || event->deletedAt)
        return reject("Target event missing");
    // An action written against revision 4 is rejected once the event stands at 5, so it cannot
    // overwrite the newer state.
    if (auto expected = expected_revision(action); expected && *expected != event->revision)
        return reject("Target event changed elsewhere");
    return std::move(*event);
}

ApplyResult apply_proposal(const ProposalInput& input, store::Connection& conn) {
    auto tx = store::Transaction::begin(conn);
    if (!tx)
        return tx.error();
    // The transaction is owned here and only lent to run_application. Any return before its commit
    // leaves it uncommitted, and it is rolled back when this function ends.
    auto result = run_application(input, conn, *tx);
    if (!result)
        return stopped(std::move(result.error()));
    return std::move(*result);
}

// Drops the kind, so a caller cannot tell from the result whether the note is a hidden one.
store::DbResult<std::optional<NoteBeforeRecord>> load_note_for_action(store::Connection& conn,
                                                                      std::string_view id) {
    auto note = TRY(load_action_note(conn, id));
    if (!note)
        return std::nullopt;
    return std::move(note->record);
}

namespace {

// Fails instead of wrapping around: 2147483648 gives an error naming the value and the column,
// while 2147483647 passes.
store::DbResult<int32_t> i32_column(const store::Statement& row, int col, const char* name) {
    int64_t v = row.int64(col);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return store::db_failure("Integer " + std::to_string(v) + " out of range in column " +
                                 name);
    return static_cast<int32_t>(v);
}

store::DbResult<std::optional<int32_t>> opt_i32_column(const store::Statement& row, int col,
                                                       const char* name) {
    // NULL is answered before the conversion, which keeps an unset reminder distinct from one of 0
    // minutes.
    if (row.is_null(col))
        return std::nullopt;
    return TRY(i32_column(row, col, name));
}

}  // namespace

// Reads by position, so any select passed here must list its columns in the order used by
// load_event_for_action.
store::DbResult<EventBeforeRecord> read_action_event_row(const store::Statement& row) {
    EventBeforeRecord e;
    e.id = row.text(0);
    e.title = row.text(1);
    e.date = row.text(2);
    e.time = row.opt_text(3);
    e.zone = row.opt_text(4);
    e.durationMinutes = TRY(i32_column(row, 5, "duration_minutes"));
    e.rrule = row.opt_text(6);
    e.kind = row.text(7);
    e.personKey = row.opt_text(8);
    e.folderId = row.opt_text(9);
    e.sourceNoteId = row.opt_text(10);
    e.birthYear = TRY(opt_i32_column(row, 11, "birth_year"));
    e.reminderMinutes = TRY(opt_i32_column(row, 12, "reminder_minutes"));
    e.additionalReminderMinutes = calendar::parse_reminder_list(row.text_view(13));
    e.revision = row.int64(14);
    e.updatedAt = row.int64(15);
    e.deletedAt = row.opt_int64(16);
    e.location = row.opt_text(17);
    e.notes = row.opt_text(18);
    e.colorTone = row.opt_text(19);
    return e;
}

store::DbResult<std::optional<EventBeforeRecord>> load_event_for_action(store::Connection& conn,
                                                                        std::string_view id) {
    auto stmt = TRY(conn.prepare(
        "SELECT id,title,date,time,zone,duration_minutes,rrule,kind,person_key,folder_id,"
        "source_note_id,\n"
        "       birth_year,reminder_minutes,additional_reminder_minutes_json,revision,updated_at,"
        "deleted_at,\n"
        "       location,notes,color_tone\n"
        "       FROM events WHERE id=?1"));
    stmt.bind_all(id);
    if (!TRY(stmt.step()))
        return std::nullopt;
    return TRY(read_action_event_row(stmt));
}

std::optional<std::string> resolve_folder_ref(
    store::Connection& conn, const Json& action,
    const std::unordered_map<std::string, std::string>& references) {
    // A "folderId" wins even when blank: the result is then none, and "folderRef" is not tried.
    std::optional<std::string> candidate = text_member(action, "folderId");
    if (!candidate) {
        if (auto ref = text_member(action, "folderRef")) {
            auto it = references.find(*ref);
            // A reference no earlier action has remembered is tried as a folder id itself.
            candidate = it != references.end() ? it->second : *ref;
        }
    }
    // Trimming serves only the blank test; the lookup uses the candidate as given.
    if (!candidate || unicode::trim_white_space(*candidate).empty())
        return std::nullopt;
    auto stmt =
        conn.prepare("SELECT EXISTS(SELECT 1 FROM folders WHERE id=?1 AND deleted_at IS NULL)");
    if (!stmt)
        return std::nullopt;
    stmt->bind_all(*candidate);
    auto row = stmt->step();
    // A failed query also ends as none, since the return type carries no error.
    if (!row || !*row || stmt->int64(0) == 0)
        return std::nullopt;
    return candidate;
}

}  // namespace kesa::actions
