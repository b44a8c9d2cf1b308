// Notes: one row of notes with its note_text row; the single-note operations and the batch
// actions behind the commands create_note, get_note, save_note, set_note_deleted and
// batch_notes, and the Note record the page receives.
//
// Every change is one transaction that raises the note's revision, sets updated_at and rewrites
// its search row before committing. Saving, trashing, restoring and batch actions touch only
// notes of kind "NOTE"; read_note_detail returns notes of any kind and state. Each operation
// takes the Database lock itself; the caller wakes the sync engine after a success.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/attachments.hpp"
#include "store/database.hpp"
#include "store/note_document.hpp"
#include "util/json.hpp"

namespace kesa::store {

inline constexpr size_t kMaxNoteTitleChars = 240;

struct Note {
    std::string id;
    std::string title;
    std::optional<std::string> folder_id;
    std::optional<std::string> source_note_id;
    std::optional<std::string> linked_date;
    bool pinned = false;
    int64_t duration_ms = 0;
    int64_t revision = 1;
    int64_t updated_at = 0;
    std::optional<int64_t> deleted_at;
    std::string kind = "NOTE";
    std::string body;
    std::string original_transcript;
    std::optional<std::string> edited_transcript;
    std::string waveform = "[]";  // a JSON array as text, written as a string
    NoteDocument document;
    std::vector<AudioAttachment> attachments;  // live ones, ascending id

    bool operator==(const Note&) const = default;
};

// A note with its text columns (defaults for a missing note_text row), document_json last:
// append a WHERE clause or nothing.
inline constexpr std::string_view kNoteRowQuery =
    "SELECT n.id,n.title,n.folder_id,n.source_note_id,n.linked_date,n.pinned,n.duration_ms,"
    "n.revision,n.updated_at,n.deleted_at,n.kind,COALESCE(t.body,''),"
    "COALESCE(t.original_transcript,''),t.edited_transcript,COALESCE(t.waveform,'[]'),"
    "t.document_json FROM notes n LEFT JOIN note_text t ON t.note_id=n.id";
// Columns 0 to 14 of kNoteRowQuery; the document and attachments are left empty.
Note map_note_columns(const Statement& row);

// The Note JSON object, keys in declared order.
Json note_to_json(const Note& note);

// create_note: a new empty note (one empty paragraph block), title cut to 240 characters.
DbResult<Note> insert_new_note(Database& db, std::string_view title,
                               const std::optional<std::string>& folder_id);

// get_note: the note with its document (or fallback) and live attachments; nullopt when no
// note has the id.
DbResult<std::optional<Note>> read_note_detail(Database& db, std::string_view id);

// What the editor's save was built on. Each part is optional: a part left out is no base for
// that field, and the save's value wins as without a base.
struct SaveBase {
    std::optional<NoteDocument> document = std::nullopt;
    std::optional<std::string> title = std::nullopt;
    // A held nullopt: the base had no folder.
    std::optional<std::optional<std::string>> folder_id = std::nullopt;
    std::optional<bool> pinned = std::nullopt;
};

// save_note. Fails with "Invalid note blocks" (0 or more than 1000 blocks in the document; the
// base may hold any number), "Note body exceeds limit" (joined body over 50000 characters), "Note
// not found" (no note of kind "NOTE").
//
// Without a base the save replaces the note's fields and document. With one, the save is merged
// onto what is stored, field by field, as edits of that base (a pulled edit may have come in while
// the save was on its way): title, folder and pinned with merge_saved_field, the document with
// merge_save_onto_stored when the stored document has moved on from the base. A field changed on
// both sides keeps the save's value, and the stored note (its title, folder and whole document)
// goes to a conflict copy; so does a stored document that cannot be merged within the limits. The
// answer holds the merged note as this save stored it, read inside its transaction; made_copy,
// when given, is set when a conflict copy was made.
DbResult<Note> write_note(Database& db, std::string_view id, std::string_view title,
                          const std::optional<std::string>& folder_id, bool pinned,
                          const NoteDocument& document, const SaveBase& base = {},
                          bool* made_copy = nullptr);

// set_note_deleted: true moves the note to the trash, false restores it (detaching it from a
// folder that is gone). An id with no note changes nothing and is no error.
DbResult<void> set_note_deleted(Database& db, std::string_view id, bool deleted);

// batch_notes: "PIN", "UNPIN", "MOVE" (to folder_id), "TRASH"/"DELETE", "RESTORE" over the ids
// in order; answers the number of changed rows. Any other action fails with "Unsupported batch
// action" and changes nothing; an empty id list answers 0 whatever the action.
DbResult<int64_t> apply_batch_note_action(Database& db, const std::vector<std::string>& ids,
                                          std::string_view action,
                                          const std::optional<std::string>& folder_id);

}  // namespace kesa::store
