// ApiError: the one error type of server calls, with the display texts that reach the page and
// the sync status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace kesa::net {

// The most characters of a text an ApiError keeps. What a server says reaches the status, the
// page and the lists of kept items; an answer body may be megabytes long, so every text is cut
// here, where it enters, to this many characters (whole ones) and "…".
inline constexpr size_t kApiErrorTextChars = 300;

struct ApiError {
    // Local: a failure of this program's own side (its library, its files) met while talking to
    // the server; its text is shown as it stands.
    enum class Kind { Server, Transport, InvalidResponse, Crypto, Local };
    Kind kind = Kind::Transport;
    uint16_t status = 0;  // Server only
    // Server: the code ("detail" of the answer or a fixed code); otherwise the case's text. At
    // most kApiErrorTextChars characters and "…".
    std::string text;

    static ApiError server(uint16_t status, std::string code) {
        return {Kind::Server, status, bounded_text(std::move(code))};
    }
    static ApiError transport(std::string text) {
        return {Kind::Transport, 0, bounded_text(std::move(text))};
    }
    static ApiError invalid_response(std::string text) {
        return {Kind::InvalidResponse, 0, bounded_text(std::move(text))};
    }
    static ApiError crypto(std::string text) {
        return {Kind::Crypto, 0, bounded_text(std::move(text))};
    }
    static ApiError local(std::string text) {
        return {Kind::Local, 0, bounded_text(std::move(text))};
    }

    bool is_server(uint16_t s) const { return kind == Kind::Server && status == s; }
    bool operator==(const ApiError&) const = default;

  private:
    static std::string bounded_text(std::string text);
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// "server returned 401: not_signed_in", "transport error: ...", "invalid response: ...",
// "crypto error: ...", and a local failure's own text.
std::string format_api_error(const ApiError& error);
// Server { status: 409, code: "x" }, Transport("..."), InvalidResponse("..."), Crypto("..."),
// Local("...").
std::string debug_api_error(const ApiError& error);

}  // namespace kesa::net
