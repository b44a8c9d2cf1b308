/*
 * Carries HTTP requests over libcurl and decides which of a base URL's candidate origins to use
 * first. build_server_client sets up the library and the shared transport once; perform then
 * checks the URL and headers, configures an easy handle, runs it directly or through an
 * interruptible loop, and sorts the outcome into the flags of HttpResult. order_server_candidates
 * uses the cached choice while it is fresh and otherwise lets probe_first race the candidates. The
 * choice and the token cache each have a mutex of their own, and the transport has one for each
 * kind of data libcurl shares.
 */
#include "net/server_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>

#include "net/dev_root_cert.hpp"  // generated at configuration
#include "util/files.hpp"

namespace kesa::net {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts keep bytes above 127 from reaching tolower as negative values, which is
               // undefined behaviour.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_loopback_host(std::string_view host) {
    // libcurl hands back an IPv6 host with its brackets, hence this spelling.
    if (ascii_iequal(host, "localhost") || host == "[::1]")
        return true;
    // 127.0.0.0/8 in dotted decimal.
    if (!host.starts_with("127."))
        return false;
    // The prefix alone would also let a name such as 127.example.com through, so the host must be
    // exactly four numbers from 0 to 255.
    int parts = 0;
    size_t i = 0;
    // The bound includes host.size() so that a trailing dot is seen as an empty piece and refused:
    // in "127.0.0.1." the last round starts at 10, the length. Without a trailing dot, i ends at
    // size + 1.
    while (i <= host.size()) {
        size_t end = host.find('.', i);
        if (end == std::string_view::npos)
            end = host.size();
        auto piece = host.substr(i, end - i);
        if (piece.empty() || piece.size() > 3 ||
            !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        // At most three digits get here, so stoi can neither throw nor overflow.
        if (std::stoi(std::string(piece)) > 255)
            return false;
        ++parts;
        i = end + 1;
    }
    return parts == 4;
}

bool header_value_ok(std::string_view v) {
    // A line break would let a value start a header of its own. The length 3 is given because the
    // view would otherwise end at the NUL.
    return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Checked before anything is sent: only http(s), and plain http only to this computer.
std::optional<std::string> refuse_url(const std::string& url) {
    CURLU* u = curl_url();
    if (!u)
        return "out of memory";
    std::optional<std::string> refusal;
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) {
        refusal = std::string("invalid URL \"") + url + "\": " + curl_url_strerror(rc);
    } else {
        char* scheme = nullptr;
        char* host = nullptr;
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(u, CURLUPART_HOST, &host, 0);
        // Copied before curl_free releases the originals. A part that could not be read becomes
        // empty, and an empty scheme is refused below.
        std::string s = scheme ? scheme : "";
        std::string h = host ? host : "";
        if (s == "http") {
            if (!is_loopback_host(h))
                refusal = "refusing plain http to " + h + ": the server must use https";
        } else if (s != "https") {
            refusal = "unsupported URL scheme \"" + s + "\"";
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return refusal;
}

// What write_body needs for one transfer and what it reports back. The flags tell perform that a
// transfer was stopped on purpose, which libcurl itself reports as a write error.
struct BodySink {
    std::string* body;
    size_t max;
    bool discard;
    CURL* easy = nullptr;
    bool over = false;
    bool error_cut = false;
};

// libcurl's body callback. Returning fewer bytes than were offered makes libcurl end the transfer
// with CURLE_WRITE_ERROR; each of the stops below relies on that.
size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    size_t n = size * count;
    if (sink->discard)
        return 0;
    // The status is looked up only when a chunk would cross the error limit, so short bodies never
    // need it. With a max at or below that limit, the general check further down is the one that
    // applies.
    if (sink->max > kErrorAnswerBodyLimit && sink->body->size() + n > kErrorAnswerBodyLimit) {
        long status = 0;
        curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            // Fills the body exactly to the limit: with 60000 bytes held and 16384 arriving, 5536
            // are taken to reach 65536. An error body never grows past the limit before this, so
            // the subtraction cannot wrap.
            sink->body->append(data, kErrorAnswerBodyLimit - sink->body->size());
            sink->error_cut = true;
            return 0;
        }
    }
    // The chunk that would cross the maximum is dropped whole, so the body can end below it: with
    // a max of 100 and 90 bytes held, a chunk of 20 leaves 90.
    if (sink->body->size() + n > sink->max) {
        sink->over = true;
        return 0;
    }
    sink->body->append(data, n);
    return n;
}

std::string system_ca_bundle_path() {
    // The path libcurl was built with comes first; the fixed path serves builds that name none.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info && info->cainfo)
        return info->cainfo;
    return "/etc/ssl/certs/ca-certificates.crt";
}

}  // namespace

