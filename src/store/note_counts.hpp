// The number of notes of each plain view of the note list (all active notes, the trash, one
// folder's active notes), kept in the library beside the notes by triggers, so that a view's count
// is one row read however large the library, and a freshly opened library does not read a whole
// index for it.
//
// Both functions run inside the caller's hold of the Database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/database.hpp"

namespace kesa::store {

// Creates the counts and their triggers where the library lacks any of them, filled from the
// notes in the same transaction; run at every open. Also makes REPLACE fire the delete trigger on
// this connection, as the counts need.
DbResult<void> ensure_note_view_counts(Connection& conn);

// The number of notes list_notes lists for the view without a search (folder_id is ignored in
// the trash).
DbResult<int64_t> note_view_count(Connection& conn, bool trash,
                                  const std::optional<std::string>& folder_id);

}  // namespace kesa::store
