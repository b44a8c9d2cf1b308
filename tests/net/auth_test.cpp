/*
 * Checks how an access token is obtained, reused and renewed. `get_access_token` posts a challenge
 * and then a token request, and keeps the result in the client's cache; `send_authorized` sends a
 * call with that token and, after a 401, fetches a new one and tries once more. The tests judge
 * reuse by counting token requests on the server, and move the fixture's clock instead of waiting
 * for a token to age.
 */
#include "net/auth.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "net_fixture.hpp"
#include "util/files.hpp"

namespace kesa::net {
namespace {

using test::FakeReply;
using test::NetFixture;
using test::Scripted;

// A client whose device the server already knows, with the two settings a token depends on: server
// address and device id.
struct SignedIn : NetFixture {
    store::LocalSettings settings;
    SignedIn() {
        settings.server_url = server.origin();
        settings.device_id = sign_in_device(*client);
        // Drops the requests made while signing in, so that the counts in the tests start from
        // zero.
        server.clear_requests();
    }
    size_t exchanges() const { return server.count("POST", "/v1/auth/token"); }
};

TEST(AccessToken, NotSignedInSendsNothing) {
    NetFixture f;
    store::LocalSettings settings;
    settings.server_url = f.server.origin();
    auto r = send_authorized(*f.client, settings, "GET", "/v1/accounts/me", std::nullopt, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(format_api_error(r.error()), "server returned 401: not_signed_in");
    // The opposite gap: a device id without a server address. Either one missing must fail before
    // anything is sent.
    settings.server_url.clear();
    settings.device_id = "dev-1";
    EXPECT_FALSE(get_access_token(*f.client, settings));
    EXPECT_TRUE(f.server.requests().empty());
}

TEST(AccessToken, LifetimeFollowsExpiresIn) {
    struct Case {
        const char* name;
        Json expires_in;   // discarded: the member is left out
        int reused_until;  // seconds after which the token is no longer reused
    };
    // A token is reused until 30 seconds before it expires: 900 gives 870, and 20 leaves no time
    // at all, hence 0. An absent, non-integer or negative value is treated as 900, which again
    // gives 870.
    const Case cases[] = {
        {"900", 900, 870},
        {"20", 20, 0},
        {"absent", Json(Json::value_t::discarded), 870},
        {"string", "900", 870},
        {"negative", -5, 870},
        {"fraction", 900.5, 870},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignedIn f;
        f.server.set_token_expires_in(c.expires_in);
        auto first = get_access_token(*f.client, f.settings);
        ASSERT_TRUE(first) << format_api_error(first.error());
        // With 0 the clock is not moved: the very next call must already fetch a new token.
        if (c.reused_until > 0) {
            // Stops one millisecond short of the limit, at 869.999 s for the 870 rows, where the
            // token is still reused. The extra millisecond below lands exactly on the limit, where
            // it no longer is.
            f.clock->advance(std::chrono::seconds(c.reused_until) - std::chrono::milliseconds(1));
            EXPECT_EQ(get_access_token(*f.client, f.settings).value(), *first);
            EXPECT_EQ(f.exchanges(), 1u);
            f.clock->advance(std::chrono::milliseconds(1));
        }
        EXPECT_NE(get_access_token(*f.client, f.settings).value(), *first);
        EXPECT_EQ(f.exchanges(), 2u);
    }
}

TEST(AccessToken, ConcurrentFirstCallersShareOneExchange) {
    SignedIn f;
    // The delay holds the first exchange open long enough for the other threads to arrive during
    // it; `pass_through` still lets the server give its real answer.
    f.server.script("POST", "/v1/auth/challenge", Scripted{.delay_ms = 300, .pass_through = true});
    std::vector<std::string> tokens(6);
    std::vector<std::thread> threads;
    // Each thread writes its own slot of a vector that is not resized, so the results need no
    // lock. `i` is captured by value because the loop goes on changing it.
    for (size_t i = 0; i < tokens.size(); ++i)
        threads.emplace_back(
            [&, i] { tokens[i] = get_access_token(*f.client, f.settings).value_or(""); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(f.server.count("POST", "/v1/auth/challenge"), 1u);
    EXPECT_EQ(f.exchanges(), 1u);
    for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]);
    // Six failed calls would all yield empty strings and pass the equality check, so this rules
    // that out.
    EXPECT_FALSE(tokens[0].empty());
}

TEST(AccessToken, RefusesIncompleteAnswers) {
    struct Case {
        const char* path;
        Json answer;
        const char* error;
    };
    // A numeric `challengeId` counts as missing, and so does any member of an answer that is an
    // array.
    const Case cases[] = {
        {"/v1/auth/challenge", Json{{"challengeId", 5}, {"nonce", "n"}},
         "invalid response: missing challengeId"},
        {"/v1/auth/challenge", Json{{"challengeId", "c"}}, "invalid response: missing nonce"},
        {"/v1/auth/challenge", Json::array(), "invalid response: missing challengeId"},
        {"/v1/auth/token", Json{{"token", "t"}}, "invalid response: missing accessToken"},
    };
    for (const auto& c : cases) {
        SignedIn f;
        f.server.script("POST", c.path, Scripted{.reply = FakeReply::json(200, c.answer)});
        auto r = get_access_token(*f.client, f.settings);
        ASSERT_FALSE(r);
        EXPECT_EQ(format_api_error(r.error()), c.error);
        // A failed exchange must leave the cache empty, or a later call could take a partial
        // result for a token.
        EXPECT_TRUE(f.client->token_cache().access_token.empty());
    }
}

TEST(AccessToken, DamagedKeyIsACryptoError) {
    SignedIn f;
    // The file is damaged after the device has signed in, so the error shows that the exchange
    // reads the key from disk instead of using a copy kept since then.
    ASSERT_TRUE(replace_file(f.client->key_path(), "DPAPIX"));
    auto r = get_access_token(*f.client, f.settings);
    ASSERT_FALSE(r);
    EXPECT_EQ(format_api_error(r.error()), "crypto error: key error: Invalid DPAPI key header");
}

TEST(AccessToken, KeyIsTheUrlAndDeviceAsStored) {
    SignedIn f;
    ASSERT_TRUE(get_access_token(*f.client, f.settings));
    // The cache compares the address as plain text. The added slash leads to the same server but
    // still costs a second exchange.
    f.settings.server_url += "/";
    ASSERT_TRUE(get_access_token(*f.client, f.settings));
    EXPECT_EQ(f.exchanges(), 2u);
}

TEST(Authorized, RetriesOnceAfter401WithANewToken) {
    SignedIn f;
    // The script applies to one request; the retry gets the server's normal answer.
    f.server.script("GET", "/v1/accounts/me", Scripted{.reply = FakeReply::error(401, "expired")});
    auto r = send_authorized(*f.client, f.settings, "GET", "/v1/accounts/me", std::nullopt, false);
    ASSERT_TRUE(r) << format_api_error(r.error());
    EXPECT_TRUE(r->contains("devices"));
    // One exchange for the first token and one for its replacement after the 401.
    EXPECT_EQ(f.exchanges(), 2u);
    auto requests = f.server.requests();
    std::vector<std::string> bearers;
    for (const auto& req : requests)
        if (req.path == "/v1/accounts/me")
            bearers.push_back(req.header("Authorization"));
    ASSERT_EQ(bearers.size(), 2u);
    EXPECT_NE(bearers[0], bearers[1]);

    // Two 401s: the second is the answer, and there is no third attempt.
    f.server.clear_requests();
    f.server.script("GET", "/v1/accounts/me",
                    Scripted{.reply = FakeReply::error(401, "again"), .times = 2});
    r = send_authorized(*f.client, f.settings, "GET", "/v1/accounts/me", std::nullopt, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(format_api_error(r.error()), "server returned 401: again");
    EXPECT_EQ(f.server.count("GET", "/v1/accounts/me"), 2u);
}

TEST(Authorized, OtherErrorsReturnAtOnceAndKeepTheToken) {
    SignedIn f;
    f.server.script("GET", "/v1/accounts/me",
                    Scripted{.reply = FakeReply::error(403, "forbidden")});
    auto r = send_authorized(*f.client, f.settings, "GET", "/v1/accounts/me", std::nullopt, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(format_api_error(r.error()), "server returned 403: forbidden");
    // A 403 says nothing against the token, so this call reuses it. The counts below show one
    // exchange for two GETs, hence no retry of the refused one.
    ASSERT_TRUE(
        send_authorized(*f.client, f.settings, "GET", "/v1/accounts/me", std::nullopt, false));
    EXPECT_EQ(f.exchanges(), 1u);
    EXPECT_EQ(f.server.count("GET", "/v1/accounts/me"), 2u);
}

TEST(Authorized, EmptyAnswerOf204IsAnEmptyObject) {
    SignedIn f;
    f.server.script("POST", "/v1/ack", Scripted{.reply = FakeReply::empty(204)});
    auto r = send_authorized(*f.client, f.settings, "POST", "/v1/ack", Json::object(), false);
    ASSERT_TRUE(r);
    // Success without a body becomes `{}`, so callers can treat the result as an object.
    EXPECT_EQ(*r, Json::object());
}

}  // namespace
}  // namespace kesa::net
