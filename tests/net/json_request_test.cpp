/*
 * Checks how one JSON request becomes a value or a typed error, against fake servers that answer
 * on loopback. Most tests script a route, send through send_json_request and compare the folded
 * text from outcome; one also goes a layer lower to see the raw body. Together they fix the body
 * and header format, the addresses refused before sending, the size limits, and the rule that only
 * a transport failure passes a request on to the next origin. The last test fixes the error texts
 * the others rely on.
 */
#include <gtest/gtest.h>

#include "net_fixture.hpp"

namespace kesa::net {
namespace {

using test::FakeReply;
using test::FakeServer;
using test::Fault;
using test::NetFixture;
using test::Scripted;

// Folds both results into one string, so a table row needs a single expected text. The "ok "
// prefix keeps a successful value from being mistaken for an error text.
std::string outcome(const ApiResult<Json>& r) {
    return r ? "ok " + to_json_text(*r) : format_api_error(r.error());
}

TEST(JsonRequest, TurnsAnswersIntoValuesOrErrors) {
    NetFixture f;
    struct Case {
        const char* name;
        Scripted scripted;
        std::string expected;  // exact, or a prefix when it ends in "*"
    };
    // A 204 gives {} without parsing, while an empty 200 is an error because empty text is not
    // JSON. An error status takes its code from a string "detail"; when that is missing or has
    // another type the code is request_failed. The redirect points at a route that would answer,
    // so a client that followed it would not show the 302. In the last row the invalid byte ff
    // becomes U+FFFD, whose UTF-8 form is ef bf bd.
    const Case cases[] = {
        {"204 ignores its body", {.reply = FakeReply::text(204, "", "")}, "ok {}"},
        {"200 empty",
         {.reply = FakeReply::text(200, "", "application/json")},
         "invalid response: *"},
        {"200 array", {.reply = FakeReply::json(200, Json::array({1, 2}))}, "ok [1,2]"},
        {"200 string", {.reply = FakeReply::json(200, "text")}, "ok \"text\""},
        {"500 with detail", {.reply = FakeReply::error(500, "x")}, "server returned 500: x"},
        {"404 html",
         {.reply = FakeReply::text(404, "<html>no</html>")},
         "server returned 404: request_failed"},
        {"detail not a string",
         {.reply = FakeReply::json(400, Json{{"detail", {{"reason", "x"}}}})},
         "server returned 400: request_failed"},
        {"302 not followed",
         {.reply = FakeReply{302, "", "", {{"Location", f.server.origin() + "/healthz"}}}},
         "server returned 302: request_failed"},
        {"gzip body",
         {.reply = FakeReply::json(200, Json{{"a", 1}}), .fault = Fault::Gzip},
         "ok {\"a\":1}"},
        {"reset mid-body",
         {.reply = FakeReply::json(200, Json{{"a", std::string(5000, 'x')}}),
          .fault = Fault::ResetMidBody},
         "transport error: *"},
        {"bad UTF-8 replaced",
         {.reply = FakeReply::text(200, "\"a\xff\"", "application/json")},
         "ok \"a\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.server.script("POST", "/v1/test", c.scripted);
        auto text = outcome(send_json_request(*f.client, f.server.origin(), "POST", "/v1/test",
                                              Json::object(), std::nullopt, false));
        // The star is dropped before comparing: "transport error: *" has 18 characters, so the
        // first 17 must match. Rows use this where the rest of the message comes from a library
        // and may vary.
        if (c.expected.ends_with("*")) {
            EXPECT_TRUE(text.starts_with(c.expected.substr(0, c.expected.size() - 1))) << text;
        } else {
            EXPECT_EQ(text, c.expected);
        }
    }
}

TEST(JsonRequest, WritesSortedCompactBodiesWithTheirHeaders) {
    NetFixture f;
    f.server.script("POST", "/v1/echo", Scripted{.reply = FakeReply::json(200, Json::object())});
    // The keys go in unsorted, at the top level and in the nested object, so the expected text
    // shows that sorting reaches both levels. The doubled slash after the origin must not end up
    // in the requested path, since the script answers only /v1/echo.
    Json body = Json::object();
    body["signature"] = "s";
    body["deviceId"] = "d";
    body["challengeId"] = Json{{"z", 1}, {"a", 2}};
    ASSERT_TRUE(send_json_request(*f.client, f.server.origin() + "//", "POST", "/v1/echo", body,
                                  std::string("tok"), false));
    auto request = f.server.requests().back();
    EXPECT_EQ(request.body, R"({"challengeId":{"a":2,"z":1},"deviceId":"d","signature":"s"})");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");
    EXPECT_EQ(request.header("Accept"), "*/*");
    EXPECT_EQ(request.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(request.header("User-Agent"), "");
}

TEST(JsonRequest, RefusesUnsafeAddressesAndHeadersBeforeSending) {
    NetFixture f;
    struct Case {
        const char* base;
        std::optional<std::string> token;
        const char* error_part;
    };
    // Plain http is refused for a public name and for a private network address alike; only
    // loopback hosts may use it. Each error_part is searched for anywhere in the message, so the
    // wording around it can change.
    const Case cases[] = {
        {"http://example.com", std::nullopt, "https"},
        {"http://10.0.0.1:8080", std::nullopt, "https"},
        {"ftp://127.0.0.1", std::nullopt, "scheme"},
        {"", std::nullopt, "URL"},
    };
    for (const auto& c : cases) {
        auto r = send_json_request(*f.client, c.base, "GET", "/v1/x", std::nullopt, c.token, false);
        ASSERT_FALSE(r) << c.base;
        EXPECT_EQ(r.error().kind, ApiError::Kind::Transport);
        EXPECT_NE(r.error().text.find(c.error_part), std::string::npos) << r.error().text;
    }
    // A line break in the token would end the Authorization header and start a new one, so the
    // request has to fail as a whole.
    auto injected = send_json_request(*f.client, f.server.origin(), "GET", "/v1/x", std::nullopt,
                                      std::string("t\r\nX-Evil: 1"), false);
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().kind, ApiError::Kind::Transport);
    // This count has to stay ahead of the loopback loop below, whose requests do reach the fake
    // server and would be logged.
    EXPECT_EQ(f.server.requests().size(), 0u);
    // Loopback names are allowed over plain http.
    for (std::string host : {"localhost", "127.0.0.1"}) {
        auto r =
            send_json_request(*f.client, "http://" + host + ":" + std::to_string(f.server.port()),
                              "GET", "/healthz", std::nullopt, std::nullopt, false);
        EXPECT_TRUE(r) << host << " " << (r ? "" : format_api_error(r.error()));
    }
}

TEST(JsonRequest, CapsAnswerBodiesAlsoAfterDecompression) {
    NetFixture f;
    auto o = f.options(f.server.origin(), "");
    o.max_json_body = 4096;
    auto client = f.make_client(o);
    // The text is 10008 bytes long, 10000 letters and 8 bytes of JSON around them, against a limit
    // of 4096. Gzip shrinks such a run of one letter far below the limit, so the second round
    // fails only if the limit counts decompressed bytes.
    const std::string big = to_json_text(Json{{"a", std::string(10000, 'a')}});
    for (Fault fault : {Fault::None, Fault::Gzip}) {
        f.server.script(
            "GET", "/v1/big",
            Scripted{.reply = FakeReply::text(200, big, "application/json"), .fault = fault});
        auto r = send_json_request(*client, f.server.origin(), "GET", "/v1/big", std::nullopt,
                                   std::nullopt, false);
        ASSERT_FALSE(r);
        // The kind matters: a Transport error would make the request move on to another origin,
        // and the same oversized answer could be fetched again.
        EXPECT_EQ(r.error().kind, ApiError::Kind::InvalidResponse);
    }
}

// An error answer is read only up to its first kErrorAnswerBodyLimit bytes, however long it
// is, and its detail is still found when the cut falls inside it (or inside an escape of it);
// a success answer is read whole.
TEST(JsonRequest, ReadsAnErrorAnswerOnlyToItsStart) {
    NetFixture f;
    // 4 MiB, or 4194304 bytes. Every error body below is at least about that long, so each one is
    // cut.
    const size_t big = size_t{4} << 20;
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string expected;
    };
    // One escape takes 6 bytes, so 699050 of them fill about 4 MiB. The expected text holds 300 of
    // the decoded characters, which are 600 bytes in UTF-8: the detail is shortened by characters,
    // not by bytes.
    std::string escaped_e;
    for (size_t i = 0; i < big / 6; ++i) escaped_e += "\\u00e9";
    std::string e300;
    for (int i = 0; i < 300; ++i) e300 += "\u00e9";
    const Case cases[] = {
        {"a detail of 4 MiB", 400, to_json_text(Json{{"detail", std::string(big, 'x')}}),
         "server returned 400: " + std::string(300, 'x') + "…"},
        {"the cut inside an escape", 400, "{\"detail\":\"" + escaped_e + "\"}",
         "server returned 400: " + e300 + "…"},
        {"a short detail before a long member", 422,
         "{\"detail\":\"short\",\"trace\":[\"" + std::string(big, 't') + "\"]}",
         "server returned 422: short"},
        {"no detail", 500, to_json_text(Json{{"trace", std::string(big, 't')}}),
         "server returned 500: request_failed"},
        {"a success answer is read whole", 200, to_json_text(Json(std::string(big, 'y'))),
         "ok " + to_json_text(Json(std::string(big, 'y')))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.server.script("POST", "/v1/test",
                        Scripted{.reply = FakeReply::text(c.status, c.body, "application/json")});
        // The first request goes straight through perform, because the body size and the cut flag
        // are no longer visible in the result of send_json_request.
        HttpRequest request;
        request.method = "POST";
        request.url = f.server.origin() + "/v1/test";
        HttpResult answer = f.client->perform(ClientKind::Normal, f.server.origin(), request);
        // An HTTP error status still counts as answered, and cutting its body is not an error
        // either; only the flag tells that the text is incomplete.
        ASSERT_TRUE(answer.answered);
        EXPECT_FALSE(answer.error) << *answer.error;
        if (c.status == 200) {
            EXPECT_EQ(answer.body.size(), c.body.size());
            EXPECT_FALSE(answer.error_body_cut);
        } else {
            EXPECT_EQ(answer.body.size(), kErrorAnswerBodyLimit);
            EXPECT_TRUE(answer.error_body_cut);
        }

        // The route is scripted again for the second request, which takes the same answer through
        // the parsing and the error text.
        f.server.script("POST", "/v1/test",
                        Scripted{.reply = FakeReply::text(c.status, c.body, "application/json")});
        EXPECT_EQ(outcome(send_json_request(*f.client, f.server.origin(), "POST", "/v1/test",
                                            Json::object(), std::nullopt, false)),
                  c.expected);
    }
}

// The default origin is `server`; the development origin is `dev`.
struct PairFixture : NetFixture {
    // dev has to be declared before pair, as members are initialised in order and pair needs its
    // origin. The server and the clock belong to the base, which is complete by then.
    FakeServer dev;
    std::shared_ptr<ServerClient> pair = make_client(server.origin(), dev.origin());
};

TEST(JsonRequest, MovesOnOnlyAfterATransportFailure) {
    PairFixture f;
    // A cached choice of an origin that stopped answering: it is cleared, the next origin's
    // answer (an HTTP error) is final and becomes the choice.
    const std::string gone = test::unreachable_origin();
    // The dead origin takes the default place, so the client treats it and dev as a pair and has
    // somewhere to move on to.
    auto o = f.options(gone, f.dev.origin());
    auto client = f.make_client(o);
    client->set_server_choice({gone, gone, f.clock->now()});
    f.dev.script("GET", "/v1/x", Scripted{.reply = FakeReply::error(400, "bad")});
    auto r = send_json_request(*client, gone, "GET", "/v1/x", std::nullopt, std::nullopt, false);
    EXPECT_EQ(outcome(r), "server returned 400: bad");
    ASSERT_TRUE(client->server_choice());
    EXPECT_EQ(client->server_choice()->origin, f.dev.origin());

    // An HTTP error of the first origin never reaches the second.
    f.pair->set_server_choice({f.server.origin(), f.server.origin(), f.clock->now()});
    f.server.script("GET", "/v1/y", Scripted{.reply = FakeReply::error(500, "down")});
    r = send_json_request(*f.pair, f.server.origin(), "GET", "/v1/y", std::nullopt, std::nullopt,
                          false);
    EXPECT_EQ(outcome(r), "server returned 500: down");
    EXPECT_EQ(f.dev.count("GET", "/v1/y"), 0u);

    // A slow origin past the total timeout counts as a transport failure.
    auto quick = f.options(f.server.origin(), f.dev.origin());
    // The limit of 300 ms lies well below the scripted delay of 1500 ms. The test clock is not
    // moved here, so the timeout has to run on real time. The two origins answer 1 and 2, which
    // shows whose answer was used.
    quick.normal.total = std::chrono::milliseconds(300);
    auto impatient = f.make_client(quick);
    impatient->set_server_choice({f.server.origin(), f.server.origin(), f.clock->now()});
    f.server.script("GET", "/v1/z", Scripted{.reply = FakeReply::json(200, 1), .delay_ms = 1500});
    f.dev.script("GET", "/v1/z", Scripted{.reply = FakeReply::json(200, 2)});
    r = send_json_request(*impatient, f.server.origin(), "GET", "/v1/z", std::nullopt, std::nullopt,
                          false);
    EXPECT_EQ(outcome(r), "ok 2");
}

TEST(JsonRequest, AllOriginsUnreachableGivesTheLastFailure) {
    NetFixture f;
    // This base is not one of the client's own origins, so it is the only candidate.
    auto r = send_json_request(*f.client, test::unreachable_origin(), "GET", "/v1/x", std::nullopt,
                               std::nullopt, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApiError::Kind::Transport);
    // The caller must get the failure that really happened; the generic text would hide the cause.
    EXPECT_NE(r.error().text, "No reachable server");
}

// The display text is what commands show, so its prefixes are part of their contract. A crypto
// error keeps the prefix of its inner text, which gives two colons in a row of parts. The debug
// text names the kind and puts strings in quotes.
TEST(ApiErrors, DisplayAndDebugTexts) {
    EXPECT_EQ(format_api_error(ApiError::server(401, "not_signed_in")),
              "server returned 401: not_signed_in");
    EXPECT_EQ(format_api_error(ApiError::transport("x")), "transport error: x");
    EXPECT_EQ(format_api_error(ApiError::invalid_response("x")), "invalid response: x");
    EXPECT_EQ(format_api_error(ApiError::crypto("key error: y")), "crypto error: key error: y");
    EXPECT_EQ(debug_api_error(ApiError::server(409, "c")), "Server { status: 409, code: \"c\" }");
    EXPECT_EQ(debug_api_error(ApiError::transport("t")), "Transport(\"t\")");
}

}  // namespace
}  // namespace kesa::net
