// The agreed version of a note: what this device and the server last agreed the note holds,
// its title, folder, pinned flag, deletion and document, kept in sync_agreed_notes with the
// server revision of that exchange. It moves when the server accepts a push of the note (what
// the push sent) and when a pulled version of the note is applied (what the pull brought); a
// folder that arrives after its note gives it that folder. The pull merges a locally changed
// note against it field by field.
//
// A version is used only while its server revision is the note's sync_state server_revision:
// one left behind by anything that moved sync_state without it counts as none.
//
// Every function runs on a connection whose Database lock the caller holds, inside its
// transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/database.hpp"
#include "store/note_merge.hpp"
#include "sync/change_items.hpp"
#include "util/json.hpp"

namespace kesa::sync {

// The note fields of a note payload (title, folderId, pinned, body, documentJson) with the
// item's deletion time, read as the pull reads them.
store::NoteVersion note_version_of_payload(std::string_view note_id, const Json& payload,
                                           std::optional<int64_t> deleted_at);

store::DbResult<void> record_agreed_note(store::Connection& conn, std::string_view note_id,
                                         int64_t server_revision,
                                         const store::NoteVersion& version);

// After the server accepted the push of a note at `server_revision`: what the push sent.
store::DbResult<void> record_pushed_note(store::Connection& conn, const PendingChange& change,
                                         int64_t server_revision);

// The agreed version of the note at the given server revision, if one is kept.
store::DbResult<std::optional<store::NoteVersion>> read_agreed_note(store::Connection& conn,
                                                                    std::string_view note_id,
                                                                    int64_t server_revision);

// A parked folder link was made: the agreed version without a folder gets it too.
store::DbResult<void> link_agreed_folder(store::Connection& conn, std::string_view note_id,
                                         std::string_view folder_id);

}  // namespace kesa::sync
