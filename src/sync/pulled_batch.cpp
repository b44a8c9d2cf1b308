#include "sync/pulled_batch.hpp"

#include "sync/sync_meta.hpp"

namespace kesa::sync {

// Until pulled items can be written, a batch with items is refused whole (nothing written, the
// cursor kept), so nothing of the server's feed is skipped over.
std::expected<void, std::string> apply_pulled_batch(SyncEngine& engine,
                                                    const std::vector<Json>& items, int64_t cursor,
                                                    std::string_view) {
    if (!items.empty())
        return std::unexpected(std::string("pulled changes cannot be applied in this build"));
    auto stored = set_sync_meta(*engine.db(), kMetaCursor, std::to_string(cursor));
    if (!stored)
        return std::unexpected(stored.error().text);
    return {};
}

}  // namespace kesa::sync
