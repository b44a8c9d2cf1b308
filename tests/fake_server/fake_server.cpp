/*
 * Runs an HTTP server on the loopback address and answers it from scripts, routes and shared
 * state. A request is copied from the library's type into a FakeRequest, logged, matched against
 * the scripts and then the routes, and the resulting FakeReply is written back, with a fault
 * applied if a script asks for one. Separate mutexes guard the log, the routes with the scripts,
 * and the API state. handle() holds none of them while it sleeps or runs a handler, so a handler
 * can take the state lock itself. Accessors return copies made under the lock, which stay valid
 * while the server goes on answering.
 */
#include "fake_server/fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <botan/base64.h>
#include <botan/data_src.h>
#include <botan/pubkey.h>
#include <botan/x509_key.h>
#include <httplib.h>
#include <chrono>

#include "fake_server/server_api.hpp"

namespace kesa::test {

namespace {

// The length check comes first because the loop indexes b with a's positions. The casts matter
// since std::tolower is undefined for negative values, which a plain char above 127 may be.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string gzip(std::string_view data) {
    z_stream zs{};
    // Adding 16 to the window size of 15 makes zlib write a gzip header and trailer instead of the
    // zlib wrapper.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound() gives the worst-case size for one pass, which is why a single deflate() with
    // Z_FINISH is enough and no output loop is needed. The surplus is cut off afterwards by
    // total_out.
    std::string out(deflateBound(&zs, data.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

FakeRequest from_httplib(const httplib::Request& req, std::string body) {
    FakeRequest r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    r.target = req.target;
    for (const auto& [k, v] : req.headers) {
        // Undoes the renaming done in the pre-routing handler, so handlers and the request log see
        // the Content-Type the client sent.
        if (k == "X-Fake-Multipart-Type")
            r.headers.emplace_back("Content-Type", v);
        else
            r.headers.emplace_back(k, v);
    }
    // The content-reader handlers pass the body they collected; the others pass an empty one and
    // fall back to what the library stored in the request.
    r.body = body.empty() ? req.body : std::move(body);
    return r;
}

}  // namespace

std::string FakeRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequal(k, name))
            return v;
    // An absent header and one with an empty value look the same to the caller.
    return "";
}

// Gives a single value even when the query repeats the name; params holds them all.
std::optional<std::string> FakeRequest::param(const std::string& name) const {
    auto it = params.find(name);
    if (it == params.end())
        return std::nullopt;
    return it->second;
}

Json FakeRequest::json() const {
    // Duplicate keys are tolerated here, so a body containing them still reaches the handler as
    // JSON instead of turning into a discarded value.
    auto parsed = parse_json(body, ParseOptions{.reject_duplicate_keys = false});
    return parsed ? *parsed : Json(Json::value_t::discarded);
}

FakeReply FakeReply::json(int status, const Json& body) {
    return FakeReply{status, to_json_text(body), "application/json", {}};
}
FakeReply FakeReply::error(int status, std::string_view detail) {
    return json(status, Json{{"detail", detail}});
}
FakeReply FakeReply::empty(int status) {
    // Both strings must stay empty: handle() sets content when either is filled, and would then
    // send a Content-Type.
    return FakeReply{status, "", "", {}};
}
FakeReply FakeReply::text(int status, std::string body, std::string content_type) {
    return FakeReply{status, std::move(body), std::move(content_type), {}};
}

FakeServer::FakeServer(int port) : http_(std::make_unique<httplib::Server>()) {
    // Has to exist before install_server_api() receives this object and before the listening
    // thread starts, because state() dereferences it.
    state_ = std::make_unique<State>();
    // Long polls hold their thread until they are answered, also after the client gave up.
    http_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    auto with_reader = [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
        std::string body;
        // The body arrives in pieces, which are joined here before handle() sees the request;
        // returning true asks for the next piece.
        reader([&](const char* data, size_t len) {
            body.append(data, len);
            return true;
        });
        handle(from_httplib(req, std::move(body)), &res);
    };
    auto plain = [this](const httplib::Request& req, httplib::Response& res) {
        handle(from_httplib(req, {}), &res);
    };
    // The server library would parse multipart bodies itself and never hand over the raw bytes,
    // which tests compare; the content type is hidden from it until the body has been read.
    http_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        // The library hands this hook a const request, yet the header must change before the
        // library chooses how to read the body.
        auto& mutable_req = const_cast<httplib::Request&>(req);
        auto it = mutable_req.headers.find("Content-Type");
        if (it != mutable_req.headers.end() && it->second.starts_with("multipart/form-data")) {
            // Inserting into a multimap leaves iterators valid, so the old entry can be read for
            // the copy and then erased through the same iterator.
            mutable_req.headers.emplace("X-Fake-Multipart-Type", it->second);
            mutable_req.headers.erase(it);
        }
        // Unhandled lets the library go on to the catch-all handlers below.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // The library matches only the method; paths are matched in handle(). That is how route() and
    // script() can add endpoints while the server is running.
    http_->Get(".*", plain);
    http_->Delete(".*", plain);
    http_->Options(".*", plain);
    http_->Post(".*", with_reader);
    http_->Put(".*", with_reader);
    http_->Patch(".*", with_reader);
    install_server_api(*this);

    // Binding happens in the constructor, not on the thread, so the port is known and a failure is
    // thrown to the caller. A failed bind leaves port_ at 0 or negative, and the throw comes
    // before any thread exists that would need joining.
    if (port == 0) {
        port_ = http_->bind_to_any_port("127.0.0.1");
    } else if (http_->bind_to_port("127.0.0.1", port)) {
        port_ = port;
    }
    if (port_ <= 0)
        throw std::runtime_error("fake server: cannot bind 127.0.0.1");
    // The wait after this line keeps the constructor from returning before the server runs, so
    // tests can connect at once.
    thread_ = std::thread([this] { http_->listen_after_bind(); });
    while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
    {
        // The flag is set under the mutex so that a thread waiting on sync_changed with this mutex
        // cannot check the flag, miss the notification and then sleep. Waiters are woken before
        // stop() and join(), as the join lasts until the server's threads have finished.
        std::lock_guard lock(state_mutex_);
        state_->stopping = true;
    }
    state_->sync_changed.notify_all();
    http_->stop();
    if (thread_.joinable())
        thread_.join();
}

std::string FakeServer::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeServer::route(std::string method, std::string path_pattern, Handler handler) {
    std::lock_guard lock(routes_mutex_);
    // Routes are appended here and searched from the back. An invalid pattern throws
    // std::regex_error to the caller.
    routes_.push_back({std::move(method), std::regex(path_pattern), std::move(handler)});
}

void FakeServer::script(std::string method, std::string path_pattern, Scripted scripted) {
    std::lock_guard lock(routes_mutex_);
    // Scripts are searched from the front, unlike routes: of two one-time scripts for the same
    // path, the first added answers the first request and the second the next.
    scripts_.push_back({std::move(method), std::regex(path_pattern), std::move(scripted)});
}

void FakeServer::clear_scripts() {
    std::lock_guard lock(routes_mutex_);
    scripts_.clear();
}

std::vector<FakeRequest> FakeServer::requests() const {
    std::lock_guard lock(log_mutex_);
    return log_;
}

// Compares literally, without patterns or the query. A HEAD request counts as HEAD, although GET
// handlers answer it.
size_t FakeServer::count(std::string_view method, std::string_view path) const {
    std::lock_guard lock(log_mutex_);
    size_t n = 0;
    for (const auto& r : log_)
        if (r.method == method && r.path == path)
            ++n;
    return n;
}

void FakeServer::clear_requests() {
    std::lock_guard lock(log_mutex_);
    log_.clear();
}

void FakeServer::handle(FakeRequest request, void* response) {
    auto& res = *static_cast<httplib::Response*>(response);
    {
        std::lock_guard lock(log_mutex_);
        // Logged before matching, so a request is visible to tests while its reply is still
        // delayed. The logged copy has no captures, since those are filled in below.
        log_.push_back(request);
    }
    // HEAD is answered by the GET handlers without a body.
    const std::string method = request.method == "HEAD" ? "GET" : request.method;

    // Script and handler are copied out under the lock, so the delay and the handler run without
    // it and other requests, or a handler calling route(), are not blocked.
    std::optional<Scripted> scripted;
    Handler handler;
    {
        std::lock_guard lock(routes_mutex_);
        for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
            if ((it->method == request.method || it->method == method) &&
                std::regex_match(request.path, it->pattern)) {
                scripted = it->scripted;
                // With times = 2 the first match leaves 1 and the second reaches 0 and erases the
                // script. A negative count fails the first test and the script stays. Erasing
                // invalidates the iterator, hence the copy above and the break below.
                if (it->scripted.times > 0 && --it->scripted.times == 0)
                    scripts_.erase(it);
                break;
            }
        }
        // Looked up even when a script matched, because a pass_through script still needs the
        // normal handler.
        for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
            std::smatch match;
            if ((it->method == request.method || it->method == method) &&
                std::regex_match(request.path, match, it->pattern)) {
                // Group 0 is the whole match and is skipped: a pattern /updates/(.*)\.json on
                // /updates/linux.json yields the one capture "linux".
                for (size_t i = 1; i < match.size(); ++i) request.captures.push_back(match[i]);
                handler = it->handler;
                break;
            }
        }
    }

    if (scripted && scripted->delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(scripted->delay_ms));

    FakeReply reply;
    if (scripted && !scripted->pass_through) {
        // The handler is not run in this case, so a scripted answer leaves the API state
        // untouched.
        reply = scripted->reply;
    } else if (handler) {
        reply = handler(request);
    } else {
        reply = FakeReply::error(404, "not_found");
    }

    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    const Fault fault = scripted ? scripted->fault : Fault::None;
    if (fault == Fault::Gzip) {
        // A content type the server library does not compress again on its own.
        res.set_header("Content-Encoding", "gzip");
        res.set_content(gzip(reply.body), "application/octet-stream");
    } else if (fault == Fault::ResetMidBody) {
        // The provider runs after handle() has returned, so it shares ownership of the body. An
        // empty body is replaced by 64 bytes so there is something to cut: the full length is
        // announced, 32 bytes are written, and returning false aborts the transfer.
        auto body =
            std::make_shared<std::string>(reply.body.empty() ? std::string(64, 'x') : reply.body);
        res.set_content_provider(body->size(), reply.content_type.c_str(),
                                 [body](size_t, size_t, httplib::DataSink& sink) {
                                     sink.write(body->data(), body->size() / 2);
                                     return false;
                                 });
    } else if (!reply.body.empty() || !reply.content_type.empty()) {
        res.set_content(reply.body, reply.content_type.c_str());
    }
}

