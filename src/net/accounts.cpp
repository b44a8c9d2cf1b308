/*
 * Carries out the account commands against the server and keeps the local settings in step with
 * them. Signup and sign-in first prove possession of the device key: the public key is sent, the
 * nonce in the answer is signed, and the ticket and signature go into the request proper.
 * Verification and sign-in both end by binding the device, which saves the new ids, drops cached
 * tokens and wakes the sync. Later commands reload those settings from the database to authorise
 * their requests. Network helpers return ApiError, which the commands turn into text.
 */
#include "net/accounts.hpp"

#include <cmath>

#include "crypto/device_key.hpp"
#include "net/auth.hpp"
#include "net/health.hpp"
#include "net/json_request.hpp"
#include "net/url_path.hpp"
#include "store/settings.hpp"
#include "util/unicode.hpp"

namespace kesa::net {

namespace {

std::unexpected<Error> api_fail(const ApiError& e) {
    return fail(format_api_error(e));
}

// Returns a pointer into value, so value must outlive it. A non-object, a missing member and a
// member of another type all give null; an empty string is accepted.
const Json* string_member(const Json& value, const char* key) {
    if (!value.is_object())
        return nullptr;
    const Json* member = find_member(value, key);
    return member && member->is_string() ? member : nullptr;
}

// Steps shared by verification and sign-in after a successful answer.
CommandAnswer bind_device(AccountContext& ctx, const std::string& base, const Json& answer,
                          store::LocalSettings settings,
                          std::optional<std::string> email_fallback) {
    // settings is this function's own copy, so returning early for a missing id leaves the stored
    // settings untouched. The fields are written together by the single save below.
    settings.server_url = base;
    const Json* account_id = string_member(answer, "accountId");
    if (!account_id)
        return fail("Missing accountId");
    settings.account_id = account_id->get<std::string>();
    // The server's address wins. Otherwise sign-in supplies the address as typed, while
    // verification supplies none and the stored address becomes empty.
    if (const Json* email = string_member(answer, "email")) {
        settings.account_email = email->get<std::string>();
    } else {
        settings.account_email = email_fallback.value_or("");
    }
    const Json* device_id = string_member(answer, "deviceId");
    if (!device_id)
        return fail("Missing deviceId");
    settings.device_id = device_id->get<std::string>();
    settings.setup_completed = true;
    if (auto saved = store::save_local_settings(ctx.db, settings); !saved)
        return fail(store::sql_error_message(saved.error()));
    // Reached only after the save succeeded, so a sync woken here finds the new ids and no token
    // cached for the previous binding.
    ctx.net.clear_token_cache();
    if (ctx.wake_sync)
        ctx.wake_sync();
    return store::local_settings_to_json(settings);
}

// Takes no settings, unlike send_authorized, so it works before any device is bound.
ApiResult<Json> post(AccountContext& ctx, const std::string& base, const char* path, Json body) {
    return send_json_request(ctx.net, base, "POST", path, body, std::nullopt, false);
}

}  // namespace

// White space goes first: " host/ " becomes "host/" and then "host". In the other order the
// trailing space would shield the slash.
std::string base_url_rule(std::string_view url) {
    return std::string(trim_trailing_slashes(unicode::trim_white_space(url)));
}

// Gives one spelling for signup, sign-in and reset, so "Ann " and "ann" are sent alike.
std::string email_rule(std::string_view email) {
    return unicode::to_lower(unicode::trim_white_space(email));
}

// Returns the pair {proofTicket, signature}. The ticket ties the later request to this exchange,
// so both values must come from the same call and go to the same base URL.
ApiResult<std::pair<std::string, std::string>> prove_device_key(ServerClient& client,
                                                                std::string_view base_url) {
    auto public_key = crypto::device_public_key_spki(client.key_path(), client.key_protection());
    if (!public_key)
        return std::unexpected(ApiError::crypto(crypto::format_crypto_error(public_key.error())));
    auto answer = send_json_request(client, base_url, "POST", "/v1/accounts/proof",
                                    Json{{"publicKey", *public_key}}, std::nullopt, false);
    if (!answer)
        return std::unexpected(answer.error());
    const Json* ticket = string_member(*answer, "proofTicket");
    if (!ticket)
        return std::unexpected(ApiError::invalid_response("missing proofTicket"));
    const Json* nonce = string_member(*answer, "nonce");
    if (!nonce)
        return std::unexpected(ApiError::invalid_response("missing nonce"));
    // The nonce is signed as the text received, without decoding it; the signature covers the
    // SHA-256 of exactly those bytes.
    auto signature = crypto::sign_with_device_key(client.key_path(), nonce->get<std::string>(),
                                                  client.key_protection());
    if (!signature)
        return std::unexpected(ApiError::crypto(crypto::format_crypto_error(signature.error())));
    return std::pair{ticket->get<std::string>(), *signature};
}

CommandAnswer account_signup(AccountContext& ctx, std::string_view url, std::string_view email,
                             std::string_view password) {
    // Normalised once and used for both the proof and the signup, so the two requests reach the
    // same server.
    const std::string base = base_url_rule(url);
    auto proof = prove_device_key(ctx.net, base);
    if (!proof)
        return api_fail(proof.error());
    // The address is normalised but the password is sent exactly as given, spaces included.
    auto answer = post(ctx, base, "/v1/accounts/signup",
                       Json{{"email", email_rule(email)},
                            {"password", password},
                            {"proofTicket", proof->first},
                            {"signature", proof->second}});
    if (!answer)
        return api_fail(answer.error());
    const Json* ticket = string_member(*answer, "registrationTicket");
    if (!ticket)
        return fail("Missing registrationTicket");
    // Nothing is stored locally yet. The caller keeps this ticket and hands it to
    // account_signup_verify, or to account_resend with reset false.
    return *ticket;
}

CommandAnswer account_signup_verify(AccountContext& ctx, std::string_view url,
                                    std::string_view registration_ticket, std::string_view code) {
    const std::string base = base_url_rule(url);
    // No new key proof is made here; the registration ticket stands for the signup that carried
    // one. A code entered as " 123 " is sent as "123".
    auto answer = post(ctx, base, "/v1/accounts/signup/verify",
                       Json{{"code", unicode::trim_white_space(code)},
                            {"registrationTicket", registration_ticket}});
    if (!answer)
        return api_fail(answer.error());
    // Loaded only once the server has accepted the code, since the request needs nothing from the
    // settings. Fields that bind_device does not set keep their stored values.
    auto settings = store::load_local_settings(ctx.db);
    if (!settings)
        return fail(store::sql_error_message(settings.error()));
    return bind_device(ctx, base, *answer, std::move(*settings), std::nullopt);
}

CommandAnswer account_signin(AccountContext& ctx, std::string_view url, std::string_view email,
                             std::string_view password) {
    // Loaded before the request because the body carries device_name; a database error therefore
    // stops the sign-in before anything is sent.
    auto settings = store::load_local_settings(ctx.db);
    if (!settings)
        return fail(store::sql_error_message(settings.error()));
    const std::string base = base_url_rule(url);
    auto proof = prove_device_key(ctx.net, base);
    if (!proof)
        return api_fail(proof.error());
    auto answer = post(ctx, base, "/v1/accounts/signin",
                       Json{{"deviceName", settings->device_name},
                            {"email", email_rule(email)},
                            {"password", password},
                            {"platform", "linux"},
                            {"proofTicket", proof->first},
                            {"signature", proof->second}});
    if (!answer)
        return api_fail(answer.error());
    // The fallback is the address as typed, not its email_rule form, and is used only when the
    // answer has no email string.
    return bind_device(ctx, base, *answer, std::move(*settings), std::string(email));
}

CommandAnswer account_resend(AccountContext& ctx, std::string_view url, std::string_view ticket,
                             bool reset) {
    const std::string base = base_url_rule(url);
    // reset selects both the path and the member name for the ticket, and the two must match. The
    // body of the answer is not read; success alone gives true.
    auto answer =
        reset ? post(ctx, base, "/v1/accounts/password-reset/resend", Json{{"resetTicket", ticket}})
              : post(ctx, base, "/v1/accounts/signup/resend", Json{{"registrationTicket", ticket}});
    if (!answer)
        return api_fail(answer.error());
    return true;
}

CommandAnswer account_reset_request(AccountContext& ctx, std::string_view url,
                                    std::string_view email) {
    const std::string base = base_url_rule(url);
    auto answer =
        post(ctx, base, "/v1/accounts/password-reset/request", Json{{"email", email_rule(email)}});
    if (!answer)
        return api_fail(answer.error());
    const Json* ticket = string_member(*answer, "resetTicket");
    if (!ticket)
        return fail("Missing resetTicket");
    // This is the ticket that account_reset_confirm expects, and account_resend when reset is
    // true.
    return *ticket;
}

CommandAnswer account_reset_confirm(AccountContext& ctx, std::string_view url,
                                    std::string_view reset_ticket, std::string_view code,
                                    std::string_view new_password) {
    const std::string base = base_url_rule(url);
    // Only the code is trimmed; the new password goes out unchanged.
    auto answer = post(ctx, base, "/v1/accounts/password-reset/confirm",
                       Json{{"code", unicode::trim_white_space(code)},
                            {"newPassword", new_password},
                            {"resetTicket", reset_ticket}});
    if (!answer)
        return api_fail(answer.error());
    // Later requests must not reuse a token obtained before the password changed. The local
    // settings stay as they are, so this neither signs in nor binds the device.
    ctx.net.clear_token_cache();
    return true;
}

// Accepts an object with named members or an array of exactly five values in the order deviceId,
// createdAt, revokedAt, name, platform. The first two are required and the rest may be null. For
// example ["d1", 1700, null, "Desk", null] gives a device named Desk with no revocation time and
// no platform. A value of the wrong type rejects the whole record.
std::optional<AccountDeviceDto> read_account_device(const Json& value) {
    // The result says whether the value is acceptable, not whether a number was found: null
    // returns true and leaves out empty.
    auto optional_number = [](const Json& v, std::optional<double>& out) {
        if (v.is_null())
            return true;
        if (!v.is_number())
            return false;
        out = v.get<double>();
        return true;
    };
    auto optional_text = [](const Json& v, std::optional<std::string>& out) {
        if (v.is_null())
            return true;
        if (!v.is_string())
            return false;
        out = v.get<std::string>();
        return true;
    };
    AccountDeviceDto dto;
    if (value.is_object()) {
        const Json* id = find_member(value, "deviceId");
        const Json* created = find_member(value, "createdAt");
        if (!id || !id->is_string() || !created || !created->is_number())
            return std::nullopt;
        dto.device_id = id->get<std::string>();
        dto.created_at = created->get<double>();
        // In the object form an optional member may also be missing, which is treated like null.
        // Present with another type, it fails the record.
        if (const Json* v = find_member(value, "revokedAt");
            v && !optional_number(*v, dto.revoked_at))
            return std::nullopt;
        if (const Json* v = find_member(value, "name"); v && !optional_text(*v, dto.name))
            return std::nullopt;
        if (const Json* v = find_member(value, "platform"); v && !optional_text(*v, dto.platform))
            return std::nullopt;
        return dto;
    }
    if (value.is_array()) {
        // The size is tested first, which keeps the indexes up to 4 in range. Four values are
        // refused even if the fifth would have been null.
        if (value.size() != 5 || !value[0].is_string() || !value[1].is_number())
            return std::nullopt;
        dto.device_id = value[0].get<std::string>();
        dto.created_at = value[1].get<double>();
        if (!optional_number(value[2], dto.revoked_at) || !optional_text(value[3], dto.name) ||
            !optional_text(value[4], dto.platform))
            return std::nullopt;
        return dto;
    }
    return std::nullopt;
}

ApiResult<std::vector<AccountDeviceDto>> fetch_account_devices(
    ServerClient& client, const store::LocalSettings& settings) {
    auto answer = send_authorized(client, settings, "GET", "/v1/accounts/me", std::nullopt, false);
    if (!answer)
        return std::unexpected(answer.error());
    // find_member is called only on an object, so any other answer ends in the missing devices
    // error instead.
    const Json* devices = answer->is_object() ? find_member(*answer, "devices") : nullptr;
    if (!devices || !devices->is_array())
        return std::unexpected(ApiError::invalid_response("missing devices"));
    // An entry that cannot be read is left out rather than failing the list: three entries with
    // one malformed give two devices. An empty array is a valid empty list.
    std::vector<AccountDeviceDto> list;
    for (const auto& element : *devices)
        if (auto dto = read_account_device(element))
            list.push_back(std::move(*dto));
    return list;
}

// Writes all five members for each device, with null for absent values, so readers can rely on the
// keys. Extra members sent by the server do not get through, because only the parsed fields are
// written.
Json serialize_account_devices(const std::vector<AccountDeviceDto>& devices) {
    auto number = [](std::optional<double> v) {
        // JSON cannot express infinity or NaN, so such a number is written as null, even for
        // createdAt.
        return v && std::isfinite(*v) ? Json(*v) : Json(nullptr);
    };
    auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json list = Json::array();
    for (const auto& d : devices) {
        Json item = Json::object();
        item["deviceId"] = d.device_id;
        item["createdAt"] = number(d.created_at);
        item["revokedAt"] = number(d.revoked_at);
        item["name"] = text(d.name);
        item["platform"] = text(d.platform);
        list.push_back(std::move(item));
    }
    return list;
}

CommandAnswer account_devices(AccountContext& ctx) {
    auto settings = store::load_local_settings(ctx.db);
    if (!settings)
        return fail(store::sql_error_message(settings.error()));
    auto devices = fetch_account_devices(ctx.net, *settings);
    if (!devices)
        return api_fail(devices.error());
    return serialize_account_devices(*devices);
}

CommandAnswer account_revoke_device(AccountContext& ctx, std::string_view device_id) {
    auto settings = store::load_local_settings(ctx.db);
    if (!settings)
        return fail(store::sql_error_message(settings.error()));
    // Refused before anything is sent. Leaving from this device goes through account_signout,
    // which also clears the local device id and the token cache.
    if (device_id == settings->device_id)
        return fail("Use sign out for this device");
    // The id becomes part of the request path, so its form is checked first and it is then encoded
    // as a single segment.
    if (!is_path_id(device_id))
        return fail("invalid device id");
    auto revoked = send_authorized(ctx.net, *settings, "DELETE",
                                   "/v1/accounts/devices/" + encode_path_segment(device_id),
                                   std::nullopt, false);
    if (!revoked)
        return api_fail(revoked.error());
    // The list is fetched again so that the reply shows the server's state after the removal. An
    // error from this second request does not mean that the revocation failed.
    auto devices = fetch_account_devices(ctx.net, *settings);
    if (!devices)
        return api_fail(devices.error());
    return serialize_account_devices(*devices);
}

CommandAnswer account_signout(AccountContext& ctx) {
    auto settings = store::load_local_settings(ctx.db);
    if (!settings)
        return fail(store::sql_error_message(settings.error()));
    // Signing out never fails because of the server.
    (void)send_authorized(ctx.net, *settings, "POST", "/v1/accounts/signout", Json::object(),
                          false);
    // Comes after the sign-out request, which is itself authorised and may use a cached token.
    ctx.net.clear_token_cache();
    // Only the device id and the consent are reset. The server URL, account id and address remain
    // stored, and setup still counts as completed.
    settings->device_id.clear();
    settings->processing_consent = false;
    if (auto saved = store::save_local_settings(ctx.db, *settings); !saved)
        return fail(store::sql_error_message(saved.error()));
    if (ctx.wake_sync)
        ctx.wake_sync();
    return store::local_settings_to_json(*settings);
}

CommandAnswer account_replace_key(AccountContext& ctx) {
    // Cleared before the key changes, so tokens obtained with the old key are gone even if the
    // replacement fails; they can then be requested again with the old key.
    ctx.net.clear_token_cache();
    // The new key is renamed over the old one, so a failure leaves the old key usable.
    auto key = crypto::replace_device_key(ctx.key_path, ctx.net.key_protection());
    if (!key)
        return fail(crypto::format_crypto_error(key.error()));
    // The key has already been replaced, so trouble with the settings does not turn the result
    // into an error. Clearing the id drops the binding made with the old key; the server is not
    // contacted here.
    if (auto settings = store::load_local_settings(ctx.db)) {
        settings->device_id.clear();
        (void)store::save_local_settings(ctx.db, *settings);
    }
    if (ctx.wake_sync)
        ctx.wake_sync();
    return true;
}

CommandAnswer check_server_health_command(AccountContext& ctx,
                                          const std::optional<std::string>& url) {
    std::string base;
    // A blank URL counts as absent: "  " checks the saved server, and so does no value at all. The
    // settings are read only in that case, so a given URL can be checked without the database.
    if (url && !unicode::trim_white_space(*url).empty()) {
        base = *url;
    } else {
        auto settings = store::load_local_settings(ctx.db);
        if (!settings)
            return fail(store::sql_error_message(settings.error()));
        base = settings->server_url;
    }
    auto health = check_server_health(ctx.net, base);
    if (!health)
        return api_fail(health.error());
    return server_health_to_json(*health);
}

}  // namespace kesa::net
