// FakeServer: the project's stand-in for the processing and sync server, on 127.0.0.1.
//
// It speaks the server API as the client uses it (see server_api.hpp for what is built in):
// device proofs and challenges verified against the registered public keys, accounts, devices,
// tickets and codes, access tokens, health, the update manifest and blobs by SHA-256. Tests
// add endpoints with route() and script failures with script(): a scripted answer matches
// method and path, is used `times` times, and may delay, reset the connection mid-body or
// gzip its body.
//
// Thread-safety: every member may be called from the test thread while the server's own
// threads answer requests. Handlers run on the server's threads, several at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/json.hpp"

namespace httplib {
class Server;
}

namespace kesa::test {

struct FakeRequest {
    std::string method;
    std::string path;                                // percent-decoded
    std::string target;                              // as sent, with the query
    std::multimap<std::string, std::string> params;  // query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<std::string> captures;  // the path pattern's groups

    // First header of that name (case-insensitive), "" when absent.
    std::string header(std::string_view name) const;
    std::optional<std::string> param(const std::string& name) const;
    // The body as JSON; a discarded value when it does not parse.
    Json json() const;
};

struct FakeReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;

    static FakeReply json(int status, const Json& body);
    static FakeReply error(int status, std::string_view detail);  // {"detail": ...}
    static FakeReply empty(int status);
    static FakeReply text(int status, std::string body, std::string content_type = "text/html");
};

enum class Fault {
    None,
    ResetMidBody,  // headers and half the body, then the connection closes
    Gzip,          // the body is sent gzip-compressed with Content-Encoding: gzip
};

struct Scripted {
    FakeReply reply;
    int delay_ms = 0;
    Fault fault = Fault::None;
    bool pass_through = false;  // only the delay and fault; the normal handler answers
    int times = 1;              // negative: every time
};

class FakeServer {
  public:
    using Handler = std::function<FakeReply(const FakeRequest&)>;

    // Listens on 127.0.0.1 (port 0: a free port) with the built-in server API installed.
    explicit FakeServer(int port = 0);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int port() const { return port_; }
    std::string origin() const;  // http://127.0.0.1:PORT

    // Adds an endpoint; newer routes win over older ones, so tests may override built-ins.
    // path_pattern is a regular expression matched against the whole path (no query).
    void route(std::string method, std::string path_pattern, Handler handler);
    void script(std::string method, std::string path_pattern, Scripted scripted);
    void clear_scripts();

    std::vector<FakeRequest> requests() const;
    size_t count(std::string_view method, std::string_view path) const;
    void clear_requests();

    // ---- state of the built-in API (all under one lock) ----
    struct Device {
        std::string device_id;
        std::string account_id;
        std::string public_key;  // SPKI, Base64
        std::string name;
        std::string platform;
        double created_at = 0;
        std::optional<double> revoked_at;
    };
    struct Account {
        std::string account_id;
        std::string email;
        std::string password;
    };

    // A confirmed account, for tests that start signed up.
    std::string add_account(const std::string& email, const std::string& password);
    std::optional<Account> account(const std::string& email) const;
    std::vector<Device> devices() const;
    std::optional<Device> device(const std::string& device_id) const;
    // The code e-mailed for a registration or reset ticket.
    std::optional<std::string> code_for(const std::string& ticket) const;
    // The value the token answer carries as "expiresIn"; a discarded Json leaves it out.
    void set_token_expires_in(Json value);
    void set_health(Json value);
    // The manifest at /updates/{platform}.json; nullopt: 404.
    void set_manifest(std::optional<Json> value, const std::string& platform = "linux");
    void put_blob(const std::string& sha256, std::string bytes);
    std::optional<std::string> blob(const std::string& sha256) const;
    void set_blob_limit(size_t bytes);
    // The sync store of an account. put_sync_item adds an item as another device's accepted
    // change (its "revision" kept when given, else the entity's next; payloadHash computed when
    // absent) and wakes long polls; the seq it got.
    int64_t put_sync_item(const std::string& account_id, Json item,
                          const std::string& origin_device_id);
    // The same, as a push stores it: only when the item's baseRevision is the entity's server
    // revision, which the item then gets one above. Otherwise nothing is stored and the error is
    // the server's current item (null for an entity it does not hold).
    std::expected<int64_t, Json> put_sync_item_on_base(const std::string& account_id, Json item,
                                                       const std::string& origin_device_id);
    std::vector<Json> sync_log(const std::string& account_id) const;
    std::optional<Json> sync_item(const std::string& account_id, const std::string& type,
                                  const std::string& id) const;
    int64_t sync_head(const std::string& account_id) const;
    // The longest a long poll is held (at most its own wait).
    void set_long_poll_limit(std::chrono::milliseconds limit);
    // Asked from beyond an account's head, the feed answers at once with the head as its
    // cursor, as a server restored from an older state does. Off (the default), it answers
    // with the position asked from, and a long poll waits for a change past it.
    void set_feed_reports_head(bool on);
    // Decides, before the push handler looks at them, whether a well-formed push is refused as
    // a whole: called with the pushing device's account and the items, under no lock of the
    // server's; a reply refuses the push. Empty (the default): every push is handled.
    using PushRefusal =
        std::function<std::optional<FakeReply>(const std::string& account_id, const Json& items)>;
    void set_push_refusal(PushRefusal refusal);
    // Refuses for good, as a server refuses an item it will never take, every push that carries
    // one of these notes: 422 "item_refused". Empty (the default): none.
    void set_refused_notes(std::set<std::string> note_ids);
    // On: every well-formed push is answered 200 {"accepted":[],"conflicts":[]}, taking nothing
    // and refusing nothing.
    void set_push_takes_nothing(bool on);
    // The hash a real server records with a change: SHA-256 of "deletedAt:" (or ":") and the
    // payload's canonical text.
    static std::string sync_payload_hash(const Json& payload, std::optional<int64_t> deleted_at);

    // Every token issued so far, oldest first.
    std::vector<std::string> issued_tokens() const;

    // For authorised endpoints: the device of a valid, unrevoked bearer token.
    std::optional<Device> authenticate(const FakeRequest& request) const;

    // Verifies a Base64 DER ECDSA P-256 SHA-256 signature against a Base64 SPKI public key.
    static bool verify_signature(const std::string& spki_base64, std::string_view message,
                                 const std::string& signature_base64);
    // True for a Base64 SubjectPublicKeyInfo of a P-256 ECDSA key.
    static bool valid_public_key(const std::string& spki_base64);

    // Internal state shared with the built-in API.
    struct State;
    State& state() { return *state_; }
    std::mutex& state_mutex() const { return state_mutex_; }

  private:
    struct Route {
        std::string method;
        std::regex pattern;
        Handler handler;
    };
    struct Script {
        std::string method;
        std::regex pattern;
        Scripted scripted;
    };
    void handle(FakeRequest request, void* response);

    std::unique_ptr<httplib::Server> http_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex routes_mutex_;
    std::vector<Route> routes_;
    std::vector<Script> scripts_;
    mutable std::mutex log_mutex_;
    std::vector<FakeRequest> log_;
    mutable std::mutex state_mutex_;
    std::unique_ptr<State> state_;
};

// An origin on 127.0.0.1 where nothing listens (connections are refused).
std::string unreachable_origin();

}  // namespace kesa::test