bool FakeServer::verify_signature(const std::string& spki_base64, std::string_view message,
                                  const std::string& signature_base64) {
    try {
        auto der = Botan::base64_decode(spki_base64);
        Botan::DataSource_Memory source(der);
        std::unique_ptr<Botan::Public_Key> key(Botan::X509::load_key(source));
        if (!key || key->algo_name() != "ECDSA")
            return false;
        auto signature = Botan::base64_decode(signature_base64);
        // The verifier hashes the message itself, so callers pass the plain text. DER_SEQUENCE
        // expects the ASN.1 form of the signature, not r and s simply joined.
        Botan::PK_Verifier verifier(*key, "EMSA1(SHA-256)", Botan::DER_SEQUENCE);
        return verifier.verify_message(reinterpret_cast<const uint8_t*>(message.data()),
                                       message.size(), signature.data(), signature.size());
    } catch (const std::exception&) {
        // Botan reports malformed Base64 or key data by throwing; to callers that is the same as a
        // signature that does not match.
        return false;
    }
}

bool FakeServer::valid_public_key(const std::string& spki_base64) {
    try {
        auto der = Botan::base64_decode(spki_base64);
        Botan::DataSource_Memory source(der);
        std::unique_ptr<Botan::Public_Key> key(Botan::X509::load_key(source));
        // key_length() is the curve size in bits, so a P-384 key is rejected here.
        return key && key->algo_name() == "ECDSA" && key->key_length() == 256;
    } catch (const std::exception&) {
        return false;
    }
}

