// The steps of applying one pulled batch inside its transaction: the shared context, the
// pulled-row rule that folders, events and attachments follow, and one step per entity type.
// Each step writes one item (its row, its sync_state row) and may park it, or a link of it,
// until its parent arrives.
//
// Every step runs on the connection of the open transaction with the Database lock held by the
// caller; none takes a lock of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "store/database.hpp"
#include "store/settings.hpp"
#include "sync/pulled_values.hpp"
#include "sync/sync_state.hpp"
#include "util/json.hpp"

namespace kesa::sync {

struct ApplyContext {
    store::Connection& conn;
    const SyncStateMap& state;  // as before the batch
    std::string_view own_device_id;
    int64_t now;
    std::string_view conflict_suffix;
};

// What the front end is told after the batch.
struct ApplyReport {
    std::unordered_set<std::string> changed_notes;
    bool events_changed = false;
    std::optional<store::LocalSettings> settings;  // after pulled preferences were taken

    void merge(const ApplyReport& other);
};

enum class Verdict { Skip, LocalWins, ServerWins };

struct LocalRow {
    int64_t revision = 0;
    int64_t updated_at = 0;
    std::string audio_path;  // attachments only
};

struct RuleResult {
    Verdict verdict = Verdict::Skip;
    std::optional<LocalRow> local;
    const SyncStateRow* state = nullptr;

    // The revision the server's version is stored with.
    int64_t revision_to_write(const PulledItem& item) const;
};

// local_sql: SELECT revision, updated_at[, audio_path] of the row by id (?1).
// server_always_wins: the item wins over a newer local change (the birthdays folder).
store::DbResult<RuleResult> pulled_row_rule(ApplyContext& ctx, std::string_view entity_type,
                                            std::string_view local_sql, const PulledItem& item,
                                            bool server_always_wins);

// The sync_state row of a local row that wins: the item's revision and hash, the synced local
// revision kept.
store::DbResult<void> record_local_win(ApplyContext& ctx, std::string_view entity_type,
                                       const PulledItem& item, const RuleResult& rule,
                                       const std::optional<std::string>& blob_sha256);

store::DbResult<void> apply_folder_item(ApplyContext& ctx, const Json& item, ApplyReport& report);
store::DbResult<void> apply_note_item(ApplyContext& ctx, const Json& item, ApplyReport& report);
store::DbResult<void> apply_event_item(ApplyContext& ctx, const Json& item, ApplyReport& report);
store::DbResult<void> apply_attachment_item(ApplyContext& ctx, const Json& item,
                                            ApplyReport& report);
// The synced preferences, taken into the settings or kept, with their sync_state row: in the
// batch's transaction, so the cursor never passes preferences that were not applied.
store::DbResult<void> apply_preferences_item(ApplyContext& ctx, const Json& item,
                                             ApplyReport& report);

// Parked entries in sync_meta, under "parked:<type>:<id>": an attachment item whose note has
// not arrived, or the folder link of a note or event stored without its folder.
store::DbResult<void> unpark(ApplyContext& ctx, std::string_view entity_type,
                             std::string_view entity_id);
store::DbResult<void> park_item(ApplyContext& ctx, std::string_view entity_type,
                                std::string_view entity_id, std::string_view parent_id,
                                const Json& item);
// revision: the stored revision the link applies to; payload_hash: the synced hash once linked
// (none: leave sync_state as it is).
store::DbResult<void> park_folder_link(ApplyContext& ctx, std::string_view entity_type,
                                       std::string_view entity_id, std::string_view folder_id,
                                       int64_t revision,
                                       const std::optional<std::string>& payload_hash);

inline constexpr std::string_view kFolderExistsSql = "SELECT EXISTS(SELECT 1 FROM folders WHERE id=?1)";
inline constexpr std::string_view kNoteExistsSql = "SELECT EXISTS(SELECT 1 FROM notes WHERE id=?1)";

}  // namespace kesa::sync
