// Args: the decoders of command arguments, by kind, with the dispatcher's failure texts.
//
// Keys are looked up in the call's argument object and matched exactly; keys a command does not
// ask for are ignored. A missing key fails with "invalid args `k` for command `c`: command c
// missing required key k"; a value of the wrong JSON type or range with "invalid args `k` for
// command `c`: " and the JSON reader's description. The optional readers treat an absent key and
// null as no value, except present_optional_text, which tells them apart. Pure; an Args object
// reads a value it does not own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace kesa::app {

template <class T>
using ArgResult = std::expected<T, std::string>;

class Args {
  public:
    // A value that is not an object reads as one without keys.
    Args(std::string_view command, const Json& object) : command_(command), object_(object) {}

    ArgResult<std::string> text(std::string_view key) const;
    ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
    // A text or null that may be left out: nullopt when the key is absent, a held nullopt for
    // null.
    ArgResult<std::optional<std::optional<std::string>>> present_optional_text(
        std::string_view key) const;
    ArgResult<bool> boolean(std::string_view key) const;
    ArgResult<int32_t> i32(std::string_view key) const;
    ArgResult<std::optional<uint32_t>> optional_u32(std::string_view key) const;
    ArgResult<std::vector<std::string>> text_list(std::string_view key) const;

    // A record decoded from the value under key by the record's own reader.
    template <class Decode>
    auto record(std::string_view key, Decode&& decode) const -> ArgResult<
        typename std::remove_cvref_t<decltype(decode(std::declval<const Json&>()))>::value_type> {
        auto value = TRY(require(key));
        auto decoded = decode(*value);
        if (!decoded)
            return std::unexpected(invalid(key, decoded.error()));
        return std::move(*decoded);
    }

    // The same for a record that may be left out: an absent key and null give no value.
    template <class Decode>
    auto optional_record(std::string_view key, Decode&& decode) const -> ArgResult<std::optional<
        typename std::remove_cvref_t<decltype(decode(std::declval<const Json&>()))>::value_type>> {
        using Record =
            typename std::remove_cvref_t<decltype(decode(std::declval<const Json&>()))>::value_type;
        const Json* value = find(key);
        if (!value || value->is_null())
            return std::optional<Record>{};
        auto decoded = decode(*value);
        if (!decoded)
            return std::unexpected(invalid(key, decoded.error()));
        return std::optional<Record>{std::move(*decoded)};
    }

    std::string missing(std::string_view key) const;
    std::string invalid(std::string_view key, const JsonError& error) const;

  private:
    // The value under key, or the missing-key failure.
    ArgResult<const Json*> require(std::string_view key) const;
    const Json* find(std::string_view key) const;

    std::string_view command_;
    const Json& object_;
};

}  // namespace kesa::app