std::string FakeServer::add_account(const std::string& email, const std::string& password) {
    std::lock_guard lock(state_mutex_);
    Account account{state_->next_id("acct-"), email, password};
    // Accounts are keyed by email: adding the same one again replaces the entry, password and id
    // included.
    state_->accounts[email] = account;
    return account.account_id;
}

std::optional<FakeServer::Account> FakeServer::account(const std::string& email) const {
    std::lock_guard lock(state_mutex_);
    auto it = state_->accounts.find(email);
    if (it == state_->accounts.end())
        return std::nullopt;
    return it->second;
}

std::vector<FakeServer::Device> FakeServer::devices() const {
    std::lock_guard lock(state_mutex_);
    std::vector<Device> out;
    // Revoked devices are listed too; revoked_at tells them apart.
    for (const auto& [id, d] : state_->devices) out.push_back(d);
    return out;
}

std::optional<FakeServer::Device> FakeServer::device(const std::string& device_id) const {
    std::lock_guard lock(state_mutex_);
    auto it = state_->devices.find(device_id);
    if (it == state_->devices.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> FakeServer::code_for(const std::string& ticket) const {
    std::lock_guard lock(state_mutex_);
    // Registrations are searched before resets, so one call serves both kinds of ticket.
    if (auto it = state_->registrations.find(ticket); it != state_->registrations.end())
        return it->second.code;
    if (auto it = state_->resets.find(ticket); it != state_->resets.end())
        return it->second.code;
    return std::nullopt;
}

void FakeServer::set_token_expires_in(Json value) {
    std::lock_guard lock(state_mutex_);
    state_->expires_in = std::move(value);
}

void FakeServer::set_health(Json value) {
    std::lock_guard lock(state_mutex_);
    state_->health = std::move(value);
}

void FakeServer::set_manifest(std::optional<Json> value, const std::string& platform) {
    std::lock_guard lock(state_mutex_);
    if (value)
        state_->manifests[platform] = std::move(*value);
    else
        state_->manifests.erase(platform);
}

void FakeServer::put_blob(const std::string& sha256, std::string bytes) {
    std::lock_guard lock(state_mutex_);
    // The key is stored as given and not compared with the bytes, so a test can plant a blob whose
    // content does not match its hash.
    state_->blobs[sha256] = std::move(bytes);
}

std::optional<std::string> FakeServer::blob(const std::string& sha256) const {
    std::lock_guard lock(state_mutex_);
    auto it = state_->blobs.find(sha256);
    if (it == state_->blobs.end())
        return std::nullopt;
    return it->second;
}

void FakeServer::set_blob_limit(size_t bytes) {
    std::lock_guard lock(state_mutex_);
    state_->blob_limit = bytes;
}

std::vector<std::string> FakeServer::issued_tokens() const {
    std::lock_guard lock(state_mutex_);
    return state_->issued_tokens;
}

// Takes state_mutex_, which is not recursive, so a handler must call this before locking the state
// itself.
std::optional<FakeServer::Device> FakeServer::authenticate(const FakeRequest& request) const {
    std::string auth = request.header("Authorization");
    if (!auth.starts_with("Bearer "))
        return std::nullopt;
    std::lock_guard lock(state_mutex_);
    auto token = state_->tokens.find(auth.substr(7));
    if (token == state_->tokens.end())
        return std::nullopt;
    // The token leads to a device id and the device carries the revocation, so revoking a device
    // disables all its tokens without removing them.
    auto device = state_->devices.find(token->second);
    if (device == state_->devices.end() || device->second.revoked_at)
        return std::nullopt;
    return device->second;
}

std::string unreachable_origin() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname() reads back. The socket is
    // closed without ever listening.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace kesa::test
