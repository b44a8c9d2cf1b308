// The block merge of a note edited in two places, and the conflict copy that keeps the losing
// text.
//
// merge_note_documents is the merge between devices. No common base is kept there, so the two
// current documents are compared block by block: the winner's blocks in its order, then the
// loser's blocks the winner lacks (unless blank). A block id holding different text on the two
// sides is a conflict: the winner's text stays, and the caller keeps the loser's whole document
// as a conflict copy.
//
// merge_save_onto_stored is the same merge for an editor's save that was built on an older
// document than the stored one: both sides are first reduced to what they changed since that
// base, so only a block changed on both sides conflicts.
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
    NoteDocument document;  // version 1, at most 1000 blocks (the loser's additions cut)
    bool conflict = false;
};

MergedDocument merge_note_documents(const NoteDocument& winner, const NoteDocument& loser);

// The saved document merged onto the stored one, both taken as edits of `base`. Blocks the save
// left as they were in the base take the stored version (or go, when the stored side removed
// them); blocks whose stored text is the base's carry no change of the stored side. What is left
// is merged with the save as the winner, so a block whose text changed on both sides keeps the
// save's text and raises the conflict flag.
MergedDocument merge_save_onto_stored(const NoteDocument& base, const NoteDocument& saved,
                                      const NoteDocument& stored);

// "(conflict)" for the English interface, "(конфликт)" otherwise.
std::string_view conflict_suffix(std::string_view ui_language);

// The losing title, a space and the suffix, trimmed of white space, cut to 240 characters.
std::string conflict_copy_title(std::string_view losing_title, std::string_view suffix);

// A new note (fresh id, revision 1, not pinned) holding the losing document, in folder_id, with
// its search row; no sync_state row, so it is pushed as a new note.
DbResult<void> insert_conflict_copy(Connection& conn, const std::optional<std::string>& folder_id,
                                    std::string_view losing_title, std::string_view suffix,
                                    const NoteDocument& losing, int64_t now);

}  // namespace kesa::store
