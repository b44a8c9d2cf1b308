/*
 * Loads the whole sync_state table into a hash map with one query, then answers lookups from that
 * map without touching the database again.
 */
#include "sync/sync_state.hpp"

#include "util/error.hpp"

namespace kesa::sync {

store::DbResult<SyncStateMap> read_sync_state(store::Database& db) {
    auto guard = db.lock();
    auto stmt = TRY(guard->prepare(
        "SELECT entity_type,entity_id,server_revision,synced_local_revision,synced_payload_hash,"
        "last_synced_at,blob_sha256 FROM sync_state"));
    SyncStateMap rows;
    while (TRY(stmt.step())) {
        SyncStateRow row;
        row.entity_type = stmt.text(0);
        row.entity_id = stmt.text(1);
        row.server_revision = stmt.int64(2);
        row.synced_local_revision = stmt.int64(3);
        row.synced_payload_hash = stmt.text(4);
        row.last_synced_at = stmt.int64(5);
        row.blob_sha256 = stmt.opt_text(6);
        // The key is built before the row is moved on the next line; a moved-from row would no
        // longer hold its ids reliably.
        EntityKey key{row.entity_type, row.entity_id};
        rows.insert_or_assign(std::move(key), std::move(row));
    }
    return rows;
}

const SyncStateRow* find_sync_state(const SyncStateMap& rows, std::string_view entity_type,
                                    std::string_view entity_id) {
    auto it = rows.find(EntityKey{std::string(entity_type), std::string(entity_id)});
    // The pointer refers into the map and stays valid until that row is erased or the map goes.
    return it == rows.end() ? nullptr : &it->second;
}

}  // namespace kesa::sync
