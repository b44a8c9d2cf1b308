// ServerClient: the one object through which the program talks to its server. It holds the
// HTTP client settings (normal, long and probe, each in a standard and a development variant),
// the device key path, the access-token cache and the server-choice cache.
//
// Every server call starts from a base URL, which expands into one or two candidate origins
// (server_candidates); with two, order_server_candidates puts first the one that answered a
// parallel health probe first and remembers that choice for 120 seconds.
//
// Thread-safety: all members may be used from any number of threads at once. The server-choice
// lock is held only for a read or write of its entry; the token-cache lock (lock_token_cache)
// is held by get_access_token across its whole exchange. Calls block their thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/key_protection.hpp"

namespace kesa::net {

using Clock = std::chrono::steady_clock;

// The fixed pair of origins. The development origin is used only when the build gives both it
// and its root certificate; tests give origins of their own.
struct ServerOrigins {
    std::string default_origin;
    std::string dev_origin;         // empty: no development pair
    std::string dev_root_cert_pem;  // PEM text for the development clients; empty: none
};

// From the build settings KESA_DEFAULT_SERVER_URL, KESA_DEV_SERVER_URL and KESA_DEV_ROOT_CERT
// (whose file the build compiles in).
ServerOrigins build_server_origins();

struct Timeouts {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds total;
};

struct ServerClientOptions {
    ServerOrigins origins = build_server_origins();
    Timeouts normal{std::chrono::milliseconds(2500), std::chrono::milliseconds(25000)};
    Timeouts long_request{std::chrono::milliseconds(2500), std::chrono::milliseconds(40000)};
    Timeouts probe{std::chrono::milliseconds(1500), std::chrono::milliseconds(2500)};
    // Largest JSON answer read (after decompression); blobs have their own limit.
    size_t max_json_body = 64u << 20;
    // The monotonic clock of the choice and token caches (tests move it).
    std::function<Clock::time_point()> now;
    // How the device key is protected at rest; null: the default stores.
    std::shared_ptr<const crypto::KeyProtection> key_protection;
};

enum class ClientKind { Normal, Long, Probe };

// Cuts a request short from another thread: interrupt() ends the request it guards at once
// (and any later one guarded by it before it starts). One interrupt guards one request at a
// time. Thread-safe.
class RequestInterrupt {
  public:
    void interrupt();
    bool interrupted() const;

  private:
    friend class ServerClient;
    mutable std::mutex mutex_;
    bool fired_ = false;
    void* multi_ = nullptr;  // the libcurl multi handle of the running request
};

// The error text of a request ended by its interrupt.
inline constexpr std::string_view kInterruptedText = "request interrupted";

// The most bytes of an error answer's body that are read. What is used of it (the code, a
// detail cut to a few hundred characters) stands at its start; the rest, however long, is not
// read, so no answer can make a refusal cost megabytes.
inline constexpr size_t kErrorAnswerBodyLimit = size_t{64} << 10;

struct HttpRequest {
    std::string method = "GET";  // GET, POST, PUT, DELETE, HEAD
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string_view> body;
    size_t max_body = 64u << 20;
    bool discard_body = false;              // stop once the status is known
    RequestInterrupt* interrupt = nullptr;  // null: the request runs to its end
};

struct HttpResult {
    bool answered = false;  // a status line and headers arrived
    long status = 0;
    std::string body;
    std::optional<std::string> error;  // no answer, or reading the body failed
    bool over_limit = false;           // the body passed max_body and was not read further
    // An error answer's body passed kErrorAnswerBodyLimit: body holds its start only.
    bool error_body_cut = false;
    bool interrupted = false;  // ended by its RequestInterrupt; nothing of it is used
};

struct ServerChoice {
    std::string base_url;
    std::string origin;
    Clock::time_point chosen_at;
};

struct TokenCache {
    std::string access_token;
    std::string cache_key;
    std::optional<Clock::time_point> expiry;
};

class ServerClient {
  public:
    ~ServerClient();
    ServerClient(const ServerClient&) = delete;
    ServerClient& operator=(const ServerClient&) = delete;

    const ServerOrigins& origins() const { return options_.origins; }
    const ServerClientOptions& options() const { return options_; }
    const std::filesystem::path& key_path() const { return key_path_; }
    const crypto::KeyProtection& key_protection() const { return *key_protection_; }
    Clock::time_point now() const { return options_.now(); }

    // One request with the client of the given kind, in its development variant when origin
    // is the development server. Refuses, before sending, URLs that are not http(s), plain http
    // to anything but a loopback address, and header values holding line breaks.
    HttpResult perform(ClientKind kind, std::string_view origin, const HttpRequest& request) const;

    // GET origin + "/healthz" on every candidate at once; the first to answer 2xx, if any.
    std::optional<std::string> probe_first(const std::vector<std::string>& candidates) const;

    std::optional<ServerChoice> server_choice() const;
    void set_server_choice(ServerChoice choice);
    // Clears the entry when its chosen origin is this one, whatever base URL it belongs to.
    void clear_server_choice_for(std::string_view origin);

    std::unique_lock<std::mutex> lock_token_cache() { return std::unique_lock(token_mutex_); }
    // Only with lock_token_cache held.
    TokenCache& token_cache() { return token_; }
    // Takes the lock and empties the entry.
    void clear_token_cache();

  private:
    friend std::expected<std::shared_ptr<ServerClient>, std::string> build_server_client(
        std::filesystem::path, ServerClientOptions);
    ServerClient(std::filesystem::path key_path, ServerClientOptions options);
    // Runs a prepared easy handle through a multi handle that the interrupt can wake.
    int perform_interruptible(void* easy, RequestInterrupt& interrupt, HttpResult& result) const;
    struct Transport;

    std::filesystem::path key_path_;
    ServerClientOptions options_;
    std::shared_ptr<const crypto::KeyProtection> key_protection_;
    std::unique_ptr<Transport> transport_;
    mutable std::mutex choice_mutex_;
    std::optional<ServerChoice> choice_;
    std::mutex token_mutex_;
    TokenCache token_;
};

// Builds the clients once; the error is the HTTP or TLS library's description.
std::expected<std::shared_ptr<ServerClient>, std::string> build_server_client(
    std::filesystem::path key_path, ServerClientOptions options = {});

// The base URL without its trailing "/"; with the partner origin after it when it is one of the
// pair (exact comparison); one empty candidate for an empty base.
std::vector<std::string> server_candidates(const ServerOrigins& origins, std::string_view base_url);
// The development origin, ASCII letters compared without regard to case, trailing "/" ignored.
bool is_dev_server_url(const ServerOrigins& origins, std::string_view url);

// The candidates of base_url, best first (may probe; never fails).
std::vector<std::string> order_server_candidates(ServerClient& client, std::string_view base_url);

// Text without its trailing "/" characters.
std::string_view trim_trailing_slashes(std::string_view text);

}  // namespace kesa::net
