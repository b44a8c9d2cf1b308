/*
 * Reads values from JSON whose shape is not known in advance: each typed reader looks its key up
 * through member and checks the kind before taking the value, so a wrong type gives nullopt and no
 * exception. read_pulled_item applies these readers to the top level of an item and fills in
 * defaults. The two statement helpers run on the caller's connection and begin no transaction, so
 * their work commits or rolls back with the caller's.
 */
#include "sync/pulled_values.hpp"

#include <limits>

namespace kesa::sync {

namespace {

// The pointer leads into the object passed in and is good only while that object lives unchanged.
// A key holding null is found too: the result is then a pointer to a JSON null, not nullptr.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> pulled_text(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (v == nullptr || !v->is_string())
        return std::nullopt;
    return v->get<std::string>();
}

std::optional<int64_t> pulled_int(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (v == nullptr)
        return std::nullopt;
    // is_number_integer is also true for unsigned numbers, so those are sorted out here and
    // range-checked below. 9223372036854775807 is read; 9223372036854775808 is absent, where a
    // bare cast would turn it negative. A fraction, even 1.0, is absent as well.
    if (v->is_number_integer() && !v->is_number_unsigned())
        return v->get<int64_t>();
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(v->get<uint64_t>());
    return std::nullopt;
}

std::optional<int32_t> pulled_i32(const Json& object, std::string_view key) {
    auto v = pulled_int(object, key);
    // Checked before the cast: 2147483648 reads as absent instead of wrapping to -2147483648.
    if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(*v);
}

std::optional<bool> pulled_bool(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (v == nullptr || !v->is_boolean())
        return std::nullopt;
    return v->get<bool>();
}

PulledItem read_pulled_item(const Json& item, int64_t now) {
    PulledItem p;
    p.entity_id = pulled_text(item, "entityId").value_or("");
    // payload is borrowed from item, so item must outlive the result.
    p.payload = member(item, "payload");
    p.revision = pulled_int(item, "revision").value_or(1);
    p.updated_at = pulled_int(item, "updatedAt").value_or(now);
    // No default here: a missing, null or mistyped deletion time means the entity is live.
    p.deleted_at = pulled_int(item, "deletedAt");
    p.payload_hash = pulled_text(item, "payloadHash").value_or("");
    p.origin_device_id = pulled_text(item, "originDeviceId").value_or("");
    return p;
}

bool device_id_wins(std::string_view origin_device_id, std::string_view own_device_id) {
    // Equal ids do not win. For two different ids exactly one side wins, so both devices settle a
    // tie the same way.
    return origin_device_id > own_device_id;
}

bool row_exists(store::Connection& conn, std::string_view exists_sql, std::string_view id) {
    auto stmt = conn.prepare(exists_sql);
    if (!stmt)
        return false;
    // The id is bound as parameter 1, so exists_sql must have one such place. A false result does
    // not tell a missing row from a failed query.
    stmt->bind(1, id);
    auto row = stmt->step();
    return row && *row && stmt->int64(0) != 0;
}

store::DbResult<void> write_sync_state(store::Connection& conn, std::string_view entity_type,
                                       std::string_view entity_id, int64_t server_revision,
                                       int64_t synced_local_revision, std::string_view payload_hash,
                                       int64_t last_synced_at,
                                       const std::optional<std::string>& blob_sha256) {
    // The whole row is replaced, not merged: passing no blob_sha256 drops a hash recorded earlier,
    // and the collection then no longer sees that audio as being on the server. A caller that
    // wants to keep it must pass it again.
    return conn.run(
        "INSERT OR REPLACE INTO sync_state(entity_type,entity_id,server_revision,"
        "synced_local_revision,synced_payload_hash,last_synced_at,blob_sha256) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7)",
        entity_type, entity_id, server_revision, synced_local_revision, payload_hash,
        last_synced_at, blob_sha256);
}

}  // namespace kesa::sync
