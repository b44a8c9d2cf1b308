// The test host: the real application state and dispatcher on a data folder, served over HTTP
// on 127.0.0.1 for the browser and end-to-end tests.
//
//   POST /invoke/<name>  body: the JSON argument object (empty: {}) -> 200 the answer's JSON,
//                        400 the failure text as a JSON string, 404 "Command <name> not found"
//   GET  /events         server-sent events: "event: <name>" and "data: <payload JSON>" for every
//                        native event; a comment line ": connected" opens the stream
//   POST /emit/<event>   body: the payload JSON (empty: null) -> 204; broadcast like a native event
//   POST /__library/hold     another connection takes the library's write lock (BEGIN EXCLUSIVE)
//                            and keeps it: the core's writes wait and then fail "database is
//                            locked", as with another program on the file -> 204, 409 if held
//   POST /__library/release  that connection commits and closes -> 204, 409 if not held
//   GET  /<path>         the page's assets: from --assets DIR when given, else the embedded table
//
// start() binds the port; run() serves until stop(), which may be called from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "util/error.hpp"

namespace httplib {
class Server;
}

namespace kesa::test_host {

class SseEventSink;

struct HostOptions {
    std::filesystem::path data_dir;
    int port = 0;  // 0: any free port
    std::optional<std::filesystem::path> assets;
};

// Reads --data-dir DIR --port N [--assets DIR]; the error text names the problem.
std::expected<HostOptions, Error> parse_host_args(int argc, char** argv);

class HostServer {
  public:
    static std::expected<std::unique_ptr<HostServer>, Error> start(HostOptions options);
    ~HostServer();

    int port() const { return port_; }
    app::AppState& state() { return *state_; }

    void run();
    void stop();

  private:
    HostServer() = default;
    void install_routes();

    HostOptions options_;
    std::shared_ptr<SseEventSink> events_;
    std::shared_ptr<app::AppState> state_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::mutex holder_mutex_;
    std::shared_ptr<store::Database> holder_;  // the connection holding the library, if any
};

}  // namespace kesa::test_host
