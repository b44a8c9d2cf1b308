#include "host_server.hpp"

#include <httplib.h>

#include <charconv>
#include <chrono>
#include <future>
#include <memory>
#include <string_view>

#include "app/dispatch.hpp"
#include "host_shell.hpp"
#include "sse_sink.hpp"
#include "util/allocator.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

#ifdef KESA_HOST_EMBEDDED_ASSETS
#include "config/app_config.hpp"
#include "config/asset_response.hpp"
#include "config/asset_store.hpp"
#endif

namespace kesa::test_host {
namespace {

constexpr auto kKeepAlive = std::chrono::seconds(10);

// Answers go out as they are. httplib compresses a body set whole whenever the client accepts
// it, Brotli at its slowest quality first, which Chromium always does: a list of 4,000 notes
// (1.6 MB) took 4-5 s that way on a busy machine against 0.1 s plain, and on loopback
// compressing saves nothing. A body of known length given through a provider is sent unchanged.
//
// Once a large body has gone, its memory goes back to the system, as the page host does after a
// large answer: each server thread allocates from a pool of its own, and every pool would
// otherwise keep the pages of the largest answer it has sent.
void send_uncompressed(httplib::Response& res, std::string body, const std::string& type) {
    if (body.empty()) {
        // An empty body is never compressed, and a provider of length 0 would be sent without one.
        res.set_content(body, type);
        return;
    }
    auto shared = std::make_shared<std::string>(std::move(body));
    const bool large = shared->size() > kHeapTopReserve;
    res.set_content_provider(
        shared->size(), type,
        [shared](size_t offset, size_t length, httplib::DataSink& sink) {
            return sink.write(shared->data() + offset, length);
        },
        [shared, large](bool) {
            if (!large)
                return;
            std::string().swap(*shared);
            release_free_memory();
        });
}

void send_json(httplib::Response& res, int status, std::string json) {
    res.status = status;
    send_uncompressed(res, std::move(json), "application/json");
}

void send_failure(httplib::Response& res, int status, const std::string& text) {
    send_json(res, status, to_json_text(Json(text)));
}

// A body that is empty stands for the given value.
std::expected<Json, std::string> body_json(const std::string& body, Json empty) {
    if (body.find_first_not_of(" \t\r\n") == std::string::npos)
        return empty;
    auto parsed = parse_json(body);
    if (!parsed)
        return std::unexpected("invalid JSON body: " + parsed.error().text());
    return std::move(*parsed);
}

std::string extension_type(std::string_view key) {
    auto dot = key.rfind('.');
    std::string ext = dot == std::string_view::npos ? "" : std::string(key.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "html")
        return "text/html";
    if (ext == "js")
        return "text/javascript";
    if (ext == "css")
        return "text/css";
    if (ext == "ttf")
        return "application/font-sfnt";
    if (ext == "wav")
        return "audio/x-wav";
    if (ext == "woff2")
        return "font/woff2";
    if (ext == "svg")
        return "image/svg+xml";
    if (ext == "png")
        return "image/png";
    return "application/octet-stream";
}

// A file under dir for a request path, with the program's fallbacks: the path, path.html,
// path/index.html, and finally the page. Paths that climb out of dir never match.
std::optional<std::pair<std::string, std::string>> asset_from_dir(const std::filesystem::path& dir,
                                                                  std::string path) {
    if (!path.empty() && path.back() == '/')
        path.pop_back();
    if (!path.empty() && path.front() == '/')
        path.erase(0, 1);
    if (path.empty())
        path = "index.html";
    auto safe = [](const std::string& p) {
        if (p.find('\0') != std::string::npos || p.find('\\') != std::string::npos)
            return false;
        for (const auto& part : std::filesystem::path(p)) {
            if (part == ".." || part.is_absolute())
                return false;
        }
        return !std::filesystem::path(p).is_absolute();
    };
    for (const std::string& key :
         {path, path + ".html", path + "/index.html", std::string("index.html")}) {
        if (!safe(key))
            continue;
        std::error_code ec;
        auto file = dir / key;
        if (!std::filesystem::is_regular_file(file, ec))
            continue;
        auto bytes = read_file(file);
        if (!bytes)
            continue;
        return std::make_pair(key, std::move(*bytes));
    }
    return std::nullopt;
}

}  // namespace

std::expected<HostOptions, Error> parse_host_args(int argc, char** argv) {
    HostOptions options;
    bool have_dir = false;
    bool have_port = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc)
            return fail("missing value after " + std::string(arg));
        std::string_view value = argv[++i];
        if (arg == "--data-dir") {
            options.data_dir = std::string(value);
            have_dir = true;
        } else if (arg == "--port") {
            int port = -1;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (ec != std::errc() || end != value.data() + value.size() || port < 0 ||
                port > 65535) {
                return fail("invalid port " + std::string(value));
            }
            options.port = port;
            have_port = true;
        } else if (arg == "--assets") {
            options.assets = std::string(value);
        } else {
            return fail("unknown option " + std::string(arg));
        }
    }
    if (!have_dir || !have_port)
        return fail("usage: kesa_test_host --data-dir DIR --port N [--assets DIR]");
    return options;
}

