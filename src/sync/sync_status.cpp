/*
 * Turns a SyncStatus into JSON text and reads signed decimal text into an integer. The serialiser
 * builds its object through sync_status_to_json, which takes the phase word from sync_phase_text;
 * absent values become null, so the set of keys stays the same.
 */
#include "sync/sync_status.hpp"

#include <charconv>

namespace kesa::sync {

std::string_view sync_phase_text(SyncPhase phase) {
    switch (phase) {
        case SyncPhase::Idle:
            return "idle";
        case SyncPhase::Paused:
            return "paused";
        case SyncPhase::Syncing:
            return "syncing";
        case SyncPhase::Synced:
            return "synced";
        case SyncPhase::Offline:
            return "offline";
        case SyncPhase::AuthRequired:
            return "auth_required";
        case SyncPhase::Error:
            return "error";
    }
    // Reached only when the value is none of the enumerators; without a default label the compiler
    // can still warn about a phase that has no case.
    return "error";
}

Json sync_status_to_json(const SyncStatus& status) {
    Json out = Json::object();
    out["phase"] = std::string(sync_phase_text(status.phase));
    out["lastSyncedAt"] = status.last_synced_at ? Json(*status.last_synced_at) : Json(nullptr);
    out["pendingCount"] = status.pending_count;
    out["activeOrigin"] = status.active_origin ? Json(*status.active_origin) : Json(nullptr);
    out["error"] = status.error ? Json(*status.error) : Json(nullptr);
    return out;
}

std::string serialize_sync_status(const SyncStatus& status) {
    return to_json_text(sync_status_to_json(status));
}

std::optional<int64_t> parse_i64_text(std::string_view text) {
    bool negative = false;
    // std::from_chars takes a minus but no plus, so one sign of either kind is stripped here; a
    // second one, as in "+-5", then fails the digit check.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    // Parse with the sign attached so that the most negative value fits.
    std::string digits = negative ? "-" + std::string(text) : std::string(text);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // 9223372036854775808 has only digits but exceeds int64, so from_chars reports an error and
    // the caller gets nothing, not a clamped value.
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

}  // namespace kesa::sync
