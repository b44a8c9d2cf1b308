// The merges of a note edited in two places, and the conflict copy that keeps the losing side.
//
// merge_save_onto_stored merges an editor's save that was built on an older document than the
// stored one. With that base known, each field of each block is merged by itself: what the save
// left as in the base takes the stored value, and only a field both sides changed to different
// values conflicts.
//
// merge_note_versions is the merge between devices: the pulled version and the local one, both
// edits of the version the two last agreed on, merged the same way field by field (the winner
// in the save's place), the order of the blocks included. Without an agreed version every field
// that differs counts as changed on both sides: the winner's value stays and the conflict copy
// keeps the loser's whole version.
//
// Neither merge leaves a note the save would refuse: where the merged document would exceed 1000
// blocks or 50000 characters, the winner's document is kept whole and the conflict flag is
// raised, so the loser's whole document goes to the copy.
//
// The merges and titles are pure and thread-safe; insert_conflict_copy runs inside the caller's
// transaction with the Database lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/database.hpp"
#include "store/note_document.hpp"

namespace kesa::store {

struct MergedDocument {
    NoteDocument document;  // within the save's limits when both sides were
    bool conflict = false;
};

// One field of a save merged against its base: a field the save left as in the base keeps the
// stored value; otherwise the save's value wins, a conflict when the stored side had changed it
// to something else.
template <class T>
T merge_saved_field(const T& base, const T& saved, const T& stored, bool& conflict) {
    if (saved == base)
        return stored;
    if (stored != base && stored != saved)
        conflict = true;
    return saved;
}

// The saved document merged onto the stored one, both taken as edits of `base`. A block in both
// is merged field by field (text, checklist, checked, bold, italic, style) with
// merge_saved_field. A block the save left as in the base but the stored side removed goes; one
// the save changed stays. The stored side's additions and the blocks the save removed that the
// stored side changed meanwhile come back, unless blank. A block the save added under an id the
// stored side also added conflicts when the two differ. The order of the blocks is merged like a
// field: the save's, unless only the stored side moved blocks; two different moves keep the
// save's and conflict. A block one side holds alone stands after the block it followed there
// (at the front when none), or at the end when it followed the last. When the result is beyond
// the limits, the save's document is kept whole and the flag is raised.
MergedDocument merge_save_onto_stored(const NoteDocument& base, const NoteDocument& saved,
                                      const NoteDocument& stored);

// A note's own fields as the merge between devices compares them.
struct NoteVersion {
    std::string title;
    std::optional<std::string> folder_id;
    bool pinned = false;
    std::optional<int64_t> deleted_at;
    NoteDocument document;

    bool operator==(const NoteVersion&) const = default;
};

struct MergedNote {
    NoteVersion note;
    bool conflict = false;
};

// winner and loser merged as edits of `agreed` (null: none is known): title, folder, pinned and
// whether the note is deleted with merge_saved_field (a deleted note keeps the winner's deletion
// time, else the loser's), the document with merge_save_onto_stored. The result has a block.
MergedNote merge_note_versions(const NoteVersion* agreed, const NoteVersion& winner,
                               const NoteVersion& loser);

// A document left without blocks (each side removed the ones the other kept) gets one empty
// paragraph with a new id.
void keep_one_block(NoteDocument& document);

// "(conflict)" for the English interface, "(конфликт)" otherwise.
std::string_view conflict_suffix(std::string_view ui_language);

// The losing title, a space and the suffix, trimmed of white space, cut to 240 characters.
std::string conflict_copy_title(std::string_view losing_title, std::string_view suffix);

// A new note (fresh id, revision 1, not pinned) holding the losing document, in folder_id, with
// its search row; no sync_state row, so it is pushed as a new note.
DbResult<void> insert_conflict_copy(Connection& conn, const std::optional<std::string>& folder_id,
                                    std::string_view losing_title, std::string_view suffix,
                                    const NoteDocument& losing, int64_t now);

// The same for a losing version kept whole: its title with the suffix, its folder, its pin and
// its document; live, whatever the version's deletion.
DbResult<void> insert_conflict_copy(Connection& conn, const NoteVersion& losing,
                                    std::string_view suffix, int64_t now);

}  // namespace kesa::store
