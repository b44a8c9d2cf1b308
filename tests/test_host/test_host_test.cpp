// The test host over real loopback HTTP: invocations, events, assets and the program's start line.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include "support/temp_dir.hpp"
#include "sync/sync_status.hpp"
#include "test_host/host_server.hpp"
#include "util/files.hpp"

extern char** environ;

namespace kesa::test {
namespace {

class TestHost : public ::testing::Test {
  protected:
    void start(std::optional<std::filesystem::path> assets = std::nullopt) {
        test_host::HostOptions options;
        options.data_dir = dir.path() / "data";
        options.assets = std::move(assets);
        auto started = test_host::HostServer::start(std::move(options));
        ASSERT_TRUE(started.has_value()) << started.error().text;
        host = std::move(*started);
        serving = std::thread([this] { host->run(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", host->port());
        client->set_read_timeout(30, 0);
    }

    void TearDown() override {
        if (host)
            host->stop();
        if (serving.joinable())
            serving.join();
    }

    httplib::Result invoke(const std::string& name, const std::string& body) {
        return client->Post(("/invoke/" + name).c_str(), body, "application/json");
    }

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
        EXPECT_TRUE(parse_json(res->body).has_value()) << res->body;
    }
}

// Reads the event stream on a thread of its own until a frame of the wanted event arrives.
class EventReader {
  public:
    EventReader(int port, std::string wanted)
        : client_("127.0.0.1", port), wanted_(std::move(wanted)) {
        client_.set_read_timeout(60, 0);
        thread_ = std::thread([this] {
            client_.Get("/events", [this](const char* data, size_t size) {
                text_.append(data, size);
                if (!connected_set_ && text_.find(": connected\n\n") != std::string::npos) {
                    connected_set_ = true;
                    connected_.set_value();
                }
                size_t at = text_.find("event: " + wanted_ + "\n");
                if (at == std::string::npos)
                    return true;
                size_t end = text_.find("\n\n", at);
                if (end == std::string::npos)
                    return true;
                frame_.set_value(text_.substr(at, end + 2 - at));
                return false;
            });
        });
        connected_.get_future().wait();
    }
    ~EventReader() { thread_.join(); }

    std::string frame() { return frame_future_.get(); }

  private:
    httplib::Client client_;
    std::string wanted_;
    std::string text_;
    bool connected_set_ = false;
    std::promise<void> connected_;
    std::promise<std::string> frame_;
    std::future<std::string> frame_future_ = frame_.get_future();
    std::thread thread_;
};

TEST_F(TestHost, EmittedEventsReachEveryStream) {
    start();
    EventReader first(host->port(), "kesa:open-quick-capture");
    EventReader second(host->port(), "kesa:open-quick-capture");
    auto res = client->Post("/emit/kesa:open-quick-capture", "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    EXPECT_EQ(first.frame(), "event: kesa:open-quick-capture\ndata: null\n\n");
    EXPECT_EQ(second.frame(), "event: kesa:open-quick-capture\ndata: null\n\n");

    auto bad = client->Post("/emit/kesa%20bad", "{}", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
}

TEST_F(TestHost, NativeEventsOfTheCoreAreStreamed) {
    start();
    EventReader status(host->port(), "kesa:sync-status");
    sync::SyncStatus published;
    published.phase = sync::SyncPhase::Syncing;
    host->state().sync->publish_status(published);
    EXPECT_EQ(
        status.frame(),
        "event: kesa:sync-status\ndata: "
        R"({"phase":"syncing","lastSyncedAt":null,"pendingCount":0,"activeOrigin":null,"error":null})"
        "\n\n");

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
    ASSERT_TRUE(replace_file(dir.path() / "secret.txt", "secret").has_value());
    start(assets);
    struct Case {
        const char* path;
        const char* body;
        const char* type;
    };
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
    const std::string script = "let a = \"" + std::string(4096, 'a') + "\";";
    ASSERT_TRUE(replace_file(assets / "index.html", "<html>page</html>").has_value());
    ASSERT_TRUE(replace_file(assets / "assets" / "index-1.js", script).has_value());
    start(assets);
    client->set_decompress(false);
    const httplib::Headers accepts = {{"Accept-Encoding", "gzip, deflate, br, zstd"}};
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
        auto res = std::string_view(c.method) == "GET"
                       ? client->Get(c.path, accepts)
                       : client->Post(c.path, accepts, c.body, "application/json");
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
        EXPECT_EQ(res->get_header_value("Content-Encoding"), "");
        EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
        EXPECT_NE(res->body.find(c.contains), std::string::npos) << res->body.substr(0, 200);
    }
}

#ifdef KESA_HOST_EMBEDDED_ASSETS
TEST_F(TestHost, WithoutAFolderTheEmbeddedPageIsServedWithItsPolicy) {
    start();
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

// The program prints its start line once bound and ends cleanly on SIGTERM.
TEST(TestHostProgram, PrintsItsAddressAndStopsOnSigterm) {
    TempDir dir;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string data_dir = (dir.path() / "data").string();
    std::vector<std::string> args{KESA_TEST_HOST_PATH, "--data-dir", data_dir, "--port", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))")))
        << line;

    httplib::Client client("127.0.0.1", std::stoi(m[1]));
    auto res = client.Post("/invoke/get_local_timezone", "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);

    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kesa::test
