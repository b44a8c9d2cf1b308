// The full-text search row of a note in note_search: title, body and the transcripts of the
// note and its live memos.
//
// refresh_note_search runs inside the caller's transaction, with the Database lock already held;
// it takes no lock of its own.
#pragma once

#include <string_view>

#include "store/database.hpp"

namespace kesa::store {

// Deletes the note's row and, when the note exists (any kind, trashed or not), inserts it anew.
// An error is returned unchanged for the caller to roll back.
DbResult<void> refresh_note_search(Connection& conn, std::string_view note_id);

}  // namespace kesa::store
