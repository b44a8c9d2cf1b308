/*
 * Turns a change of an entity into the JSON item that is sent, and a payload into one fixed text
 * that can be hashed. A recursive writer appends the whole value to a single string;
 * canonical_json returns that text, and payload_hash puts the deletion time before it and hashes
 * the result. Equal content must give equal text, so any change to the written form, even to a
 * number's digits, changes the hashes of entities nobody edited. build_change_item expects the
 * finished hash from its caller. The functions share no state.
 */
#include "sync/change_items.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <vector>

#include "util/hashing.hpp"

namespace kesa::sync {

namespace {

// std::to_chars ignores the locale and writes the shortest digits that read back as the same
// double, so the text does not vary with user settings. 32 bytes hold any 64-bit integer (at most
// 20 characters) and any such double; on an error nothing is appended.
template <class T>
void write_number(std::string& out, T value) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, ec == std::errc() ? end : buffer);
}

// Members of an object in ascending byte order of their keys.
std::vector<std::pair<const std::string*, const Json*>> sorted_members(const Json& object) {
    // Holds pointers into the object instead of copies, so the result is valid only while the
    // object lives and is not modified.
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(&it.key(), &*it);
    // std::string compares as unsigned bytes, a prefix first.
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return *a.first < *b.first; });
    return members;
}

// Recurses once per nesting level. Values with no JSON text of their own, discarded and binary
// ones, are written as null.
void write_canonical(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            write_number(out, value.get<int64_t>());
            break;
        // Kept apart from the signed case because values from 9223372036854775808 up do not fit
        // int64_t and would come out negative.
        case Json::value_t::number_unsigned:
            write_number(out, value.get<uint64_t>());
            break;
        case Json::value_t::number_float:
            // A whole double loses its fraction: 1.0 is written as 1, the same text as the integer
            // 1.
            write_number(out, value.get<double>());
            break;
        case Json::value_t::string:
            append_json_escaped(out, value.get_ref<const std::string&>());
            break;
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first)
                    out.push_back(',');
                first = false;
                write_canonical(out, element);
            }
            out.push_back(']');
            break;
        }
        case Json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : sorted_members(value)) {
                if (!first)
                    out.push_back(',');
                first = false;
                append_json_escaped(out, *key);
                out.push_back(':');
                write_canonical(out, *member);
            }
            out.push_back('}');
            break;
        }
        case Json::value_t::binary:
            out += "null";
            break;
    }
}

}  // namespace

std::string canonical_json(const Json& value) {
    std::string out;
    write_canonical(out, value);
    return out;
}

// Arrays keep their order, since it is part of their meaning, but objects inside them are sorted
// too. Keys are set in ascending order, so the copy comes out sorted even if the object type keeps
// insertion order.
Json sorted_json(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& element : value) out.push_back(sorted_json(element));
        return out;
    }
    if (!value.is_object())
        return value;
    Json out = Json::object();
    for (const auto& [key, member] : sorted_members(value)) out[*key] = sorted_json(*member);
    return out;
}

// For the payload {"b":1,"a":2} deleted at 5 the hashed text is 5:{"a":2,"b":1}; for the same
// payload while live it is :{"a":2,"b":1}. Deleting an entity therefore changes its hash even when
// the payload stays the same.
std::string payload_hash(const Json& payload, std::optional<int64_t> deleted_at) {
    std::string text;
    if (deleted_at)
        write_number(text, *deleted_at);
    text.push_back(':');
    write_canonical(text, payload);
    return sha256_hex(text);
}

// The hash is stored as passed and not checked against the payload, so the caller must compute it
// from this same payload and deletedAt. The blob hash likewise goes only into the PendingChange;
// the item carries it only if the payload does.
PendingChange build_change_item(std::string_view entity_type, std::string_view entity_id,
                                int64_t base_revision, int64_t revision, int64_t updated_at,
                                std::optional<int64_t> deleted_at, std::string payload_hash,
                                std::optional<std::string> blob_sha256, const Json& payload) {
    // Inserted in byte order of the keys.
    Json item = Json::object();
    item["baseRevision"] = base_revision;
    // A live entity sends the key with null instead of leaving it out.
    item["deletedAt"] = deleted_at ? Json(*deleted_at) : Json(nullptr);
    item["entityId"] = std::string(entity_id);
    item["entityType"] = std::string(entity_type);
    item["payload"] = sorted_json(payload);
    item["revision"] = revision >= 1 ? revision : int64_t{1};
    item["updatedAt"] = updated_at > 0 ? updated_at : int64_t{0};
    PendingChange change;
    change.entity_type = std::string(entity_type);
    change.entity_id = std::string(entity_id);
    change.payload_hash = std::move(payload_hash);
    change.blob_sha256 = std::move(blob_sha256);
    change.item = std::move(item);
    // For a stored revision of 0 the item says 1 while this stays 0, so it can still be compared
    // with the row.
    change.local_revision = revision;
    return change;
}

size_t EntityKeyHash::operator()(const EntityKey& key) const noexcept {
    const size_t a = std::hash<std::string>{}(key.entity_type);
    const size_t b = std::hash<std::string>{}(key.entity_id);
    // The mix depends on the order of the two hashes. A plain XOR would give 0 whenever type and
    // id are equal texts, and the same value for a swapped pair.
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

// Malformed input does not throw, but all items that are no object get the same key of two empty
// strings, so a caller that uses keys to tell items apart has to handle that one.
EntityKey item_entity_key(const Json& item) {
    EntityKey key;
    if (!item.is_object())
        return key;
    if (auto it = item.find("entityType"); it != item.end() && it->is_string())
        key.entity_type = it->get<std::string>();
    if (auto it = item.find("entityId"); it != item.end() && it->is_string())
        key.entity_id = it->get<std::string>();
    return key;
}

}  // namespace kesa::sync
