// Applying one batch of pulled items: the items of one or more pages of the change feed, or
// the server items of one push's conflicts. Duplicates are dropped (the last item of an
// entity wins), folders, notes, events and attachments are written with the cursor in one
// transaction (apply_items.hpp) together with the synced preferences, and then the front end
// is told which notes and whether events changed, and the settings of pulled preferences.
//
// Callers hold the engine's run lock. Each database step takes the Database lock itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"
#include "sync/sync_engine.hpp"
#include "util/json.hpp"

namespace kesa::sync {

// The error is the database text when sync_state cannot be read or the transaction fails; the
// cursor then stays where it was and no callback is called.
std::expected<void, std::string> apply_pulled_batch(SyncEngine& engine,
                                                    const std::vector<Json>& items,
                                                    int64_t cursor,
                                                    std::string_view own_device_id);

}  // namespace kesa::sync
