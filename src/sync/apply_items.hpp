// Applying the folder, note, event and attachment items of one pulled batch, and its
// preferences item, with their sync_state rows and the new cursor, in one transaction.
//
// An item that breaks a rule of the schema (two exceptions of one date, a second birthdays
// folder) is set aside with its error under "set_aside:<type>:<id>" in sync_meta and the rest
// of the batch goes on; any other database failure rolls the whole batch back, cursor included.
// Items whose parent has not arrived are kept under "parked:<type>:<id>" and applied, or
// linked, in the batch that brings it. Of each kind of record only the newest are kept, so that
// parents that never come cannot make them pile up.
//
// The caller holds the Database lock and passes its connection; no transaction may be open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/database.hpp"
#include "store/settings.hpp"
#include "sync/sync_state.hpp"
#include "util/json.hpp"

namespace kesa::sync {

inline constexpr size_t kMaxParkedRecords = 1000;
inline constexpr size_t kMaxSetAsideRecords = 100;

struct PulledGroups {
    std::vector<const Json*> folders;
    std::vector<const Json*> notes;
    std::vector<const Json*> events;
    std::vector<const Json*> attachments;
    const Json* preferences = nullptr;
};

// applied_settings: the settings after the preferences item was taken into them, for the
// settings callback once committed; untouched otherwise.
store::DbResult<void> apply_pulled_items(store::Connection& conn, const PulledGroups& groups,
                                         const SyncStateMap& state, std::string_view own_device_id,
                                         int64_t now, std::string_view conflict_suffix,
                                         int64_t cursor,
                                         std::unordered_set<std::string>& changed_notes,
                                         bool& events_changed,
                                         std::optional<store::LocalSettings>& applied_settings);

}  // namespace kesa::sync
