// How proposal actions are read: members by exact key, a text only when the member is a JSON
// string, an integer only when it is written without fraction or exponent and fits 64 bits.
// Internal to src/actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/unicode.hpp"

namespace kesa::actions::detail {

inline std::string trimmed(std::string_view text) {
    return std::string(unicode::trim_white_space(text));
}

inline const Json* member(const Json& action, std::string_view key) {
    return action.is_object() ? find_member(action, key) : nullptr;
}

inline bool has_key(const Json& action, std::string_view key) {
    return member(action, key) != nullptr;
}

inline std::optional<std::string> text_of(const Json* value) {
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

inline std::optional<std::string> text_member(const Json& action, std::string_view key) {
    return text_of(member(action, key));
}

inline std::optional<int64_t> int_of(const Json* value) {
    if (!value)
        return std::nullopt;
    auto i = get_i64(*value);
    return i ? std::optional<int64_t>(*i) : std::nullopt;
}

inline std::optional<int64_t> int_member(const Json& action, std::string_view key) {
    return int_of(member(action, key));
}

}  // namespace kesa::actions::detail
