// The strict JSON reader: every text either reads or fails with a positioned message, and what
// reads is written back to text that reads again as the same value.

#include "fuzz_support.hpp"
#include "util/json.hpp"

using namespace kesa;

namespace {

// Each input is parsed twice, first rejecting duplicate keys and then with that option off. A
// value that parses is walked recursively through the typed getters, then written, parsed and
// written again: the second value must equal the first, and so must the second text. The UTF-8
// check comes after both passes and works on the raw input, so text that fails to parse still
// reaches it.
void exercise_typed_readers(const Json& value) {
    (void)describe_json(value);
    (void)get_string(value);
    (void)get_bool(value);
    (void)get_i32(value);
    (void)get_u32(value);
    (void)get_i64(value);
    (void)get_u64(value);
    (void)get_f64(value);
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            fuzz::require(find_member(value, it.key()) != nullptr, "member found by its key");
            exercise_typed_readers(*it);
        }
        (void)get_member(value, "id");
    } else if (value.is_array()) {
        for (const Json& item : value) exercise_typed_readers(item);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::as_text(data, size);
    for (bool strict : {true, false}) {
        auto parsed = parse_json(text, ParseOptions{.reject_duplicate_keys = strict});
        if (!parsed) {
            fuzz::require(!parsed.error().message.empty(), "a failure has a message");
            (void)parsed.error().text();
            continue;
        }
        exercise_typed_readers(*parsed);
        std::string written = to_json_text(*parsed);
        // Parsed with the default options, not those of the loop, so what is written from a value
        // of either pass has to satisfy the defaults.
        auto again = parse_json(written);
        fuzz::require(again.has_value(), "written text reads again");
        fuzz::require(*again == *parsed, "written text reads as the same value");
        fuzz::require(to_json_text(*again) == written, "writing is stable");
    }
    std::string clean = sanitize_utf8(text);
    fuzz::require(sanitize_utf8(clean) == clean, "sanitized text stays as it is");
    return 0;
}
