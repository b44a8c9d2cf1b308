// sync_state: one row per entity the server has accepted or sent, recording the server
// revision, the local revision and payload hash that exchange covered, and for attachments the
// audio hash the server holds. An entity is pending while its revision or payload hash differs
// from the row, or while it has no row.
//
// read_sync_state takes the Database lock itself; the map is a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/database.hpp"
#include "sync/change_items.hpp"

namespace kesa::sync {

struct SyncStateRow {
    std::string entity_type;
    std::string entity_id;
    int64_t server_revision = 0;
    int64_t synced_local_revision = 0;
    std::string synced_payload_hash;
    int64_t last_synced_at = 0;
    std::optional<std::string> blob_sha256;
};

using SyncStateMap = std::unordered_map<EntityKey, SyncStateRow, EntityKeyHash>;

// Every row, keyed by (entity_type, entity_id).
store::DbResult<SyncStateMap> read_sync_state(store::Database& db);

// The row of one entity, or null.
const SyncStateRow* find_sync_state(const SyncStateMap& rows, std::string_view entity_type,
                                    std::string_view entity_id);

}  // namespace kesa::sync
