// JSON values, the strict reader and the compact writer.
//
// Json keeps members in insertion order, so a record written field by field comes out in its
// declared order. The strict reader refuses duplicate keys where asked, and every failure carries
// a message in one consistent wording plus, for text input, the line and column of the fault.
// Typed readers (get_i32, get_string, ...) check JSON types and integer widths exactly: 2.5, "2"
// and 2^31 are not an i32.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesa {

using Json = nlohmann::ordered_json;

struct JsonError {
    std::string message;  // e.g. "invalid type: string \"2\", expected i32"
    size_t line = 0;      // 1-based; 0 when no position is known
    size_t column = 0;
    // message, then " at line L column C" when a position is known.
    std::string text() const;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

struct ParseOptions {
    bool reject_duplicate_keys = true;
};

// Parses one JSON text; trailing non-whitespace is refused ("trailing characters").
JsonResult<Json> parse_json(std::string_view text, ParseOptions options = {});

// Compact text (no whitespace), members in their stored order. Strings that are not valid UTF-8
// are written with U+FFFD in place of the bad bytes, so writing never fails.
std::string to_json_text(const Json& value);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitize_utf8(std::string_view text);

// Writers of answers that are built straight as text in their declared key order: each appends
// exactly what to_json_text writes for the same value. Text that is not valid UTF-8 is written
// as sanitize_utf8 gives it.
void append_json_string(std::string& out, std::string_view text);
// The same escapes with the bytes taken as they are, for text whose exact bytes matter (a hash's
// input) or that is known to be valid.
void append_json_escaped(std::string& out, std::string_view text);
void append_json_int(std::string& out, int64_t value);

// Where a JSON array text can be cut into pieces of whole items: the offsets of top-level commas,
// each the first after at least piece_bytes of the piece before it. Piece i runs from after cut
// i - 1 (or the opening bracket) to cut i (or the closing bracket), and "[" piece "]" is an array
// of its items. Nothing when the text is not one array (leading or trailing white space, or
// anything past the closing bracket, included); the items themselves are not checked.
std::optional<std::vector<size_t>> json_array_cuts(std::string_view text, size_t piece_bytes);

// How a value is described in messages: `string "abc"`, `integer `5``, `floating point `2.5``,
// `boolean `true``, `null`, `map`, `sequence`.
std::string describe_json(const Json& value);

// Typed readers. `expected` names the wanted type in the message ("i32", "a string", ...).
JsonResult<std::string> get_string(const Json& v);
JsonResult<bool> get_bool(const Json& v);
JsonResult<int32_t> get_i32(const Json& v);
JsonResult<uint32_t> get_u32(const Json& v);
JsonResult<int64_t> get_i64(const Json& v);
JsonResult<uint64_t> get_u64(const Json& v);
JsonResult<double> get_f64(const Json& v);

// Object members: "missing field `name`" when absent. The optional form treats absent and null
// as no value.
JsonResult<const Json*> get_member(const Json& object, std::string_view name);
const Json* find_member(const Json& object, std::string_view name);

// The standard messages, for readers built on the helpers above.
JsonError invalid_type(const Json& got, std::string_view expected);
JsonError invalid_value(const Json& got, std::string_view expected);
JsonError missing_field(std::string_view name);
JsonError duplicate_field(std::string_view name);
JsonError invalid_length(size_t length, std::string_view expected);

}  // namespace kesa