// The libcurl side: one share handle (DNS, TLS sessions, connections) for every request, and the
// CA material of the development variant.
struct ServerClient::Transport {
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, so that a DNS lookup does not hold up work on TLS
    // sessions. libcurl keeps the address of this object, so it must stay where it is while the
    // share exists.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::string dev_ca_bundle;  // system bundle + development root; empty: none

    ~Transport() {
        // Runs before the members are destroyed, so the mutexes still exist if the cleanup calls
        // the lock functions.
        if (share)
            curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        // The access kind is ignored: readers take the mutex exclusively too.
        static_cast<Transport*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Transport*>(user)->locks[data].unlock();
    }
};

ServerOrigins build_server_origins() {
    ServerOrigins origins;
    origins.default_origin = KESA_DEFAULT_SERVER_URL;
    std::string dev = KESA_DEV_SERVER_URL;
    std::string cert = kKesaDevRootCertPem;
    // Both or neither are taken over, so later code can tell from dev_origin alone whether there
    // is a pair.
    if (!dev.empty() && !cert.empty()) {
        origins.dev_origin = dev;
        origins.dev_root_cert_pem = cert;
    }
    return origins;
}

std::string_view trim_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

std::vector<std::string> server_candidates(const ServerOrigins& origins,
                                           std::string_view base_url) {
    std::string rest(trim_trailing_slashes(base_url));
    // An empty base still gives one candidate, so callers that loop over the list make at least
    // one attempt and get its error.
    if (rest.empty())
        return {""};
    // The stored origins are not trimmed here, so they match only when written without a trailing
    // slash. The origin that was asked for stays first and its partner follows.
    if (!origins.dev_origin.empty() && rest == origins.dev_origin)
        return {rest, origins.default_origin};
    if (!origins.dev_origin.empty() && rest == origins.default_origin)
        return {rest, origins.dev_origin};
    return {rest};
}

bool is_dev_server_url(const ServerOrigins& origins, std::string_view url) {
    // Without the first test, an empty url would equal an unset development origin.
    return !origins.dev_origin.empty() &&
           ascii_iequal(trim_trailing_slashes(url), origins.dev_origin);
}

ServerClient::ServerClient(std::filesystem::path key_path, ServerClientOptions options)
    : key_path_(std::move(key_path)), options_(std::move(options)) {
    // Filled in here so that now() can call the function without testing it.
    if (!options_.now)
        options_.now = [] { return Clock::now(); };
    key_protection_ =
        options_.key_protection ? options_.key_protection : crypto::default_key_protection();
}

// Defined here because unique_ptr needs the complete Transport to delete it, and the header only
// declares that type.
ServerClient::~ServerClient() = default;

