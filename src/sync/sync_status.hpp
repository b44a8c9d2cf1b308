// SyncStatus: what the page is told about synchronisation, and its JSON form.
//
// A plain value; copies are independent. The writer is pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace kesa::sync {

enum class SyncPhase { Idle, Paused, Syncing, Synced, Offline, AuthRequired, Error };

// "idle", "paused", "syncing", "synced", "offline", "auth_required", "error".
std::string_view sync_phase_text(SyncPhase phase);

struct SyncStatus {
    SyncPhase phase = SyncPhase::Idle;
    std::optional<int64_t> last_synced_at;  // Unix milliseconds of the last successful sync
    uint64_t pending_count = 0;
    std::optional<std::string> active_origin;
    std::optional<std::string> error;  // display text; none unless the phase reports a failure

    bool operator==(const SyncStatus&) const = default;
};

// {"phase", "lastSyncedAt", "pendingCount", "activeOrigin", "error"} in this order.
Json sync_status_to_json(const SyncStatus& status);
std::string serialize_sync_status(const SyncStatus& status);

// An optional sign, then one or more decimal digits and nothing else, within int64.
std::optional<int64_t> parse_i64_text(std::string_view text);

}  // namespace kesa::sync
