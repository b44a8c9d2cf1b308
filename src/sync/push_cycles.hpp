// Stage 5 of a sync pass: pushes the pending local changes in chunks of 100, records what the
// server accepted, moves the cursor over this device's own accepted changes that directly
// follow it, applies the server's versions of conflicting entities, and deletes blobs that no
// live attachment uses any longer. At most 3 cycles; a further cycle runs only after a
// conflict.
#pragma once

#include <string>
#include <vector>

#include "net/api_error.hpp"
#include "store/settings.hpp"
#include "sync/local_changes.hpp"
#include "sync/sync_engine.hpp"
#include "util/json.hpp"

namespace kesa::sync {

inline constexpr size_t kPushChunk = 100;
inline constexpr int kPushCycles = 3;

net::ApiResult<void> push_cycles(SyncEngine& engine, const store::LocalSettings& settings,
                                 const UploadedBlobs& uploaded_blobs);

// The "serverItem" of every conflict that is an object holding one, in order.
std::vector<Json> collect_server_items(const Json& conflicts);

}  // namespace kesa::sync
