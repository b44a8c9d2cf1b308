// The roads out of the onboarding through an account (sign-up with its code, sign-in, and the
// password reset that ends with a sign-in), against the fake server: each leaves the autostart
// entry as the stored launchOnStartup says, as "Continue offline" does through save_settings.

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "fake_server/fake_server.hpp"
#include "store/settings.hpp"
#include "support/scoped_env.hpp"

namespace kesa::test {
namespace {

const std::string kEmail = "pat@example.com";
const std::string kPassword = "long password 1";

class Onboarding : public AppFixture {
  protected:
    void SetUp() override {
        // The wrapping key goes to the test's own folder, never to the user's keyring.
        env.set("XDG_CONFIG_HOME", (dir.path() / "config").string())
            .set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        AppFixture::SetUp();
    }

    Json ok(std::string_view name, Json args) {
        auto a = call(name, std::move(args));
        EXPECT_TRUE(a.ok) << name << ": " << a.text;
        return a.ok ? parse_json(a.text).value() : Json();
    }

  public:  // the roads, taken by address in the test below
    Json sign_up() {
        Json ticket = ok("account_signup",
                         {{"url", url}, {"email", "new@example.com"}, {"password", kPassword}});
        auto code = server.code_for(ticket.get<std::string>());
        EXPECT_TRUE(code);
        return ok("account_signup_verify",
                  {{"url", url}, {"registrationTicket", ticket}, {"code", code.value_or("")}});
    }
    Json sign_in() {
        return ok("account_signin", {{"url", url}, {"email", kEmail}, {"password", kPassword}});
    }
    Json reset_password() {
        Json ticket = ok("account_reset_request", {{"url", url}, {"email", kEmail}});
        auto code = server.code_for(ticket.get<std::string>());
        EXPECT_TRUE(code);
        ok("account_reset_confirm", {{"url", url},
                                     {"resetTicket", ticket},
                                     {"code", code.value_or("")},
                                     {"newPassword", "another long one"}});
        return ok("account_signin",
                  {{"url", url}, {"email", kEmail}, {"password", "another long one"}});
    }

  protected:
    bool stored_launch_on_startup() {
        return store::load_local_settings(*state->db).value().launch_on_startup;
    }

    ScopedEnv env;
    FakeServer server;
    std::string url = server.origin();
};

TEST_F(Onboarding, EveryRoadPutsTheStoredAutostartInEffect) {
    struct Road {
        const char* name;
        Json (Onboarding::*finish)();
    };
    const Road roads[] = {
        {"sign-up", &Onboarding::sign_up},
        {"sign-in", &Onboarding::sign_in},
        {"password reset", &Onboarding::reset_password},
    };
    server.add_account(kEmail, kPassword);
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        // A device that never saved its settings: launchOnStartup is on by default, no entry.
        {
            auto guard = state->db->lock();
            ASSERT_TRUE(guard.conn().run("DELETE FROM local_settings"));
        }
        shell->set_present(false);
        Json settings = (this->*road.finish)();
        EXPECT_EQ(settings["setupCompleted"], true);
        EXPECT_EQ(settings["launchOnStartup"], true);
        EXPECT_TRUE(shell->autostart_present())
            << "the switch shows on, so the entry must be there";
    }
    EXPECT_EQ(shell->autostart_calls(), (std::vector<bool>{true, true, true}));
}

TEST_F(Onboarding, AutostartTurnedOffStaysOffAndAnEntryThatCannotBeWrittenShowsOff) {
    server.add_account(kEmail, kPassword);
    store::LocalSettings off = store::default_local_settings();
    off.launch_on_startup = false;
    ASSERT_TRUE(store::save_local_settings(*state->db, off));
    shell->set_present(true);  // left by an older start
    EXPECT_EQ(sign_in()["launchOnStartup"], false);
    EXPECT_FALSE(shell->autostart_present());

    // Entry and flag agree: nothing is written.
    shell->set_present(false);
    sign_in();
    EXPECT_EQ(shell->autostart_calls(), std::vector<bool>{false});

    // The sign-in stands; the switch shows what is in effect.
    store::LocalSettings on = store::load_local_settings(*state->db).value();
    on.launch_on_startup = true;
    ASSERT_TRUE(store::save_local_settings(*state->db, on));
    shell->fail_enabling(
        "Failed to update login startup setting: Read-only file system (os error 30)");
    Json settings = sign_in();
    EXPECT_FALSE(settings["deviceId"].get<std::string>().empty());
    EXPECT_EQ(settings["launchOnStartup"], false);
    EXPECT_FALSE(stored_launch_on_startup());
    EXPECT_FALSE(shell->autostart_present());
}

}  // namespace
}  // namespace kesa::test
