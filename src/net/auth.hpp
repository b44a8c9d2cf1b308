// Access tokens and authorised requests. get_access_token wins a token by a challenge signed
// with the device key and caches it (one entry, keyed by serverUrl|deviceId) until 30 seconds
// before the server's stated lifetime ends; send_authorized adds it to a JSON request and,
// after a 401, drops the cache, wins a new token and sends once more.
//
// Thread-safe. The token-cache lock is held across the whole exchange, so concurrent first
// callers cost one exchange; it is released before the authorised request itself is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/api_error.hpp"
#include "net/server_client.hpp"
#include "store/settings.hpp"
#include "util/json.hpp"

namespace kesa::net {

// The token lifetime for the answer's "expiresIn": n - 30 s (0 below 30) for a non-negative
// whole number, else 870 s.
std::chrono::seconds token_lifetime(const Json* expires_in);

// Reads only server_url and device_id; either empty gives Server 401 "not_signed_in" at once.
ApiResult<std::string> get_access_token(ServerClient& client, const store::LocalSettings& settings);

// The answer's JSON (an empty object for 204), or an ApiError. An interrupt, when given, cuts
// the request (not the token exchange) short with Transport "request interrupted".
ApiResult<Json> send_authorized(ServerClient& client, const store::LocalSettings& settings,
                                std::string_view method, std::string_view path,
                                const std::optional<Json>& body, bool long_request,
                                RequestInterrupt* interrupt = nullptr);

}  // namespace kesa::net
