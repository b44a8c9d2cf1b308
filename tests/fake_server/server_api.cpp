/*
 * Registers the account, sign-in, token, update and blob endpoints on a FakeServer as lambdas over
 * one shared State. A client asks for a proof ticket and nonce, signs the nonce with its key, and
 * spends the ticket on signup or signin, which ties the key to a device. The device then signs a
 * challenge nonce to get an access token, and the endpoints for the caller's own account, devices
 * and blobs check that token through authenticate. Handlers hold the state mutex while they touch
 * State, and those that authenticate do so before locking.
 */
#include "fake_server/server_api.hpp"

#include <botan/hash.h>
#include <botan/hex.h>
#include <chrono>
#include <random>

#include "fake_server/multipart.hpp"

namespace kesa::test {

namespace {

// Draws n characters from the 62 letters and digits. The engine is thread_local, so handlers on
// different threads share no generator state and need no lock here.
std::string random_text(size_t n) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    // sizeof counts the terminating NUL of the literal, hence 63 - 1 = 62; without the subtraction
    // a NUL could end up in a ticket or nonce.
    for (size_t i = 0; i < n; ++i) out.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
    return out;
}

// Wall-clock time since the Unix epoch as a double, so fractions of a second survive in createdAt
// and revokedAt.
double unix_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The false argument makes hex_encode write lower-case digits, which matters because the blob
// upload compares this text with the path exactly.
std::string sha256_hex(std::string_view data) {
    auto hash = Botan::HashFunction::create_or_throw("SHA-256");
    hash->update(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    return Botan::hex_encode(hash->final(), false);
}

// A string member, or nullopt.
std::optional<std::string> str(const Json& body, const char* key) {
    // A body that is not an object, or a member of another type such as a number, counts as
    // absent, so handlers have one missing case to deal with and get<std::string> cannot throw.
    if (!body.is_object())
        return std::nullopt;
    auto it = body.find(key);
    if (it == body.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

Json device_json(const FakeServer::Device& d) {
    Json j{{"deviceId", d.device_id}, {"createdAt", d.created_at}};
    // A live device carries revokedAt as an explicit null, so the member is present in either
    // case.
    j["revokedAt"] = d.revoked_at ? Json(*d.revoked_at) : Json(nullptr);
    j["name"] = d.name;
    j["platform"] = d.platform;
    return j;
}

// Checks a proof ticket and its signature; the proof is used up.
std::optional<std::string> redeem_proof(FakeServer::State& s, const Json& body) {
    auto ticket = str(body, "proofTicket");
    auto signature = str(body, "signature");
    if (!ticket || !signature)
        return std::nullopt;
    auto it = s.proofs.find(*ticket);
    if (it == s.proofs.end())
        return std::nullopt;
    // Copied before the erase, which invalidates the iterator. Erasing ahead of the signature
    // check means a wrong signature also spends the ticket, and the client has to ask for a new
    // proof.
    auto proof = it->second;
    s.proofs.erase(it);
    if (!FakeServer::verify_signature(proof.public_key, proof.nonce, *signature))
        return std::nullopt;
    return proof.public_key;
}

}  // namespace

// The lambdas keep references and a pointer into the server, so it must outlive its routes. Call
// this once per server; it also installs the command job and sync routes.
void install_server_api(FakeServer& server) {
    auto& s = server.state();
    auto& m = server.state_mutex();
    FakeServer* srv = &server;

    server.route("POST", "/v1/accounts/proof", [&s, &m](const FakeRequest& r) {
        auto key = str(r.json(), "publicKey");
        if (!key || !FakeServer::valid_public_key(*key))
            return FakeReply::error(400, "invalid_public_key");
        std::lock_guard lock(m);
        // next_id keeps tickets unique through the counter; the random tail makes them
        // unpredictable from the number alone.
        std::string ticket = s.next_id("proof-") + "-" + random_text(8);
        std::string nonce = random_text(32);
        s.proofs[ticket] = {*key, nonce};
        return FakeReply::json(200, Json{{"proofTicket", ticket}, {"nonce", nonce}});
    });

    server.route("POST", "/v1/accounts/signup", [&s, &m](const FakeRequest& r) {
        Json body = r.json();
        auto email = str(body, "email");
        auto password = str(body, "password");
        if (!email || !password)
            return FakeReply::error(422, "invalid_request");
        std::lock_guard lock(m);
        // The proof is redeemed before the e-mail is looked up, so a 409 for a taken address has
        // already used up the ticket. The 422 above comes earlier and leaves it usable.
        auto key = redeem_proof(s, body);
        if (!key)
            return FakeReply::error(400, "invalid_proof");
        if (s.accounts.count(*email))
            return FakeReply::error(409, "email_taken");
        std::string ticket = s.next_id("reg-") + "-" + random_text(8);
        // The code follows from the counter that next_id has just raised: a ticket starting with
        // "reg-7-" gets the code "100007", which a test can work out from the ticket. Nothing is
        // added to the accounts until the code is verified.
        s.registrations[ticket] = {*email, *password, *key, std::to_string(100000 + s.counter)};
        return FakeReply::json(200, Json{{"registrationTicket", ticket}});
    });

    server.route("POST", "/v1/accounts/signup/verify", [&s, &m](const FakeRequest& r) {
        Json body = r.json();
        auto ticket = str(body, "registrationTicket");
        auto code = str(body, "code");
        std::lock_guard lock(m);
        // A missing ticket is mapped to end(), so it gets the same answer as an unknown one.
        auto it = ticket ? s.registrations.find(*ticket) : s.registrations.end();
        if (it == s.registrations.end())
            return FakeReply::error(400, "invalid_ticket");
        // A wrong code leaves the registration in place, and the client may try again with the
        // same ticket.
        if (!code || *code != it->second.code)
            return FakeReply::error(400, "invalid_code");
        // Copied because the erase below destroys the entry that the new account and device are
        // built from.
        auto reg = it->second;
        s.registrations.erase(it);
        FakeServer::Account account{s.next_id("acct-"), reg.email, reg.password};
        s.accounts[reg.email] = account;
        // Name and platform start out empty; PUT /v1/accounts/device fills them in later. The key
        // is the one proved at signup, so this device can request a token without signing in.
        FakeServer::Device device{s.next_id("dev-"), account.account_id, reg.public_key, "", "",
                                  unix_seconds(),    std::nullopt};
        s.devices[device.device_id] = device;
        return FakeReply::json(200, Json{{"accountId", account.account_id},
                                         {"email", account.email},
                                         {"deviceId", device.device_id}});
    });

    server.route("POST", "/v1/accounts/signup/resend", [&s, &m](const FakeRequest& r) {
        auto ticket = str(r.json(), "registrationTicket");
        std::lock_guard lock(m);
        auto it = ticket ? s.registrations.find(*ticket) : s.registrations.end();
        if (it == s.registrations.end())
            return FakeReply::error(400, "invalid_ticket");
        // The counter is raised here as no new ticket is made. With the counter at 7 the new code
        // is "200008", and the earlier one stops working; the ticket stays the same.
        it->second.code = std::to_string(200000 + ++s.counter);
        return FakeReply::empty(204);
    });

    server.route("POST", "/v1/accounts/signin", [&s, &m](const FakeRequest& r) {
        Json body = r.json();
        auto email = str(body, "email");
        auto password = str(body, "password");
        std::lock_guard lock(m);
        auto account = email ? s.accounts.find(*email) : s.accounts.end();
        // Unknown e-mail, missing password and wrong password share one answer. The check comes
        // before redeem_proof, so a failed password does not cost the client its proof.
        if (account == s.accounts.end() || !password || *password != account->second.password)
            return FakeReply::error(401, "invalid_credentials");
        auto key = redeem_proof(s, body);
        if (!key)
            return FakeReply::error(400, "invalid_proof");
        // Signing in again with the same key reuses the live device of this account. A revoked
        // device is passed over, so its key gets a fresh device id instead of coming back to life.
        const FakeServer::Device* found = nullptr;
        for (auto& [id, d] : s.devices)
            if (d.account_id == account->second.account_id && d.public_key == *key && !d.revoked_at)
                found = &d;
        std::string device_id;
        if (found) {
            device_id = found->device_id;
        } else {
            // deviceName and platform are read for a new device only; a reused one keeps what it
            // has.
            FakeServer::Device device{s.next_id("dev-"),
                                      account->second.account_id,
                                      *key,
                                      str(body, "deviceName").value_or(""),
                                      str(body, "platform").value_or(""),
                                      unix_seconds(),
                                      std::nullopt};
            device_id = device.device_id;
            s.devices[device_id] = device;
        }
        return FakeReply::json(200, Json{{"accountId", account->second.account_id},
                                         {"email", account->second.email},
                                         {"deviceId", device_id}});
    });

    server.route("POST", "/v1/accounts/password-reset/request", [&s, &m](const FakeRequest& r) {
        auto email = str(r.json(), "email");
        if (!email)
            return FakeReply::error(422, "invalid_request");
        std::lock_guard lock(m);
        std::string ticket = s.next_id("reset-") + "-" + random_text(8);
        // The e-mail is not checked against the accounts, so an unknown address gets a ticket too.
        // The code again follows the counter: "reset-9-" goes with "300009".
        s.resets[ticket] = {*email, std::to_string(300000 + s.counter)};
        return FakeReply::json(200, Json{{"resetTicket", ticket}});
    });

    server.route("POST", "/v1/accounts/password-reset/resend", [&s, &m](const FakeRequest& r) {
        auto ticket = str(r.json(), "resetTicket");
        std::lock_guard lock(m);
        auto it = ticket ? s.resets.find(*ticket) : s.resets.end();
        if (it == s.resets.end())
            return FakeReply::error(400, "invalid_ticket");
        // Replaces the code under the same ticket, for example "400010" when the counter stood at
        // 9.
        it->second.code = std::to_string(400000 + ++s.counter);
        return FakeReply::json(200, Json{{"sent", true}});
    });

    server.route("POST", "/v1/accounts/password-reset/confirm", [&s, &m](const FakeRequest& r) {
        Json body = r.json();
        auto ticket = str(body, "resetTicket");
        auto code = str(body, "code");
        auto password = str(body, "newPassword");
        std::lock_guard lock(m);
        auto it = ticket ? s.resets.find(*ticket) : s.resets.end();
        if (it == s.resets.end())
            return FakeReply::error(400, "invalid_ticket");
        if (!code || *code != it->second.code)
            return FakeReply::error(400, "invalid_code");
        // A reset for an address without an account changes no password but still answers 204 and
        // uses up the ticket.
        if (auto account = s.accounts.find(it->second.email);
            account != s.accounts.end() && password)
            account->second.password = *password;
        s.resets.erase(it);
        return FakeReply::empty(204);
    });

    server.route("POST", "/v1/auth/challenge", [&s, &m](const FakeRequest& r) {
        auto device_id = str(r.json(), "deviceId");
        std::lock_guard lock(m);
        auto it = device_id ? s.devices.find(*device_id) : s.devices.end();
        // Revoked devices are turned away here and once more when the token is requested, as
        // revocation may fall between the two calls.
        if (it == s.devices.end() || it->second.revoked_at)
            return FakeReply::error(401, "unknown_device");
        std::string id = s.next_id("chal-");
        std::string nonce = random_text(32);
        s.challenges[id] = {*device_id, nonce};
        return FakeReply::json(200, Json{{"challengeId", id}, {"nonce", nonce}});
    });

    server.route("POST", "/v1/auth/token", [&s, &m](const FakeRequest& r) {
        Json body = r.json();
        auto device_id = str(body, "deviceId");
        auto challenge_id = str(body, "challengeId");
        auto signature = str(body, "signature");
        std::lock_guard lock(m);
        auto challenge = challenge_id ? s.challenges.find(*challenge_id) : s.challenges.end();
        // A challenge belongs to the device it was issued for. A request naming another device is
        // refused without spending it.
        if (challenge == s.challenges.end() || !device_id ||
            challenge->second.device_id != *device_id)
            return FakeReply::error(401, "invalid_challenge");
        // The nonce is copied out and the challenge erased before the signature is verified, so
        // each challenge allows one attempt, whether or not it succeeds.
        auto nonce = challenge->second.nonce;
        s.challenges.erase(challenge);
        auto device = s.devices.find(*device_id);
        if (device == s.devices.end() || device->second.revoked_at || !signature ||
            !FakeServer::verify_signature(device->second.public_key, nonce, *signature))
            return FakeReply::error(401, "invalid_signature");
        std::string token = "tok-" + random_text(24);
        s.tokens[token] = *device_id;
        // Unlike the tokens map, this list keeps the order of issue.
        s.issued_tokens.push_back(token);
        Json answer{{"accessToken", token}};
        // A test can set expires_in to a discarded JSON value to have the member left out, or to
        // any other JSON to see how the client copes with it.
        if (!s.expires_in.is_discarded())
            answer["expiresIn"] = s.expires_in;
        return FakeReply::json(200, answer);
    });

    server.route("GET", "/v1/accounts/me", [srv, &s, &m](const FakeRequest& r) {
        auto me = srv->authenticate(r);
        if (!me)
            return FakeReply::error(401, "invalid_token");
        std::lock_guard lock(m);
        Json devices = Json::array();
        std::string email;
        // The accounts are keyed by e-mail while the caller is known by account id, so the address
        // has to be found by a scan.
        for (const auto& [e, a] : s.accounts)
            if (a.account_id == me->account_id)
                email = e;
        // Revoked devices are listed too, with their revokedAt set.
        for (const auto& [id, d] : s.devices)
            if (d.account_id == me->account_id)
                devices.push_back(device_json(d));
        return FakeReply::json(
            200, Json{{"accountId", me->account_id}, {"email", email}, {"devices", devices}});
    });

    server.route("DELETE", "/v1/accounts/devices/([^/]+)", [srv, &s, &m](const FakeRequest& r) {
        auto me = srv->authenticate(r);
        if (!me)
            return FakeReply::error(401, "invalid_token");
        std::lock_guard lock(m);
        auto it = s.devices.find(r.captures.at(0));
        // A device of another account gets the same 404 as one that does not exist.
        if (it == s.devices.end() || it->second.account_id != me->account_id)
            return FakeReply::error(404, "device_not_found");
        // The record stays in the map with a time stamp, which is what the challenge, token and
        // signin handlers test.
        it->second.revoked_at = unix_seconds();
        return FakeReply::empty(204);
    });

    server.route("POST", "/v1/accounts/signout", [srv, &s, &m](const FakeRequest& r) {
        auto me = srv->authenticate(r);
        if (!me)
            return FakeReply::error(401, "invalid_token");
        std::lock_guard lock(m);
        s.devices[me->device_id].revoked_at = unix_seconds();
        return FakeReply::json(200, Json{{"ok", true}});
    });

    server.route("GET", "/healthz", [&s, &m](const FakeRequest&) {
        std::lock_guard lock(m);
        return FakeReply::json(200, s.health);
    });

    server.route("GET", "/updates/([a-z0-9]+)\\.json", [&s, &m](const FakeRequest& r) {
        std::lock_guard lock(m);
        auto it = s.manifests.find(r.captures.at(0));
        if (it == s.manifests.end())
            return FakeReply::error(404, "not_found");
        return FakeReply::json(200, it->second);
    });

    server.route("GET", "/v1/sync/blobs/([^/]+)", [srv, &s, &m](const FakeRequest& r) {
        // The token proves that the caller is signed in, but blobs are not kept per account:
        // whoever is signed in can read a blob by its hash.
        if (!srv->authenticate(r))
            return FakeReply::error(401, "invalid_token");
        std::lock_guard lock(m);
        auto it = s.blobs.find(r.captures.at(0));
        if (it == s.blobs.end())
            return FakeReply::error(404, "blob_not_found");
        return FakeReply::text(200, it->second, "application/octet-stream");
    });

    server.route("PUT", "/v1/sync/blobs/([^/]+)", [srv, &s, &m](const FakeRequest& r) {
        if (!srv->authenticate(r))
            return FakeReply::error(401, "invalid_token");
        std::lock_guard lock(m);
        // A body of exactly blob_limit bytes is still accepted. The size is tested before the
        // hash, so an oversized body gets 413 even when its hash is wrong too.
        if (r.body.size() > s.blob_limit)
            return FakeReply::empty(413);
        // The path must be the lower-case hash of the body; the same digits in upper case are a
        // mismatch. Uploading a blob again therefore just rewrites equal bytes.
        if (sha256_hex(r.body) != r.captures.at(0))
            return FakeReply::error(400, "sha256_mismatch");
        s.blobs[r.captures.at(0)] = r.body;
        return FakeReply::json(201, Json{{"stored", true}});
    });

    install_command_jobs(server);
    install_sync_api(server);
}

}  // namespace kesa::test
