// The test host over real loopback HTTP: invocations, events, assets and the program's start line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "fake_server/fake_server.hpp"
#include "store/database.hpp"
#include "store/schema.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync_status.hpp"
#include "test_host/host_server.hpp"
#include "util/files.hpp"
#include "util/uuid.hpp"

// POSIX has programs declare this themselves; HostProcess reads it to build the environment of its
// child.
extern char** environ;

namespace kesa::test {
namespace {

// Runs the host inside the test process, on a thread of its own, so a test can talk to it over
// HTTP and also reach its state directly through `host`.
class TestHost : public ::testing::Test {
  protected:
    // Called by each test rather than from SetUp, because the asset tests must fill their folder
    // first. A failed ASSERT here leaves only this method and `host` stays null, which is why
    // TearDown checks it.
    void start(std::optional<std::filesystem::path> assets = std::nullopt) {
        test_host::HostOptions options;
        options.data_dir = dir.path() / "data";
        options.assets = std::move(assets);
        auto started = test_host::HostServer::start(std::move(options));
        ASSERT_TRUE(started.has_value()) << started.error().text;
        host = std::move(*started);
        // run() has its own thread so that the test body is free to act as the client; stop() in
        // TearDown ends it.
        serving = std::thread([this] { host->run(); });
        // The options name no port, so the one in use is asked from the started host.
        client = std::make_unique<httplib::Client>("127.0.0.1", host->port());
        client->set_read_timeout(30, 0);
    }

    // stop() must come before the join, which otherwise waits for a run() that nobody ends. The
    // join itself is needed because destroying a joinable std::thread terminates the process.
    void TearDown() override {
        if (host)
            host->stop();
        if (serving.joinable())
            serving.join();
    }

    // The name goes into the path as it stands, so a test can also send an empty name or one with
    // a slash in it.
    httplib::Result invoke(const std::string& name, const std::string& body) {
        return client->Post(("/invoke/" + name).c_str(), body, "application/json");
    }

