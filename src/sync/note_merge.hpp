// The block merge of a note edited on two devices. No common base is kept, so the two current
// documents are compared block by block: the winner's blocks in its order, then the loser's
// blocks the winner lacks (unless blank). A block id holding different text on the two sides
// is a conflict: the winner's text stays, and the caller keeps the loser's whole document as a
// conflict copy.
//
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "store/note_document.hpp"

namespace kesa::sync {

struct MergedDocument {
    store::NoteDocument document;  // version 1, at most 1000 blocks (the loser's additions cut)
    bool conflict = false;
};

MergedDocument merge_note_documents(const store::NoteDocument& winner,
                                    const store::NoteDocument& loser);

// The losing title, a space and the suffix, trimmed of white space, cut to 240 characters.
std::string conflict_copy_title(std::string_view losing_title, std::string_view suffix);

}  // namespace kesa::sync
