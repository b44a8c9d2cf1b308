// Stage 5 of a sync pass: pushes the pending local changes in chunks of 100, records what the
// server accepted, moves the cursor over this device's own accepted changes that directly
// follow it, applies the server's versions of conflicting entities, and deletes blobs that no
// live attachment uses any longer. At most 3 cycles; a further cycle runs only after a
// conflict. A push the server refuses (400, 413, 422) is offered again in halves down to the
// single change, which is kept here and offered again later on its own (kept_items.hpp), as is
// a change the server answered without taking or refusing it; a server that refuses whatever it
// is offered refuses the pass, which then ends after a few requests with its answer.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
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

// One entry of a push answer's "accepted": text entityType and entityId ("" otherwise), the
// revision the server gave (1 and seq 0 when absent or no 64-bit integer).
struct AcceptedEntry {
    std::string entity_type;
    std::string entity_id;
    int64_t revision = 1;
    int64_t seq = 0;
};

// What a push answer says. An answer that is no object says nothing.
struct PushAnswer {
    std::optional<std::vector<AcceptedEntry>> accepted;  // "accepted" is an array
    bool conflicted = false;                             // "conflicts" is a non-empty array
    std::vector<Json> server_items;                      // collect_server_items of "conflicts"
    // The entities the conflicts name (by their own entityType and entityId, else by their
    // serverItem's), and whether one names none.
    std::vector<std::pair<std::string, std::string>> conflicts_named;
    bool conflict_unnamed = false;
};
PushAnswer read_push_answer(const Json& answer);

using PendingByKey = std::map<std::pair<std::string, std::string>, const PendingChange*>;

// Records the accepted entries of pending changes and moves the cursor over the seqs that
// directly follow it, in one transaction; the blobs of deleted attachments that no live one
// uses are appended to orphans, even when the transaction fails later.
store::DbResult<void> record_accepted(store::Database& db,
                                      const std::vector<AcceptedEntry>& accepted,
                                      const PendingByKey& lookup, int64_t now,
                                      std::vector<std::string>& orphans);

}  // namespace kesa::sync
