/*
 * Every decoder takes the same path: look the key up, pass the value to a reader from util/json,
 * and turn a failure into text naming the key and the command. TRY hands a failed lookup straight
 * back to the caller. The returned strings and lists are the caller's own, while the pointers used
 * inside point into the call's argument object.
 */
#include "app/args.hpp"

#include <fmt/format.h>

namespace kesa::app {

std::string Args::missing(std::string_view key) const {
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                       key, command_, command_, key);
}

std::string Args::invalid(std::string_view key, const JsonError& error) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, error.text());
}

const Json* Args::find(std::string_view key) const {
    if (!object_.is_object())
        return nullptr;
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

// Only absence fails here. A key holding null is found, and the decoder's reader then judges the
// null as a value.
ArgResult<const Json*> Args::require(std::string_view key) const {
    const Json* value = find(key);
    if (!value)
        return std::unexpected(missing(key));
    return value;
}

ArgResult<std::string> Args::text(std::string_view key) const {
    const Json* value = TRY(require(key));
    auto text = get_string(*value);
    if (!text)
        return std::unexpected(invalid(key, text.error()));
    return std::move(*text);
}

// A value of the wrong type is still a failure, not an absence: 5 under the key gives the invalid
// text, null gives an empty optional.
ArgResult<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    const Json* value = find(key);
    if (!value || value->is_null())
        return std::optional<std::string>{};
    auto text = get_string(*value);
    if (!text)
        return std::unexpected(invalid(key, text.error()));
    return std::optional<std::string>{std::move(*text)};
}

ArgResult<std::optional<std::optional<std::string>>> Args::present_optional_text(
    std::string_view key) const {
    // The key is looked up separately because optional_text gives the same empty answer for an
    // absent key and for null. Wrapping that answer keeps the difference: null becomes an outer
    // optional that holds an empty inner one.
    if (!find(key))
        return std::optional<std::optional<std::string>>{};
    return std::optional<std::optional<std::string>>{TRY(optional_text(key))};
}

ArgResult<bool> Args::boolean(std::string_view key) const {
    const Json* value = TRY(require(key));
    auto flag = get_bool(*value);
    if (!flag)
        return std::unexpected(invalid(key, flag.error()));
    return *flag;
}

ArgResult<int32_t> Args::i32(std::string_view key) const {
    const Json* value = TRY(require(key));
    auto number = get_i32(*value);
    if (!number)
        return std::unexpected(invalid(key, number.error()));
    return *number;
}

ArgResult<std::optional<uint32_t>> Args::optional_u32(std::string_view key) const {
    // Absence and null are handled by optional_record; only the number reader is supplied here.
    return optional_record(key, [](const Json& value) { return get_u32(value); });
}

ArgResult<std::vector<std::string>> Args::text_list(std::string_view key) const {
    const Json* value = TRY(require(key));
    if (!value->is_array())
        return std::unexpected(invalid(key, invalid_type(*value, "a sequence")));
    std::vector<std::string> items;
    items.reserve(value->size());
    // One element that is not a string fails the whole list, and the text names the list's key,
    // not the element's position. An empty array gives an empty list.
    for (const Json& element : *value) {
        auto text = get_string(element);
        if (!text)
            return std::unexpected(invalid(key, text.error()));
        items.push_back(std::move(*text));
    }
    return items;
}

}  // namespace kesa::app