std::expected<std::unique_ptr<HostServer>, Error> HostServer::start(HostOptions options) {
    std::unique_ptr<HostServer> host(new HostServer());
    host->options_ = std::move(options);
    host->events_ = std::make_shared<SseEventSink>();

    app::SetupOptions setup;
    setup.data_dir = host->options_.data_dir;
    setup.app.events = host->events_;
    setup.app.shell = std::make_shared<HostShellHooks>(host->events_);
    auto built = app::build_app_state(std::move(setup));
    if (!built)
        return std::unexpected(built.error());
    host->state_ = built->state;

    host->server_ = std::make_unique<httplib::Server>();
    // Event streams hold a thread each for as long as the page is open.
    host->server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Headers and body leave in two writes; with Nagle's algorithm the body of each later answer
    // on a kept-alive connection would wait some 40 ms for the client's delayed acknowledgement.
    // The listening socket's option is inherited by every connection it accepts.
    host->server_->set_tcp_nodelay(true);
    host->install_routes();

    if (host->options_.port == 0) {
        host->port_ = host->server_->bind_to_any_port("127.0.0.1");
    } else if (host->server_->bind_to_port("127.0.0.1", host->options_.port)) {
        host->port_ = host->options_.port;
    } else {
        host->port_ = -1;
    }
    if (host->port_ <= 0) {
        return fail("could not listen on 127.0.0.1:" + std::to_string(host->options_.port));
    }
    return host;
}

HostServer::~HostServer() {
    stop();
}

void HostServer::run() {
    server_->listen_after_bind();
}

void HostServer::stop() {
    // Streams first: their handlers wait on the sink, and the server joins its handlers.
    if (events_)
        events_->close();
    if (server_)
        server_->stop();
}

void HostServer::install_routes() {
    httplib::Server& svr = *server_;

    svr.set_default_headers({{"Access-Control-Allow-Origin", "*"}});
    svr.Options(".*", [](const httplib::Request&, httplib::Response& res) {
        res.status = 204;
        res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "Content-Type");
    });

    // The whole rest of the path is the name, so that /invoke/<name>/<more> is refused as an
    // unknown command like any other.
    svr.Post(R"(/invoke/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
        std::string name = req.matches[1];
        auto args = body_json(req.body, Json::object());
        if (!args)
            return send_failure(res, 400, args.error());
        // The reply may still be inside set_value when this handler returns: it owns the promise.
        auto promise = std::make_shared<std::promise<app::Answer>>();
        auto answered = promise->get_future();
        bool handled =
            app::invoke_handler(*state_, name, std::move(*args),
                                [promise](app::Answer a) { promise->set_value(std::move(a)); });
        if (!handled)
            return send_failure(res, 404, app::not_found_text(name));
        app::Answer answer = answered.get();
        if (answer.ok)
            return send_json(res, 200, std::move(answer.text));
        send_failure(res, 400, answer.text);
    });

    svr.Post(R"(/emit/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::string event = req.matches[1];
        auto payload = body_json(req.body, Json(nullptr));
        if (!payload)
            return send_failure(res, 400, payload.error());
        auto emitted = events_->emit(event, *payload);
        if (!emitted)
            return send_failure(res, 400, emitted.error().text);
        res.status = 204;
    });

    svr.Post("/__library/hold", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(holder_mutex_);
        if (holder_)
            return send_failure(res, 409, "the library is held already");
        auto db = store::Database::open_connection(options_.data_dir / "kesa.db",
                                                   options_.data_dir / "files");
        if (!db)
            return send_failure(res, 500, db.error().text);
        if (auto begun = (*db)->lock()->exec("BEGIN EXCLUSIVE"); !begun)
            return send_failure(res, 500, begun.error().text);
        holder_ = std::move(*db);
        res.status = 204;
    });

    svr.Post("/__library/release", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(holder_mutex_);
        if (!holder_)
            return send_failure(res, 409, "the library is not held");
        if (auto committed = holder_->lock()->exec("COMMIT"); !committed)
            return send_failure(res, 500, committed.error().text);
        holder_.reset();
        res.status = 204;
    });

    svr.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        // Subscribed before the first byte goes out: whoever has read ": connected" gets every
        // later event.
        auto stream = events_->subscribe();
        auto sink = events_;
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider(
            "text/event-stream",
            [stream, first = true](size_t, httplib::DataSink& out) mutable {
                if (first) {
                    first = false;
                    static constexpr std::string_view hello = ": connected\n\n";
                    return out.write(hello.data(), hello.size());
                }
                auto frame = stream->next(kKeepAlive);
                if (!frame) {
                    if (stream->closed()) {
                        out.done();
                        return true;
                    }
                    frame = ": keep-alive\n\n";
                }
                return out.write(frame->data(), frame->size());
            },
            [sink, stream](bool) { sink->unsubscribe(stream); });
    });

    svr.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        if (options_.assets) {
            auto found = asset_from_dir(*options_.assets, req.path);
            if (!found)
                return send_failure(res, 404, "no page in " + options_.assets->string());
            send_uncompressed(res, std::move(found->second), extension_type(found->first));
            return;
        }
#ifdef KESA_HOST_EMBEDDED_ASSETS
        static const config::AssetStore store;
        auto served =
            config::serve_asset(store, config::configured_content_security_policy(), req.target);
        if (!served)
            return send_failure(res, 404, served.error().text);
        if (served->content_security_policy) {
            res.set_header("Content-Security-Policy", *served->content_security_policy);
        }
        send_uncompressed(res, std::move(served->body), served->content_type);
#else
        // Without the configuration target there is no embedded table: pass --assets DIR.
        send_failure(res, 404, "no assets in this build; pass --assets DIR");
#endif
    });
}

}  // namespace kesa::test_host
