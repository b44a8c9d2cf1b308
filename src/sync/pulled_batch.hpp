// apply_pulled_batch: writes one batch of pulled change items (pages of the change feed, or
// the server items of push conflicts) into the library and stores the cursor with them in one
// transaction, then takes over synced preferences and reports what changed to the page.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sync/sync_engine.hpp"
#include "util/json.hpp"

namespace kesa::sync {

// Success, or the error text of a batch that was not written (its cursor not stored).
std::expected<void, std::string> apply_pulled_batch(SyncEngine& engine,
                                                    const std::vector<Json>& items, int64_t cursor,
                                                    std::string_view own_device_id);

}  // namespace kesa::sync
