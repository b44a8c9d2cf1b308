/*
 * Exercises the server health check at two levels: the command that works from an address argument
 * and the saved settings, and the plain function on a client with two origins. The fake server is
 * scripted to give odd payloads, a page that is not JSON and a 503. The tests then compare the
 * normalised JSON or the start of the error text.
 */
#include "net/health.hpp"

#include <gtest/gtest.h>

#include "net/accounts.hpp"
#include "net_fixture.hpp"
#include "store/schema.hpp"

namespace kesa::net {
namespace {

using test::FakeReply;
using test::FakeServer;
using test::NetFixture;
using test::Scripted;

TEST(Health, ReportsTheOriginAndFlags) {
    NetFixture f;
    auto db = store::open_library_database(f.dir / "data").value();
    AccountContext ctx{*db, *f.client, f.client->key_path(), {}};
    auto s = store::load_local_settings(*db).value();
    s.server_url = f.server.origin();
    ASSERT_TRUE(store::save_local_settings(*db, s));

    // Only a JSON true sets a flag: "yes" and 1 come out as false, and so does sync, which is
    // absent here. The blank address yields the origin saved above.
    f.server.set_health(Json{{"ready", true}, {"asr", "yes"}, {"llm", 1}});
    auto r = check_server_health_command(ctx, std::string(" \t "));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(to_json_text(*r),
              R"({"origin":")" + f.server.origin() +
                  R"(","latencyMs":0,"ready":true,"asr":false,"llm":false,"sync":false})");

    f.server.set_health(Json::array());
    r = check_server_health_command(ctx, f.server.origin() + "//");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ((*r)["origin"], f.server.origin());
    EXPECT_EQ((*r)["ready"], false);

    // A 200 that is no JSON is an error, whereas the JSON array above merely gave false flags.
    f.server.script("GET", "/healthz", Scripted{.reply = FakeReply::text(200, "<html>")});
    r = check_server_health_command(ctx, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("invalid response: ")) << r.error().text;
}

TEST(Health, LastFailureIsReported) {
    NetFixture f;
    const std::string gone = test::unreachable_origin();
    struct Case {
        bool reachable_first;
        const char* expected_prefix;
    };
    const Case cases[] = {{true, "transport error: "}, {false, "server returned 503: unhealthy"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reachable_first);
        // The pair is {fake server, nowhere}; the cached choice fixes the order without probes.
        auto client = f.make_client(f.server.origin(), gone);
        std::string first = c.reachable_first ? f.server.origin() : gone;
        // The first field must equal the base passed to the check below, or the cached order would
        // not apply to it.
        client->set_server_choice({f.server.origin(), first, f.clock->now()});
        f.server.script("GET", "/healthz", Scripted{.reply = FakeReply::empty(503)});
        auto r = check_server_health(*client, f.server.origin());
        ASSERT_FALSE(r);
        EXPECT_TRUE(format_api_error(r.error()).starts_with(c.expected_prefix))
            << format_api_error(r.error());
        f.server.clear_scripts();
    }
}

}  // namespace
}  // namespace kesa::net
