/*
 * Turns an ApiError into text, as a display form and a structured form, and shortens the texts the
 * error stores. The factory functions pass their text through the shortening, so both formatters
 * can print error.text as it stands, without a length check.
 */
#include "net/api_error.hpp"

#include <fmt/format.h>

#include "util/unicode.hpp"

namespace kesa::net {

// A UTF-8 character takes at least one byte, so a text of at most 300 bytes needs no counting. 200
// two-byte characters make 400 bytes and go on to shorten_scalars, which works by characters.
std::string ApiError::bounded_text(std::string text) {
    // Byte length first: most texts are short, and those keep their buffer.
    if (text.size() <= kApiErrorTextChars)
        return text;
    return unicode::shorten_scalars(text, kApiErrorTextChars);
}

std::string format_api_error(const ApiError& error) {
    switch (error.kind) {
        case ApiError::Kind::Server:
            return fmt::format("server returned {}: {}", error.status, error.text);
        case ApiError::Kind::Transport:
            return "transport error: " + error.text;
        case ApiError::Kind::InvalidResponse:
            return "invalid response: " + error.text;
        case ApiError::Kind::Crypto:
            return "crypto error: " + error.text;
        case ApiError::Kind::Local:
            return error.text;
    }
    // Reached just for a kind outside the enum; the switch has no default, so a compiler can warn
    // about a new kind left out.
    return error.text;
}

std::string debug_api_error(const ApiError& error) {
    switch (error.kind) {
        case ApiError::Kind::Server:
            return fmt::format("Server {{ status: {}, code: \"{}\" }}", error.status, error.text);
        case ApiError::Kind::Transport:
            return fmt::format("Transport(\"{}\")", error.text);
        case ApiError::Kind::InvalidResponse:
            return fmt::format("InvalidResponse(\"{}\")", error.text);
        case ApiError::Kind::Crypto:
            return fmt::format("Crypto(\"{}\")", error.text);
        case ApiError::Kind::Local:
            return fmt::format("Local(\"{}\")", error.text);
    }
    return error.text;
}

}  // namespace kesa::net
