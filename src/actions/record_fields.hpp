// Typed member readers shared by the receipt and before-record parsers. Internal to src/actions.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"
#include "util/json_repeats.hpp"

namespace kesa::actions::detail {

inline JsonResult<const Json*> object_of(const Json& value, std::string_view what) {
    if (!value.is_object())
        return std::unexpected(invalid_type(value, what));
    return &value;
}

inline JsonResult<std::string> required_text(const Json& o, std::string_view key) {
    const Json* m = TRY(get_member(o, key));
    return get_string(*m);
}

template <class Get>
auto required_int(const Json& o, std::string_view key, Get get) -> decltype(get(o)) {
    const Json* m = TRY(get_member(o, key));
    return get(*m);
}

inline JsonResult<std::optional<std::string>> optional_text(const Json& o, std::string_view key) {
    const Json* m = find_member(o, key);
    if (!m || m->is_null())
        return std::optional<std::string>();
    return TRY(get_string(*m));
}

template <class T, class Get>
JsonResult<std::optional<T>> optional_int(const Json& o, std::string_view key, Get get) {
    const Json* m = find_member(o, key);
    if (!m || m->is_null())
        return std::optional<T>();
    return TRY(get(*m));
}

// Absent: empty; present: an array of texts (null fails).
inline JsonResult<std::vector<std::string>> text_list(const Json& o, std::string_view key) {
    std::vector<std::string> out;
    const Json* m = find_member(o, key);
    if (!m)
        return out;
    if (!m->is_array())
        return std::unexpected(invalid_type(*m, "a sequence"));
    for (const Json& item : *m) out.push_back(TRY(get_string(item)));
    return out;
}

inline Json opt_json(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

template <class T>
Json opt_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// The keys that may occur only once in a record's text: the record's own and, for a receipt,
// those of each item of its "changes". Any other key may repeat, and so may everything inside
// its value: it is skipped.
struct RecordKeys {
    std::span<const std::string_view> own;
    std::span<const std::string_view> changes = {};
};

// One object in text, white space around it only, none of the record's keys twice.
inline JsonResult<Json> parse_object_text(std::string_view text, RecordKeys keys) {
    auto among = [](std::span<const std::string_view> list, std::string_view key) {
        return std::find(list.begin(), list.end(), key) != list.end();
    };
    const RepeatRule refuse = [&](std::span<const std::string_view> path, std::string_view key) {
        if (path.empty())
            return among(keys.own, key);
        return path.size() == 1 && path[0] == "changes" && among(keys.changes, key);
    };
    Json value = TRY(parse_json_refusing_repeats(text, refuse));
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "a map"));
    return value;
}

}  // namespace kesa::actions::detail
