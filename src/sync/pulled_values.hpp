// Reading pulled change items: a value of the wrong type is never an error, it reads as absent
// and takes its key's default. Integers are JSON integers within the signed 64-bit range.
// Also the helpers that every step of the apply shares inside its transaction.
//
// The readers are pure; the statements run on a connection whose lock the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/database.hpp"
#include "util/json.hpp"

namespace kesa::sync {

std::optional<std::string> pulled_text(const Json& object, std::string_view key);
std::optional<int64_t> pulled_int(const Json& object, std::string_view key);
// Integers that also fit 32 bits; others read as absent.
std::optional<int32_t> pulled_i32(const Json& object, std::string_view key);
std::optional<bool> pulled_bool(const Json& object, std::string_view key);

// The top-level keys of a pulled item with their defaults.
struct PulledItem {
    std::string entity_id;
    const Json* payload = nullptr;  // null: the item has no payload and is skipped
    int64_t revision = 1;
    int64_t updated_at = 0;  // `now` when absent
    std::optional<int64_t> deleted_at;
    std::string payload_hash;
    std::string origin_device_id;
};

PulledItem read_pulled_item(const Json& item, int64_t now);

// The tie rule between devices: a greater id in bytewise order (a proper prefix is smaller).
bool device_id_wins(std::string_view origin_device_id, std::string_view own_device_id);

// SELECT EXISTS over one id; a failing query counts as false.
bool row_exists(store::Connection& conn, std::string_view exists_sql, std::string_view id);

// INSERT OR REPLACE of one sync_state row.
store::DbResult<void> write_sync_state(store::Connection& conn, std::string_view entity_type,
                                       std::string_view entity_id, int64_t server_revision,
                                       int64_t synced_local_revision, std::string_view payload_hash,
                                       int64_t last_synced_at,
                                       const std::optional<std::string>& blob_sha256);

}  // namespace kesa::sync