    // Declared first and so destroyed last: the folder outlives the host that keeps its data in
    // it.
    TempDir dir;
    std::unique_ptr<test_host::HostServer> host;
    std::thread serving;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(TestHost, InvocationsAnswerWithTheirStatusAndJson) {
    start();
    struct Case {
        const char* name;
        const char* body;
        int status;
        const char* answer;  // nullptr: only the status is checked
    };
    // Failures answer with JSON too, their text as one quoted string. Names match by exact case,
    // so Get_note is unknown although get_note answers 200, and an empty name leaves two spaces in
    // "Command  not found". An entirely empty body is accepted for get_settings, while the broken
    // "{not json" gives 400.
    const Case cases[] = {
        {"list_notes", R"({"trash":false})", 200, "[]"},
        {"get_note", R"({"id":"nobody"})", 200, "null"},
        {"get_settings", "", 200, nullptr},
        {"get_sync_status", "{}", 200,
         R"({"phase":"idle","lastSyncedAt":null,"pendingCount":0,"activeOrigin":null,"error":null})"},
        {"set_note_deleted", R"({"id":"n"})", 400,
         R"("invalid args `deleted` for command `set_note_deleted`: command set_note_deleted missing required key deleted")"},
        {"trigger_sync", "{}", 200,
         R"({"phase":"idle","lastSyncedAt":null,"pendingCount":0,"activeOrigin":null,"error":null})"},
        {"Get_note", "{}", 404, R"("Command Get_note not found")"},
        {"list_notes/more", "{}", 404, R"("Command list_notes/more not found")"},
        {"", "{}", 404, R"("Command  not found")"},
        {"list_notes", "{not json", 400, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.body);
        auto res = invoke(c.name, c.body);
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        if (c.answer) {
            EXPECT_EQ(res->body, c.answer);
        }
        // Holds for the rows without a pinned answer as well, such as the settings and the message
        // about the broken body.
        EXPECT_TRUE(parse_json(res->body).has_value()) << res->body;
    }
}

// Reads the event stream on a thread of its own until a frame of the wanted event arrives.
class EventReader {
  public:
    // Returns only once the stream's ": connected" comment has arrived. From then on the reader is
    // subscribed, so an event emitted after construction cannot be missed.
    EventReader(int port, std::string wanted)
        : client_("127.0.0.1", port), wanted_(std::move(wanted)) {
        client_.set_read_timeout(60, 0);
        thread_ = std::thread([this] {
            client_.Get("/events", [this](const char* data, size_t size) {
                // Chunks may end in the middle of a frame, so the text is gathered and searched
                // anew from its start each time.
                text_.append(data, size);
                // The greeting stays in the gathered text and is found again with each later
                // chunk; a second set_value on the promise would throw, hence the flag.
                if (!connected_set_ && text_.find(": connected\n\n") != std::string::npos) {
                    connected_set_ = true;
                    connected_.set_value();
                }
                // The closing line break makes the name match to its end, so a longer event name
                // with the same beginning is not taken for the wanted one.
                size_t at = text_.find("event: " + wanted_ + "\n");
                if (at == std::string::npos)
                    return true;
                size_t end = text_.find("\n\n", at);
                if (end == std::string::npos)
                    return true;
                // The cut keeps the blank line that ends a frame. In "event: a\ndata: 1\n\n" at 0
                // the break is found at 16, and 16 + 2 - 0 takes all 18 characters.
                frame_.set_value(text_.substr(at, end + 2 - at));
                // Returning false makes httplib give up the request, which ends the thread. It
                // also means the promise is fulfilled once at most.
                return false;
            });
        });
        connected_.get_future().wait();
    }
    // Waits until the wanted frame has come or the request has ended. Readers are locals of a test
    // body and go before TearDown stops the host, so a test has to see to it that the wanted event
    // is sent.
    ~EventReader() { thread_.join(); }

    // Blocks until the frame is there. To be called once per reader, since get() uses up the
    // future.
    std::string frame() { return frame_future_.get(); }

