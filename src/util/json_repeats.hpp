// Reading JSON in which only some repeated keys are faults: a record refuses a second occurrence
// of one of its own keys, while keys it does not know are skipped with their whole value,
// whatever repeats inside it.
//
// Pure and thread-safe, like the rest of the reader (util/json.hpp).
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "util/json.hpp"

namespace kesa {

// Answers whether a repeated `key` fails, given the keys that lead from the top object to the
// object holding the repeat (array items add nothing: the items of "changes" have the path
// {"changes"}).
using RepeatRule =
    std::function<bool(std::span<const std::string_view> path, std::string_view key)>;

// As parse_json, but a repeated key fails only where `refuse` says so; elsewhere the last of
// repeated keys is kept.
JsonResult<Json> parse_json_refusing_repeats(std::string_view text, const RepeatRule& refuse);

}  // namespace kesa
