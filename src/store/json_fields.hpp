// Building the JSON values of store records from row data. Text read from rows may not be valid
// UTF-8; it is written with U+FFFD in place of bad bytes, so that any JSON writer can emit it and
// a committed change is never answered as a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/unicode.hpp"

namespace kesa::store {

inline Json json_text(const std::string& text) {
    if (unicode::is_valid_utf8(text))
        return Json(text);
    return Json(sanitize_utf8(text));
}

inline Json json_opt_text(const std::optional<std::string>& text) {
    return text ? json_text(*text) : Json(nullptr);
}

inline Json json_opt_int(const std::optional<int64_t>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace kesa::store