  private:
    httplib::Client client_;
    std::string wanted_;
    std::string text_;
    bool connected_set_ = false;
    std::promise<void> connected_;
    std::promise<std::string> frame_;
    // Taken at construction, before the thread can fulfil the promise. Members are initialised in
    // the order of declaration, so this must stay below frame_.
    std::future<std::string> frame_future_ = frame_.get_future();
    std::thread thread_;
};

TEST_F(TestHost, EmittedEventsReachEveryStream) {
    start();
    // Both readers are connected before the single emit, which therefore has to reach two streams.
    EventReader first(host->port(), "kesa:open-quick-capture");
    EventReader second(host->port(), "kesa:open-quick-capture");
    auto res = client->Post("/emit/kesa:open-quick-capture", "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    // The emit was posted with an empty body, which goes out as the payload null.
    EXPECT_EQ(first.frame(), "event: kesa:open-quick-capture\ndata: null\n\n");
    EXPECT_EQ(second.frame(), "event: kesa:open-quick-capture\ndata: null\n\n");

    // %20 is a space once decoded, and an event name holding one is refused with 400.
    auto bad = client->Post("/emit/kesa%20bad", "{}", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
}

// The sockets of this process whose own end is 127.0.0.1:port and that have a peer: the host's
// accepted connections (its listening socket has no peer, the clients' sockets another port).
std::vector<int> accepted_sockets(int port) {
    std::vector<int> fds;
    std::error_code ec;
    // With an error code given, a folder that cannot be opened yields an empty walk instead of an
    // exception; the caller then fails on the empty list.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = 0;
        // stoi throws on a name that is not a number, and such an entry is passed over.
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        struct stat st {};
        // Drops files, pipes and the descriptor that the directory walk itself holds open.
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        sockaddr_in own{}, peer{};
        socklen_t own_len = sizeof own, peer_len = sizeof peer;
        // The port is kept in network byte order, so it goes through ntohs before it is compared.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0 ||
            own.sin_family != AF_INET || ntohs(own.sin_port) != port)
            continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
            continue;
        fds.push_back(fd);
    }
    return fds;
}

// An answer goes out as headers and body in two writes; under Nagle's algorithm the body of every
// answer after the first on a kept-alive connection waits for the client's delayed acknowledgement
// (some 40 ms), which every command of the browser suites would pay. The option is read off the
// accepted socket while an event stream holds it open.
TEST_F(TestHost, AcceptedConnectionsSendWithoutNagleDelay) {
    start();
    EventReader stream(host->port(), "kesa:open-quick-capture");
    auto sockets = accepted_sockets(host->port());
    // Without this the loop below would pass without having checked a single socket.
    ASSERT_FALSE(sockets.empty());
    for (int fd : sockets) {
        int on = 0;
        socklen_t len = sizeof on;
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
        EXPECT_NE(on, 0) << "socket " << fd;
    }
    // The option has been read by now; this event gives the reader its frame, so that its
    // destructor can join.
    auto res = client->Post("/emit/kesa:open-quick-capture", "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(stream.frame(), "event: kesa:open-quick-capture\ndata: null\n\n");
}

TEST_F(TestHost, NativeEventsOfTheCoreAreStreamed) {
    start();
    EventReader status(host->port(), "kesa:sync-status");
    sync::SyncStatus published;
    published.phase = sync::SyncPhase::Syncing;
    // Published straight into the core rather than through /emit, so the frame shows that the
    // core's own events reach the stream.
    host->state().sync->publish_status(published);
    EXPECT_EQ(
        status.frame(),
        "event: kesa:sync-status\ndata: "
        R"({"phase":"syncing","lastSyncedAt":null,"pendingCount":0,"activeOrigin":null,"error":null})"
        "\n\n");

    // A reader ends with its first matching frame and knows one event name, so the second event
    // needs a new reader. It connects before the save that triggers the event.
    EventReader tray(host->port(), "host:tray-language");
    Json settings = {{"settings", {{"uiLanguage", "en"}}}};
    auto res = invoke("save_settings", to_json_text(settings));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(tray.frame(), "event: host:tray-language\ndata: {\"uiLanguage\":\"en\"}\n\n");
}

TEST_F(TestHost, AssetsFromAFolderFallBackToThePage) {
    auto assets = dir.path() / "dist";
    ASSERT_TRUE(create_dirs(assets / "assets").has_value());
    ASSERT_TRUE(replace_file(assets / "index.html", "<html>page</html>").has_value());
    ASSERT_TRUE(replace_file(assets / "assets" / "index-1.js", "let a;").has_value());
    // Lies next to the asset folder, exactly where dist/../secret.txt would lead.
    ASSERT_TRUE(replace_file(dir.path() / "secret.txt", "secret").has_value());
    start(assets);
    struct Case {
        const char* path;
        const char* body;
        const char* type;
    };
    // A query is ignored when the file is looked up, and a path without a file, such as /calendar,
    // gets the page with status 200 instead of a 404. The two dot-dot rows name a file that does
    // exist, so receiving the page's body shows that the lookup did not leave the folder, whether
    // the dots came plain or encoded.
    const Case cases[] = {
        {"/", "<html>page</html>", "text/html"},
        {"/index.html", "<html>page</html>", "text/html"},
        {"/assets/index-1.js?v=2", "let a;", "text/javascript"},
        {"/calendar", "<html>page</html>", "text/html"},
        {"/../secret.txt", "<html>page</html>", "text/html"},
        {"/%2e%2e/secret.txt", "<html>page</html>", "text/html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto res = client->Get(c.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, c.body);
        EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
    }
}

// Chromium accepts Brotli and gzip; on loopback the host answers plain all the same, so that a
// large answer costs its copying only.
TEST_F(TestHost, AnswersAreSentUncompressedWhateverTheClientAccepts) {
    auto assets = dir.path() / "dist";
    ASSERT_TRUE(create_dirs(assets / "assets").has_value());
    // 9 + 4096 + 2 = 4107 bytes, nearly all one letter: text that any compression would shrink
    // visibly.
    const std::string script = "let a = \"" + std::string(4096, 'a') + "\";";
    ASSERT_TRUE(replace_file(assets / "index.html", "<html>page</html>").has_value());
    ASSERT_TRUE(replace_file(assets / "assets" / "index-1.js", script).has_value());
    start(assets);
    // httplib would otherwise unpack a compressed body itself, and the size compared with
    // Content-Length below would no longer be the one sent.
    client->set_decompress(false);
    const httplib::Headers accepts = {{"Accept-Encoding", "gzip, deflate, br, zstd"}};
    // The long title comes back in the list_notes answer, which gives that row a known text to
    // look for.
    const std::string title(200, 't');
    auto created =
        client->Post("/invoke/create_note", accepts,
                     R"({"title":")" + title + R"(","folderId":null})", "application/json");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 200) << created->body;
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* type;
        std::string contains;
    };
    const Case cases[] = {
        {"POST", "/invoke/list_notes", R"({"trash":false})", 200, "application/json", title},
        {"POST", "/invoke/get_note", "{not json", 400, "application/json", "invalid JSON body"},
        {"GET", "/", nullptr, 200, "text/html", "<html>page</html>"},
        {"GET", "/assets/index-1.js", nullptr, 200, "text/javascript", script},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // Compared as string_view, since == on two char pointers would compare addresses. The GET
        // rows leave body null, and it is not touched for them.
        auto res = std::string_view(c.method) == "GET"
                       ? client->Get(c.path, accepts)
                       : client->Post(c.path, accepts, c.body, "application/json");
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
        // get_header_value gives an empty string for a missing header, so this expects no encoding
        // to be named at all.
        EXPECT_EQ(res->get_header_value("Content-Encoding"), "");
        EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
        EXPECT_NE(res->body.find(c.contains), std::string::npos) << res->body.substr(0, 200);
    }
}

#ifdef KESA_HOST_EMBEDDED_ASSETS
TEST_F(TestHost, WithoutAFolderTheEmbeddedPageIsServedWithItsPolicy) {
    start();
    // /notes is no file of the page but is answered like the root, just as with a folder.
    for (const char* path : {"/", "/index.html", "/notes"}) {
        SCOPED_TRACE(path);
        auto res = client->Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
        EXPECT_NE(res->get_header_value("Content-Security-Policy").find("script-src 'self'"),
                  std::string::npos);
    }
    // The page's script, plain like every answer.
    client->set_decompress(false);
    auto page = client->Get("/", {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
    ASSERT_TRUE(page);
    // The match points into page->body, so `page` has to stay alive until script[1] has been used
    // below. The script's path is read from the page, so the test need not know the built file's
    // name.
    std::smatch script;
    ASSERT_TRUE(
        std::regex_search(page->body, script, std::regex(R"re(src="(/assets/[^"]+\.js)")re")))
        << page->body;
    auto res = client->Get(script[1].str(), {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript");
    EXPECT_EQ(res->get_header_value("Content-Encoding"), "");
    EXPECT_GT(res->body.size(), 1000u);
}
#endif

TEST(TestHostArgs, OptionsAreReadStrictly) {
    // Takes the arguments by value because argv wants writable strings; the pointers stay valid
    // for the length of the call.
    auto parse = [](std::vector<std::string> args) {
        std::vector<char*> argv{const_cast<char*>("kesa_test_host")};
        for (auto& a : args) argv.push_back(a.data());
        return test_host::parse_host_args(static_cast<int>(argv.size()), argv.data());
    };
    auto good = parse({"--data-dir", "/tmp/x", "--port", "0", "--assets", "/tmp/d"});
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->data_dir, "/tmp/x");
    EXPECT_EQ(good->port, 0);
    EXPECT_EQ(good->assets, std::filesystem::path("/tmp/d"));
    // In order: no port, no data folder, a port above 65535, a number with a letter after it, an
    // option without its value, and an unknown option.
    for (auto bad : std::vector<std::vector<std::string>>{
             {"--data-dir", "/tmp/x"},
             {"--port", "0"},
             {"--data-dir", "/tmp/x", "--port", "70000"},
             {"--data-dir", "/tmp/x", "--port", "12a"},
             {"--data-dir", "/tmp/x", "--port"},
             {"--data-dir", "/tmp/x", "--port", "0", "--verbose", "1"},
         }) {
        EXPECT_FALSE(parse(bad).has_value());
    }
}

// The host program on a temporary folder, started as the browser tests start it: the device
// key's wrapping key goes to the folder, and no session bus is used. A process still running
// when the value goes is killed; it is always reaped.
class HostProcess {
  public:
    explicit HostProcess(const std::filesystem::path& dir) {
        // The child gets the parent's environment without these two variables. The old
        // XDG_CONFIG_HOME is left out before the new one is added, so the child does not see two
        // of them.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view var(*e);
            if (!var.starts_with("XDG_CONFIG_HOME=") && !var.starts_with("DBUS_SESSION_BUS_ADDRESS="))
                env.emplace_back(var);
        }
        env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
        std::vector<std::string> args{KESA_TEST_HOST_PATH, "--data-dir", (dir / "data").string(),
                                      "--port", "0"};
        // The pointers are collected only after both string vectors are complete. Another
        // push_back could move the strings and leave the earlier pointers dangling. Both arrays
        // end with a null pointer, as exec expects.
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        // Close-on-exec keeps both pipe ends out of the started program; the copy that adddup2
        // makes as descriptor 1 does not carry the flag and survives as its standard output.
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // posix_spawn returns an error number and leaves the pid unspecified on failure, so it is
        // set back to -1, which the rest of the class reads as not started.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // Reads byte by byte up to the first line break. The parent's write end is already closed,
        // so a child that dies without printing gives end of file here instead of a wait without
        // end.
        char c;
        while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line_ += c;
        ::close(out[0]);
        if (pid_ <= 0)
            return;
        // One thread alone calls waitpid, so the process is reaped exactly once and wait_for_end
        // can wait with a time limit, which waitpid does not offer.
        waiter_ = std::thread([this] {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            std::lock_guard lock(mutex_);
            status_ = status;
            ended_.notify_all();
        });
    }
    ~HostProcess() {
        // The waiter exists only if the process was started, so without it there is nothing to
        // kill or reap.
        if (!waiter_.joinable())
            return;
        // A limit of zero only looks whether a status is recorded. The signal is sent only without
        // one, because a reaped pid may already belong to another process.
        if (!wait_for_end(std::chrono::seconds(0)))
            ::kill(pid_, SIGKILL);
        waiter_.join();
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& start_line() const { return line_; }
    // The port of the start line; 0 when the host did not start.
    int port() const {
        std::smatch m;
        static const std::regex form(R"(listening on http://127\.0\.0\.1:(\d+))");
        return std::regex_match(line_, m, form) ? std::stoi(m[1]) : 0;
    }

    // The wait status once the process has ended; nullopt while it still runs after `cap`.
    std::optional<int> wait_for_end(std::chrono::seconds cap) {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wake-ups and an end recorded before the call. The status
        // is kept, so later calls return it at once.
        ended_.wait_for(lock, cap, [this] { return status_.has_value(); });
        return status_;
    }

    // The resident memory of the process (VmRSS), 0 when it cannot be read.
    size_t resident_bytes() const {
        // The kernel states the value in kB: from "VmRSS:    2048 kB" substr(6) drops the label,
        // stoull skips the blanks and stops at the unit, and 2048 * 1024 gives 2097152 bytes.
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("VmRSS:"))
                return std::stoull(line.substr(6)) * 1024;
        }
        return 0;
    }

  private:
    pid_t pid_ = -1;
    std::string line_;
    std::thread waiter_;
    std::mutex mutex_;
    std::condition_variable ended_;
    // Optional, because a clean exit has the wait status 0 and must differ from a process still
    // running. Guarded by mutex_.
    std::optional<int> status_;
};

// The program prints its start line once bound and ends cleanly on SIGTERM.
TEST(TestHostProgram, PrintsItsAddressAndStopsOnSigterm) {
    TempDir dir;
    HostProcess host(dir.path());
    ASSERT_GT(host.port(), 0) << host.start_line();

    httplib::Client client("127.0.0.1", host.port());
    auto res = client.Post("/invoke/get_local_timezone", "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);

    ::kill(host.pid(), SIGTERM);
    auto status = host.wait_for_end(std::chrono::seconds(120));
    ASSERT_TRUE(status) << "still running two minutes after SIGTERM";
    // False if the signal itself killed the process, so this asks that the host caught SIGTERM and
    // left by an exit of its own.
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// The host's allocator is settled as the program's is, and large answers give their memory back
// once sent: its memory stays where it was after the first few whole-library lists, however
// many server threads have sent one since.
TEST(TestHostProgram, MemoryStaysFlatOverRepeatedLargeAnswers) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's allocator holds freed memory back on purpose";
#endif
    TempDir dir;
    {
        // The library is filled directly, in the folder that HostProcess passes as --data-dir. The
        // enclosing block closes the database before the host opens it.
        auto db = store::open_library_database(dir.path() / "data");
        ASSERT_TRUE(db) << db.error().text;
        auto guard = (*db)->lock();
        auto& conn = guard.conn();
        // One transaction for all 32000 inserts; otherwise each would be committed on its own.
        ASSERT_TRUE(conn.exec("BEGIN"));
        auto note = conn.prepare(
            "INSERT INTO notes(id,title,folder_id,pinned,duration_ms,revision,updated_at,kind) "
            "VALUES(?1,?2,NULL,0,0,1,?3,'NOTE')");
        auto text = conn.prepare("INSERT INTO note_text(note_id,body,document_json) VALUES(?1,?2,NULL)");
        ASSERT_TRUE(note && text);
        const std::string title(200, 't'), body(200, 'b');
        for (int i = 0; i < 16000; ++i) {
            const std::string id = new_uuid_v7();
            note->reset();
            ASSERT_TRUE(note->bind_all(id, title, int64_t{1'700'000'000'000} + i).run());
            // Each note gets a time one millisecond after the last, so no two share one.
            text->reset();
            ASSERT_TRUE(text->bind_all(id, body).run());
        }
        ASSERT_TRUE(conn.exec("COMMIT"));
    }
    HostProcess host(dir.path());
    ASSERT_GT(host.port(), 0) << host.start_line();

    // Each list comes over a connection kept open, so that every answer is sent by a server
    // thread of its own.
    std::vector<std::unique_ptr<httplib::Client>> clients;
    size_t answer_bytes = 0;
    auto list_all = [&] {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", host.port());
        client->set_keep_alive(true);
        client->set_read_timeout(120, 0);
        auto res = client->Post("/invoke/list_notes", R"({"folderId":null,"query":null,"trash":false})",
                                "application/json");
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        ASSERT_EQ(res->status, 200);
        answer_bytes = res->body.size();
        // Keeping the client keeps its connection open, and with it the server thread that serves
        // it; otherwise the next list could reuse that thread.
        clients.push_back(std::move(client));
    };
    // An ASSERT inside the lambda only leaves the lambda; this wrapper ends the test as well. The
    // first three lists let the memory settle before it is measured.
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(list_all());
    const size_t settled = host.resident_bytes();
    ASSERT_GT(settled, 0u);
    // 8 MiB over 16000 notes is about 525 bytes for each. A much smaller answer would make the
    // bound below meaningless.
    ASSERT_GT(answer_bytes, size_t{8} << 20);
    for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(list_all());
    const size_t after = host.resident_bytes();
    // Leaves room for two answers. With 10 MiB each the limit is 20 MiB of growth, while ten
    // answers that were all kept would add 100 MiB.
    EXPECT_LT(after, settled + 2 * answer_bytes)
        << "resident " << (settled >> 20) << " MiB after 3 lists of " << (answer_bytes >> 20)
        << " MiB, " << (after >> 20) << " MiB after 10 more";
}

// Every pull of the change feed waits until the test lets it go.
class HeldPulls {
  public:
    // The handler holds the state by shared pointer, because the server keeps the handler after
    // this object is gone.
    explicit HeldPulls(FakeServer& server) : state_(std::make_shared<State>()) {
        server.route("GET", "/v1/sync/changes", [state = state_](const FakeRequest&) {
            std::unique_lock lock(state->mutex);
            ++state->arrived;
            // Held handlers and await_pull wait on the same condition variable, so every change
            // wakes them all and each checks its own condition.
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
            return FakeReply::error(503, "held");
        });
    }
    // Lets waiting handlers go even when a test leaves early, so that none is still blocked when
    // the server, declared before this object, is torn down.
    ~HeldPulls() { release(); }
    HeldPulls(const HeldPulls&) = delete;
    HeldPulls& operator=(const HeldPulls&) = delete;

    // The bound only ends a failing test.
    bool await_pull() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(120),
                                        [&] { return state_->arrived > 0; });
    }
    void release() {
        std::lock_guard lock(state_->mutex);
        // Never set back: pulls that arrive later are answered 503 without waiting.
        state_->released = true;
        state_->changed.notify_all();
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        size_t arrived = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

// A SIGTERM ends the host at once, as it does the program, while the first full
// synchronisation of a sign-in waits on a pull the server holds: the host does not wait for
// its background work.
TEST(TestHostProgram, EndsPromptlyOnSigtermDuringAHeldPull) {
    TempDir dir;
    FakeServer server;
    server.add_account("held@example.com", "password-123456");
    HeldPulls pulls(server);
    HostProcess host(dir.path());
    ASSERT_GT(host.port(), 0) << host.start_line();

    // The request may stay unanswered while the pull is held, so it needs its own thread. Its
    // result is ignored, as the host is meant to end underneath it.
    std::thread sign_in([&] {
        httplib::Client client("127.0.0.1", host.port());
        client.set_read_timeout(300, 0);
        const Json args = {{"url", server.origin()},
                           {"email", "held@example.com"},
                           {"password", "password-123456"}};
        (void)client.Post("/invoke/account_signin", to_json_text(args), "application/json");
    });
    // The signal must not be sent before the pull is waiting at the server, or the test would not
    // meet the case it is about.
    const bool pulled = pulls.await_pull();
    std::optional<int> status;
    if (pulled) {
        ::kill(host.pid(), SIGTERM);
        // Generous for a busy machine; the host that waited for the pass took minutes.
        status = host.wait_for_end(std::chrono::seconds(30));
    }
    pulls.release();
    // A host that is still running would keep the sign-in request open, for up to its 300 s
    // timeout; killing it closes the connection so the join returns.
    if (!status)
        ::kill(host.pid(), SIGKILL);
    sign_in.join();

    // The checks come only after the join. A failed ASSERT returns at once, and leaving with
    // sign_in joinable would terminate the test program.
    ASSERT_TRUE(pulled) << "the sign-in never pulled the change feed";
    ASSERT_TRUE(status) << "still running 30 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace kesa::test
