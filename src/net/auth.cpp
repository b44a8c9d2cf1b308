/*
 * Obtains, caches and spends the access token that authorised requests carry. On a cache miss the
 * device asks for a challenge, signs its nonce with the device key and trades the signature for a
 * token, all under the token-cache lock. send_authorized builds on this: it sends with the cached
 * token and, when the server answers 401, empties the cache and repeats the exchange and the
 * request once.
 */
#include "net/auth.hpp"

#include "crypto/device_key.hpp"
#include "net/json_request.hpp"

namespace kesa::net {

// 900 gives 870, 45 gives 15 and 12 gives 0. The cap at INT32_MAX comes before the subtraction, so
// a huge value cannot overflow the signed result.
std::chrono::seconds token_lifetime(const Json* expires_in) {
    if (expires_in && expires_in->is_number_integer()) {
        // Unsigned values are read on their own, because one above INT64_MAX would turn negative
        // if read as int64_t.
        if (expires_in->is_number_unsigned()) {
            auto n = expires_in->get<uint64_t>();
            return std::chrono::seconds(
                n < 30 ? 0 : static_cast<int64_t>(std::min<uint64_t>(n, INT32_MAX)) - 30);
        }
        auto n = expires_in->get<int64_t>();
        if (n >= 0)
            return std::chrono::seconds(n < 30 ? 0 : std::min<int64_t>(n, INT32_MAX) - 30);
    }
    // Null, a string, a fraction and a negative number all end here.
    return std::chrono::seconds(870);
}

ApiResult<std::string> get_access_token(ServerClient& client,
                                        const store::LocalSettings& settings) {
    if (settings.server_url.empty() || settings.device_id.empty())
        return std::unexpected(ApiError::server(401, "not_signed_in"));
    // Server and device both belong to the key, so a token won for one account's server is not
    // reused after the settings change.
    const std::string key = settings.server_url + "|" + settings.device_id;

    // Held until return: a second caller waits here, then finds the fresh entry in the check below
    // instead of starting its own exchange.
    auto lock = client.lock_token_cache();
    TokenCache& cache = client.token_cache();
    if (cache.cache_key == key && cache.expiry && client.now() < *cache.expiry &&
        !cache.access_token.empty())
        return cache.access_token;

    auto challenge = send_json_request(client, settings.server_url, "POST", "/v1/auth/challenge",
                                       Json{{"deviceId", settings.device_id}}, std::nullopt, false);
    if (!challenge)
        return std::unexpected(challenge.error());
    const Json* challenge_id =
        challenge->is_object() ? find_member(*challenge, "challengeId") : nullptr;
    if (!challenge_id || !challenge_id->is_string())
        return std::unexpected(ApiError::invalid_response("missing challengeId"));
    const Json* nonce = find_member(*challenge, "nonce");
    if (!nonce || !nonce->is_string())
        return std::unexpected(ApiError::invalid_response("missing nonce"));

    auto signature = crypto::sign_with_device_key(client.key_path(), nonce->get<std::string>(),
                                                  client.key_protection());
    if (!signature)
        return std::unexpected(ApiError::crypto(crypto::format_crypto_error(signature.error())));

    auto token = send_json_request(client, settings.server_url, "POST", "/v1/auth/token",
                                   Json{{"deviceId", settings.device_id},
                                        {"challengeId", challenge_id->get<std::string>()},
                                        {"signature", *signature}},
                                   std::nullopt, false);
    if (!token)
        return std::unexpected(token.error());
    const Json* access = token->is_object() ? find_member(*token, "accessToken") : nullptr;
    if (!access || !access->is_string())
        return std::unexpected(ApiError::invalid_response("missing accessToken"));

    // The entry is written after the last check has passed, so a failed exchange leaves the
    // previous one untouched.
    cache.access_token = access->get<std::string>();
    cache.cache_key = key;
    // Counted from the moment the answer arrived. A lifetime of 0 makes the expiry equal to now,
    // which fails the strict comparison above, so the next call exchanges again.
    cache.expiry = client.now() + token_lifetime(find_member(*token, "expiresIn"));
    return cache.access_token;
}

ApiResult<Json> send_authorized(ServerClient& client, const store::LocalSettings& settings,
                                std::string_view method, std::string_view path,
                                const std::optional<Json>& body, bool long_request,
                                RequestInterrupt* interrupt) {
    auto token = get_access_token(client, settings);
    if (!token)
        return std::unexpected(token.error());
    auto result = send_json_request(client, settings.server_url, method, path, body, *token,
                                    long_request, interrupt);
    // A 401 from get_access_token itself has already returned above; this one means the server
    // refused the token on the request.
    if (result || !result.error().is_server(401))
        return result;
    client.clear_token_cache();
    token = get_access_token(client, settings);
    if (!token)
        return std::unexpected(token.error());
    // The second result is final: another 401 goes to the caller, which keeps a refusing server
    // from causing a loop.
    return send_json_request(client, settings.server_url, method, path, body, *token,
                             long_request, interrupt);
}

}  // namespace kesa::net
