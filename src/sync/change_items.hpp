// Change items: one change of one entity on the sync wire, with its canonical payload text and
// payload hash.
//
// A ChangeItem is a JSON object with the keys baseRevision, deletedAt, entityId, entityType,
// payload, revision and updatedAt (pulled items also carry originDeviceId and payloadHash).
// Objects built here hold their keys in ascending byte order, so the compact writer and
// canonical_json give the same text; send items with canonical_json.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace kesa::sync {

using ChangeItem = Json;

// The five entity types, also the entity_type values of sync_state.
inline constexpr std::string_view kEntityFolder = "folder";
inline constexpr std::string_view kEntityNote = "note";
inline constexpr std::string_view kEntityEvent = "event";
inline constexpr std::string_view kEntityAttachment = "attachment";
inline constexpr std::string_view kEntityPreferences = "preferences";
// The entity id of the synced preferences.
inline constexpr std::string_view kPreferencesId = "account_prefs";

// One entity to push, with what sync_state records once the server accepts it.
struct PendingChange {
    std::string entity_type;
    std::string entity_id;
    std::string payload_hash;
    std::optional<std::string> blob_sha256;  // attachments: the audioSha256 sent
    ChangeItem item;
    int64_t local_revision = 0;  // the stored revision, before the raise to 1
};

// revision below 1 goes out as 1, a negative updatedAt as 0; base_revision is sent unchanged.
PendingChange build_change_item(std::string_view entity_type, std::string_view entity_id,
                                int64_t base_revision, int64_t revision, int64_t updated_at,
                                std::optional<int64_t> deleted_at, std::string payload_hash,
                                std::optional<std::string> blob_sha256, const Json& payload);

// No white space; object keys in ascending byte order; strings escape only '"', '\\' and the
// characters below U+0020 (\b \t \n \f \r by name, the rest as \u00xx); every other byte is
// written as it stands.
std::string canonical_json(const Json& value);

// A copy of the value whose objects, at every depth, hold their keys in ascending byte order.
Json sorted_json(const Json& value);

// SHA-256 (lower-case hex) of "<deletedAt>:" + canonical_json(payload), or ":" + canonical text
// for a live entity.
std::string payload_hash(const Json& payload, std::optional<int64_t> deleted_at);

struct EntityKey {
    std::string entity_type;
    std::string entity_id;

    bool operator==(const EntityKey&) const = default;
};

struct EntityKeyHash {
    size_t operator()(const EntityKey& key) const noexcept;
};

// entityType and entityId of a received item; each "" when the item is no object or the value
// is missing or no string.
EntityKey item_entity_key(const Json& item);

}  // namespace kesa::sync