std::expected<std::shared_ptr<ServerClient>, std::string> build_server_client(
    std::filesystem::path key_path, ServerClientOptions options) {
    // A static local runs the global setup once, even when several threads build clients together.
    // A failure is remembered and returned to later callers too.
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK)
        return std::unexpected(std::string(curl_easy_strerror(global)));

    auto transport = std::make_unique<ServerClient::Transport>();
    transport->share = curl_share_init();
    if (!transport->share)
        return std::unexpected(std::string("could not create the HTTP client"));
    curl_share_setopt(transport->share, CURLSHOPT_LOCKFUNC, &ServerClient::Transport::lock);
    curl_share_setopt(transport->share, CURLSHOPT_UNLOCKFUNC, &ServerClient::Transport::unlock);
    // The raw pointer stays valid after the later move, since moving the unique_ptr does not move
    // the Transport it owns.
    curl_share_setopt(transport->share, CURLSHOPT_USERDATA, transport.get());
    curl_share_setopt(transport->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(transport->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(transport->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);

    if (const std::string& cert = options.origins.dev_root_cert_pem; !cert.empty()) {
        if (cert.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
            return std::unexpected(
                std::string("the development root certificate is no PEM certificate"));
        // CAINFO replaces the default bundle, so the development variant carries both.
        auto system = read_file(system_ca_bundle_path());
        // If the system bundle cannot be read, the development root stands alone. The line break
        // keeps the two apart when the bundle does not end with one.
        transport->dev_ca_bundle = (system ? *system : std::string()) + "\n" + cert;
    }

    // The constructor is private, so make_shared cannot reach it, while this friend function can.
    // cert above refers into options and must not be used after this move.
    auto client =
        std::shared_ptr<ServerClient>(new ServerClient(std::move(key_path), std::move(options)));
    client->transport_ = std::move(transport);
    return client;
}

HttpResult ServerClient::perform(ClientKind kind, std::string_view origin,
                                 const HttpRequest& request) const {
    HttpResult result;
    // A refused request stays unanswered with status 0, so callers that go through candidates
    // treat it like an origin that did not respond.
    if (auto refusal = refuse_url(request.url)) {
        result.error = *refusal;
        return result;
    }
    for (const auto& [name, value] : request.headers) {
        if (!header_value_ok(name) || !header_value_ok(value) ||
            name.find(':') != std::string::npos) {
            result.error = "invalid header value for " + name;
            return result;
        }
    }
    // Decided from the origin the caller passes, not from the request's URL, so the two must
    // belong together.
    const bool dev = is_dev_server_url(options_.origins, origin);
    const Timeouts& t = kind == ClientKind::Long    ? options_.long_request
                        : kind == ClientKind::Probe ? options_.probe
                                                    : options_.normal;

    CURL* easy = curl_easy_init();
    if (!easy) {
        result.error = "could not create a request";
        return result;
    }
    // Must outlive the transfer because libcurl writes into it. It starts empty, so the end of
    // this method can tell whether libcurl left a message.
    char error_buffer[CURL_ERROR_SIZE] = {0};
    BodySink sink{&result.body, request.max_body, request.discard_body, easy};
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back as its 3xx status, so no request goes to an address that refuse_url
    // has not seen.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which would affect the whole process when
    // several threads send requests.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(t.total.count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_SHARE, transport_->share);
    if (dev && !transport_->dev_ca_bundle.empty()) {
        // NOCOPY makes libcurl read the bundle in place, so the string must not change while
        // requests run. The blob struct itself may go out of scope, since setopt copies it.
        curl_blob blob{transport_->dev_ca_bundle.data(), transport_->dev_ca_bundle.size(),
                       CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }

    bool own_encoding = false;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept: */*");
    // An empty value removes the Expect header, so a larger body is sent without first waiting for
    // a 100 answer.
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& [name, value] : request.headers) {
        if (ascii_iequal(name, "Accept-Encoding"))
            own_encoding = true;
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    // With gzip set here, libcurl also decompresses the body. A caller that sends its own
    // Accept-Encoding gets the bytes as they arrived.
    if (!own_encoding)
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    if (request.method == "HEAD") {
        // Setting just the method name to HEAD would leave libcurl waiting for a body that never
        // comes.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST" || request.body) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        std::string_view body = request.body.value_or(std::string_view());
        // The explicit size lets the body hold NUL bytes. libcurl does not copy the data, so the
        // caller's view must stay valid until the transfer ends.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // A null pointer would make libcurl ask its read callback for the body, so an empty body
        // is passed as an empty string.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data() ? body.data() : "");
        if (request.method != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode rc = CURLE_OK;
    if (request.interrupt) {
        rc = static_cast<CURLcode>(perform_interruptible(easy, *request.interrupt, result));
    } else {
        rc = curl_easy_perform(easy);
    }
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
    // The status stays 0 when no response came. A transfer that fails after its status line counts
    // as answered and also carries an error.
    result.answered = result.status > 0 && !result.interrupted;
    result.over_limit = sink.over;
    result.error_body_cut = sink.error_cut;
    // The interrupt comes first because it overrides whatever libcurl reports. Stops made by
    // write_body are left out of error, so an error answer cut at the limit still reaches the
    // status check in read_json_answer.
    if (result.interrupted)
        result.error = std::string(kInterruptedText);
    else if (rc != CURLE_OK && !(sink.discard && rc == CURLE_WRITE_ERROR) && !sink.over &&
             !sink.error_cut)
        result.error = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(rc);
    // libcurl does not copy the header list, so it is freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return result;
}

int ServerClient::perform_interruptible(void* easy_handle, RequestInterrupt& interrupt,
                                        HttpResult& result) const {
    CURL* easy = static_cast<CURL*>(easy_handle);
    CURLM* multi = curl_multi_init();
    if (!multi)
        return CURLE_OUT_OF_MEMORY;
    static_assert(sizeof(int) >= sizeof(CURLcode));
    curl_multi_add_handle(multi, easy);
    {
        // Published before the first look at the interrupt: a call to interrupt() either finds
        // this handle and wakes it, or has already set the flag that the loop reads first.
        std::lock_guard lock(interrupt.mutex_);
        interrupt.multi_ = multi;
    }
    CURLcode rc = CURLE_OK;
    bool done = false;
    while (!done) {
        if (interrupt.interrupted()) {
            result.interrupted = true;
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                rc = msg->data.result;
                done = true;
            }
        }
        // Nothing is running and no completion was reported, so the loop ends here instead of
        // polling forever.
        if (!done && running == 0) {
            done = true;
        } else if (!done) {
            // Waits up to a second for network activity. A wakeup ends the wait early, and one
            // sent just before the poll makes it return at once.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
    {
        // Withdrawn before the handle is destroyed, so a late interrupt() cannot wake freed
        // memory.
        std::lock_guard lock(interrupt.mutex_);
        interrupt.multi_ = nullptr;
    }
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    return static_cast<int>(rc);
}

void RequestInterrupt::interrupt() {
    // Held during the wakeup as well, so the running request cannot destroy its multi handle in
    // between. The flag is never reset, so a fired interrupt also ends later requests that use it.
    std::lock_guard lock(mutex_);
    fired_ = true;
    if (multi_)
        curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool RequestInterrupt::interrupted() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

std::optional<std::string> ServerClient::probe_first(
    const std::vector<std::string>& candidates) const {
    CURLM* multi = curl_multi_init();
    if (!multi)
        return std::nullopt;
    struct Probe {
        CURL* easy = nullptr;
        std::string url;
        std::string body;
        // Discards the body: the transfer stops at its first bytes, when the status is already
        // known.
        BodySink sink{nullptr, 0, true};
        curl_slist* headers = nullptr;
    };
    // Sized once and never resized, because libcurl keeps pointers to the sinks inside the
    // elements.
    std::vector<Probe> probes(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
        Probe& p = probes[i];
        p.url = candidates[i] + "/healthz";
        // A skipped candidate keeps a null easy handle, which the cleanup loop passes over.
        if (refuse_url(p.url))
            continue;
        p.easy = curl_easy_init();
        if (!p.easy)
            continue;
        p.sink.body = &p.body;
        const bool dev = is_dev_server_url(options_.origins, candidates[i]);
        curl_easy_setopt(p.easy, CURLOPT_URL, p.url.c_str());
        curl_easy_setopt(p.easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(p.easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(p.easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(p.easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
        curl_easy_setopt(p.easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options_.probe.connect.count()));
        curl_easy_setopt(p.easy, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(options_.probe.total.count()));
        curl_easy_setopt(p.easy, CURLOPT_ACCEPT_ENCODING, "gzip");
        curl_easy_setopt(p.easy, CURLOPT_WRITEFUNCTION, &write_body);
        curl_easy_setopt(p.easy, CURLOPT_WRITEDATA, &p.sink);
        p.headers = curl_slist_append(nullptr, "Accept: */*");
        curl_easy_setopt(p.easy, CURLOPT_HTTPHEADER, p.headers);
        if (dev && !transport_->dev_ca_bundle.empty()) {
            curl_blob blob{transport_->dev_ca_bundle.data(), transport_->dev_ca_bundle.size(),
                           CURL_BLOB_NOCOPY};
            curl_easy_setopt(p.easy, CURLOPT_CAINFO_BLOB, &blob);
        }
        // Carries the candidate's index, so that a finished handle can be matched to its origin.
        curl_easy_setopt(p.easy, CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
        curl_multi_add_handle(multi, p.easy);
    }

    std::optional<std::string> winner;
    int running = 0;
    do {
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            char* index = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &index);
            long status = 0;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
            // The status decides, not the transfer's result, because a discarded body makes a good
            // answer end in a write error. The first 2xx reported wins, whatever its place in the
            // list.
            if (!winner && status >= 200 && status <= 299)
                winner = candidates[reinterpret_cast<size_t>(index)];
        }
        // Also ends the race when each probe has finished without a 2xx; the probe timeout limits
        // how long that takes.
        if (winner || running == 0)
            break;
        curl_multi_poll(multi, nullptr, 0, 200, nullptr);
    } while (true);

    // The other probes are abandoned: what they would find no longer matters.
    for (Probe& p : probes) {
        if (!p.easy)
            continue;
        // A handle must leave the multi handle before it is freed, and its header list must
        // outlast it.
        curl_multi_remove_handle(multi, p.easy);
        curl_easy_cleanup(p.easy);
        curl_slist_free_all(p.headers);
    }
    curl_multi_cleanup(multi);
    return winner;
}

std::optional<ServerChoice> ServerClient::server_choice() const {
    std::lock_guard lock(choice_mutex_);
    return choice_;
}

void ServerClient::set_server_choice(ServerChoice choice) {
    std::lock_guard lock(choice_mutex_);
    choice_ = std::move(choice);
}

void ServerClient::clear_server_choice_for(std::string_view origin) {
    std::lock_guard lock(choice_mutex_);
    // Leaves the entry alone when it names another origin, so one failing candidate does not
    // discard a choice that still works.
    if (choice_ && choice_->origin == origin)
        choice_.reset();
}

void ServerClient::clear_token_cache() {
    // The mutex is not recursive, so calling this while holding lock_token_cache would deadlock.
    std::lock_guard lock(token_mutex_);
    token_ = TokenCache{};
}

std::vector<std::string> order_server_candidates(ServerClient& client, std::string_view base_url) {
    auto candidates = server_candidates(client.origins(), base_url);
    // With a single candidate there is nothing to order, so no probe is sent.
    if (candidates.size() < 2)
        return candidates;

    // Moves one origin to the front and keeps the others in their order, so they remain as
    // fallbacks.
    auto put_first = [&](const std::string& first) {
        std::vector<std::string> ordered{first};
        for (const auto& c : candidates)
            if (c != first)
                ordered.push_back(c);
        return ordered;
    };

    if (auto choice = client.server_choice(); choice && choice->base_url == base_url) {
        auto now = client.now();
        auto age = std::chrono::duration_cast<std::chrono::seconds>(now - choice->chosen_at);
        // The age is cut to whole seconds: 119.9 s counts as 119 and reuses the choice, 120 s
        // probes again. A choice dated after now counts as fresh.
        if (now < choice->chosen_at || age.count() < 120)
            return put_first(choice->origin);
    }

    auto winner = client.probe_first(candidates);
    // Nothing is stored when no candidate answers, so the next call probes again.
    if (!winner)
        return candidates;
    client.set_server_choice({std::string(base_url), *winner, client.now()});
    return put_first(*winner);
}

}  // namespace kesa::net
