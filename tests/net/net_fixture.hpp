// Shared set-up of the server-client tests: a fake server on 127.0.0.1, a client whose default
// origin is that server, a device key in a temporary folder protected by a wrapping-key file
// there, and a clock the test moves.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "crypto/key_protection.hpp"
#include "fake_server/fake_server.hpp"
#include "net/accounts.hpp"
#include "net/json_request.hpp"
#include "net/server_client.hpp"
#include "support/temp_dir.hpp"

namespace kesa::test {

// A clock that stands still until a test advances it. It starts at 1000 hours, so times a few
// minutes back are still positive. The counter is atomic, so another thread may read the time
// while the test moves it.
struct ManualClock {
    std::atomic<int64_t> ms{0};
    net::Clock::time_point now() const {
        return net::Clock::time_point(std::chrono::hours(1000) +
                                      std::chrono::milliseconds(ms.load()));
    }
    void advance(std::chrono::milliseconds d) { ms += d.count(); }
};

// Tests either use the ready client or build others from options and make_client. All of them
// share this server, clock and folder.
struct NetFixture {
    TempDir dir;
    FakeServer server;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<net::ServerClient> client;

    // The client is made in the constructor body, when the server already has an origin to give.
    NetFixture() { client = make_client(server.origin(), ""); }

    // An empty dev_origin means there is no second server to fall back on. Tests change single
    // fields, such as a timeout or a size limit, before they pass the result to make_client.
    net::ServerClientOptions options(const std::string& default_origin,
                                     const std::string& dev_origin) {
        net::ServerClientOptions o;
        o.origins = {default_origin, dev_origin, ""};
        // The lambda holds the clock itself rather than the fixture, so a client that outlives the
        // fixture can still ask for the time.
        auto c = clock;
        o.now = [c] { return c->now(); };
        o.key_protection = std::make_shared<crypto::KeyProtection>(
            std::vector<std::shared_ptr<crypto::WrappingKeyStore>>{
                crypto::file_key_store(dir / "config/Kesa/device-key-wrap.key")});
        return o;
    }

    std::shared_ptr<net::ServerClient> make_client(const std::string& default_origin,
                                                   const std::string& dev_origin) {
        return make_client(options(default_origin, dev_origin));
    }
    std::shared_ptr<net::ServerClient> make_client(
        net::ServerClientOptions o, const std::string& key_name = "device-p256.key") {
        // Clients with the same key_name share one device key file; another name gives a separate
        // device. A failure throws because GoogleTest's fatal assertions work only in functions
        // that return void; the exception still fails the test.
        auto built = net::build_server_client(dir / "data" / key_name, std::move(o));
        if (!built)
            throw std::runtime_error(built.error());
        return *built;
    }

    // Signs this client's device in to an account on the fake server; the device id.
    std::string sign_in_device(net::ServerClient& c, const std::string& email = "dev@example.com",
                               const std::string& password = "password-123456") {
        // The account is created on first use only, so a second client can sign in to the same
        // one. It must then give the password of the first call.
        if (!server.account(email))
            server.add_account(email, password);
        // The server wants proof of the device key with the sign-in, so the proof is fetched
        // first: a ticket and the signature that goes with it.
        auto proof = prove(c);
        auto answer = net::send_json_request(c, server.origin(), "POST", "/v1/accounts/signin",
                                             Json{{"deviceName", "Test"},
                                                  {"email", email},
                                                  {"password", password},
                                                  {"platform", "linux"},
                                                  {"proofTicket", proof.first},
                                                  {"signature", proof.second}},
                                             std::nullopt, false);
        if (!answer)
            throw std::runtime_error(net::format_api_error(answer.error()));
        return (*answer)["deviceId"].get<std::string>();
    }

    // Returns the proof ticket first and the signature second, the order sign_in_device counts on.
    std::pair<std::string, std::string> prove(net::ServerClient& c) {
        auto proof = net::prove_device_key(c, server.origin());
        if (!proof)
            throw std::runtime_error(net::format_api_error(proof.error()));
        return *proof;
    }
};

}  // namespace kesa::test
