// The local change collection: every folder, note, event and attachment whose revision or
// payload hash differs from its sync_state row (or that has none), and the synced preferences
// when their hash differs, as change items to push.
//
// There is no change log; each call reads the library and sync_state afresh, each read under
// the Database lock for its own duration, and writes nothing. Runs on the sync task, which
// holds the engine's run lock.
#pragma once

#include <expected>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/attachments.hpp"
#include "store/database.hpp"
#include "store/settings.hpp"
#include "sync/change_items.hpp"
#include "sync/sync_engine.hpp"

namespace kesa::sync {

// The SHA-256 texts of audio the running pass knows to be on the server.
using UploadedBlobs = std::unordered_set<std::string>;

// Folders, notes, events, attachments, then the preferences item; or the database error text.
// settings: as they stand now (the preferences item is built from them). The preferences are
// pushed without a sync_state row only after a local change of one of them
// (local_prefs_updated_at). A live attachment whose audio file exists is left out until its hash is
// in uploaded_blobs or recorded in sync_state (its audio is not on the server yet).
std::expected<std::vector<PendingChange>, std::string> collect_local_changes(
    SyncEngine& engine, const store::LocalSettings& settings, const UploadedBlobs& uploaded_blobs);

// Attachments not in state 'recording', soft-deleted ones included, in the table's order.
store::DbResult<std::vector<store::AudioAttachment>> list_syncable_attachments(store::Database& db);

}  // namespace kesa::sync
