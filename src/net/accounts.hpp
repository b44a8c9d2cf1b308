// The account commands: sign-up with its e-mailed code, sign-in, resend, password reset, the
// account's devices, revocation, sign-out and key replacement, and the health command. They
// answer the JSON the page receives or the error text it shows.
//
// Each command is a blocking call meant for a task thread; several may run at once. The
// database lock is taken only inside load/save of the settings, the token-cache lock only to
// empty the cache.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/api_error.hpp"
#include "net/server_client.hpp"
#include "store/database.hpp"
#include "store/settings.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace kesa::net {

// What the account commands need of the application state.
struct AccountContext {
    store::Database& db;
    ServerClient& net;
    std::filesystem::path key_path;
    // The sync engine's wake signal. The sync loop runs the full synchronisation that follows a
    // sign-in, so that the sign-in answers without waiting for a pass that may take long.
    std::function<void()> wake_sync;
};

using CommandAnswer = std::expected<Json, Error>;

// White space trimmed, then every trailing "/".
std::string base_url_rule(std::string_view url);
// White space trimmed, then the full Unicode lower-case mapping.
std::string email_rule(std::string_view email);

// The device key's public half sent to /v1/accounts/proof, and the signature over the nonce:
// {proofTicket, signature}.
ApiResult<std::pair<std::string, std::string>> prove_device_key(ServerClient& client,
                                                                std::string_view base_url);

CommandAnswer account_signup(AccountContext& ctx, std::string_view url, std::string_view email,
                             std::string_view password);
CommandAnswer account_signup_verify(AccountContext& ctx, std::string_view url,
                                    std::string_view registration_ticket, std::string_view code);
CommandAnswer account_signin(AccountContext& ctx, std::string_view url, std::string_view email,
                             std::string_view password);
CommandAnswer account_resend(AccountContext& ctx, std::string_view url, std::string_view ticket,
                             bool reset);
CommandAnswer account_reset_request(AccountContext& ctx, std::string_view url,
                                    std::string_view email);
CommandAnswer account_reset_confirm(AccountContext& ctx, std::string_view url,
                                    std::string_view reset_ticket, std::string_view code,
                                    std::string_view new_password);

struct AccountDeviceDto {
    std::string device_id;
    double created_at = 0;
    std::optional<double> revoked_at;
    std::optional<std::string> name;
    std::optional<std::string> platform;
};

// One element of the server's "devices": the object form or the array of five values.
std::optional<AccountDeviceDto> read_account_device(const Json& value);
ApiResult<std::vector<AccountDeviceDto>> fetch_account_devices(
    ServerClient& client, const store::LocalSettings& settings);
// The device list the page receives: deviceId, createdAt, revokedAt, name, platform; null for
// absent or non-finite values.
Json serialize_account_devices(const std::vector<AccountDeviceDto>& devices);

CommandAnswer account_devices(AccountContext& ctx);
CommandAnswer account_revoke_device(AccountContext& ctx, std::string_view device_id);
CommandAnswer account_signout(AccountContext& ctx);
CommandAnswer account_replace_key(AccountContext& ctx);

// url absent or blank: the saved serverUrl.
CommandAnswer check_server_health_command(AccountContext& ctx,
                                          const std::optional<std::string>& url);

}  // namespace kesa::net
