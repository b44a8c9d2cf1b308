// The account, health and update commands through the dispatcher against the fake server.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>

#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "fake_server/fake_server.hpp"
#include "store/settings.hpp"
#include "support/temp_dir.hpp"

namespace kesa::app {
namespace {

// Builds a complete application state per test in a fresh folder, so that each command takes the
// same route through dispatch as in the program while the server side is fake.
class NetCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // The wrapping key goes to the test's own folder, never to the user's keyring.
        ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // The environment above has to be set before build_app_state runs, as the lifecycle test
        // expects the wrapping key under that config folder.
        SetupOptions options;
        options.data_dir = dir.path() / "data";
        options.start_loops = false;
        auto built = build_app_state(std::move(options));
        ASSERT_TRUE(built) << built.error().text;
        state = built->state;
    }

    // Returns successes and failures alike, for tests that compare the failure text.
    Answer call(std::string_view name, Json args = Json::object()) {
        return dispatch(*state, name, std::move(args));
    }
    // For commands that must succeed. The check does not stop the test; on a failure the caller
    // goes on with a null value, so the message with the command's name comes first in the output.
    Json ok(std::string_view name, Json args = Json::object()) {
        auto a = call(name, std::move(args));
        EXPECT_TRUE(a.ok) << name << ": " << a.text;
        return a.ok ? parse_json(a.text).value() : Json();
    }

    // Members are destroyed in reverse order: the state lets go first, then the server stops, and
    // the folder is removed last.
    test::TempDir dir;
    test::FakeServer server;
    std::shared_ptr<AppState> state;
};

TEST_F(NetCommands, AccountLifecycleThroughTheDispatcher) {
    // The trailing slash is deliberate; the saved serverUrl must come back without it.
    const std::string url = server.origin() + "/";
    Json ticket = ok("account_signup",
                     {{"url", url}, {"email", "Eve@Example.com"}, {"password", "long password 1"}});
    ASSERT_TRUE(ticket.is_string());
    // The fake server gives out the code that belongs to the ticket.
    auto code = server.code_for(ticket.get<std::string>()).value();
    // Cleared just before the verification, so a signal found afterwards can only come from it.
    // The later wait of 0 ms polls without waiting.
    state->sync->wake.clear();
    Json settings =
        ok("account_signup_verify", {{"url", url}, {"registrationTicket", ticket}, {"code", code}});
    EXPECT_EQ(settings["serverUrl"], server.origin());
    EXPECT_EQ(settings["accountEmail"], "eve@example.com");
    EXPECT_TRUE(state->sync->wake.wait_for(std::chrono::milliseconds(0)));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "config/Kesa/device-key-wrap.key"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "data/device-p256.key"));

    Json devices = ok("account_devices");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["deviceId"], settings["deviceId"]);
    // The current device cannot revoke itself; it gets a plain text that points to signing out.
    EXPECT_EQ(call("account_revoke_device", {{"deviceId", settings["deviceId"]}}),
              (Answer{false, "Use sign out for this device"}));

    // A null url resolves to the server address that the verification stored in the settings.
    Json health = ok("check_server_health", {{"url", nullptr}});
    EXPECT_EQ(health["origin"], server.origin());
    EXPECT_EQ(health["ready"], true);

    // The test relies on the program counting 1.0.0 as an update to itself.
    server.set_manifest(Json{{"versionName", "1.0.0"}, {"installerPath", "setup.exe"}});
    Json update = ok("check_updates");
    EXPECT_EQ(update["updateAvailable"], true);
    EXPECT_EQ(update["isPortable"], false);

    Json out = ok("account_signout");
    EXPECT_EQ(out["deviceId"], "");
    EXPECT_EQ(out["processingConsent"], false);
    // The account commands stay callable after signing out; the refusal comes from the server as a
    // 401.
    EXPECT_EQ(call("account_devices"), (Answer{false, "server returned 401: not_signed_in"}));
    EXPECT_EQ(call("account_replace_key"), (Answer{true, "true"}));

    // A sign-in proves the new key and binds a new device.
    Json again = ok("account_signin",
                    {{"url", url}, {"email", "eve@example.com"}, {"password", "long password 1"}});
    EXPECT_NE(again["deviceId"], settings["deviceId"]);
    // Signing out did not take the first device off the account, so the list now holds the old and
    // the new one.
    EXPECT_EQ(ok("account_devices").size(), 2u);
}

TEST_F(NetCommands, ServerFailuresAnswerTheirTexts) {
    const std::string gone = test::unreachable_origin();
    auto a = call("account_signin", {{"url", gone}, {"email", "a@b.c"}, {"password", "p"}});
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.text.starts_with("transport error: ")) << a.text;
    a = call("account_signup",
             {{"url", "http://example.com"}, {"email", "a@b.c"}, {"password", "p"}});
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.text.starts_with("transport error: refusing plain http")) << a.text;
    // Neither sign-in nor sign-up may have reached the fake server. The check stands before the
    // reset call, which does.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(
        call("account_reset_confirm",
             {{"url", server.origin()}, {"resetTicket", "x"}, {"code", "1"}, {"newPassword", "p"}}),
        (Answer{false, "server returned 400: invalid_ticket"}));
}

// Network waits run on their own pool: a server that stalls every update check must not hold
// the workers a local task command needs.
TEST_F(NetCommands, StalledServerCallsLeaveLocalTasksFree) {
    // The address is written straight into the settings, since an update check needs a server but
    // no account.
    auto settings = store::load_local_settings(*state->db).value();
    settings.server_url = server.origin();
    ASSERT_TRUE(store::save_local_settings(*state->db, settings));
    server.set_manifest(Json{{"versionName", "1.0.0"}});
    // Each answer is held back for 4 seconds and then passed through as the normal manifest, so
    // the calls still succeed in the end. With times at -1 the script covers all six requests.
    test::Scripted stall;
    stall.delay_ms = 4000;
    stall.pass_through = true;
    stall.times = -1;
    server.script("GET", "/updates/linux\\.json", stall);

    constexpr int kSlow = 6;  // more than the task pool's workers
    std::atomic<int> slow_answered{0};
    // A promise cannot be copied, so each one sits behind a shared pointer that the callback and
    // this list both hold.
    std::vector<std::shared_ptr<std::promise<void>>> slow_done;
    for (int i = 0; i < kSlow; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        slow_done.push_back(done);
        ASSERT_TRUE(invoke_handler(*state, "check_updates", Json::object(), [&, done](Answer a) {
            EXPECT_TRUE(a.ok) << a.text;
            ++slow_answered;
            done->set_value();
        }));
    }
    // The local command is sent only once all six requests are at the server; earlier, some
    // workers might still be free and the test would prove nothing.
    while (server.count("GET", "/updates/linux.json") < static_cast<size_t>(kSlow))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    Answer status = call("get_sync_status");
    EXPECT_TRUE(status.ok) << status.text;
    EXPECT_EQ(slow_answered.load(), 0) << "the local task waited for the stalled server";
    // The callbacks change slow_answered, which lives in this function, so all of them must have
    // run before it returns.
    for (auto& done : slow_done) done->get_future().wait();
}

}  // namespace
}  // namespace kesa::app
