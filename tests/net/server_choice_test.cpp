/*
 * Checks which origins a base address stands for and in which order they are tried. A base that
 * matches one of the two configured origins expands to both; health probes then pick the first,
 * and the client keeps that choice for a while. The tests slow down or fail the probes of two fake
 * servers, move the manual clock past the lifetime of the choice, and count the probe requests to
 * see whether a cached choice was used. The development root certificate is covered as well.
 */
#include <gtest/gtest.h>

#include "dev_root_test_pem.hpp"
#include "net_fixture.hpp"
#include "util/files.hpp"

namespace kesa::net {
namespace {

using test::FakeReply;
using test::FakeServer;
using test::NetFixture;
using test::Scripted;

// The development root is compiled into the program: a client is built from its text, and no
// file needs to exist where the program runs.
TEST(DevelopmentRoot, IsCompiledInAndNeverReadFromAFile) {
    // The built-in text must equal the source file byte for byte.
    EXPECT_EQ(std::string(kTestDevRootPem), read_file(KESA_TEST_DEV_ROOT_PEM).value());
    test::TempDir dir;
    ServerClientOptions options;
    options.origins = {"https://server.example", "https://10.1.2.3:8443", kTestDevRootPem};
    EXPECT_TRUE(build_server_client(dir / "device-p256.key", options));

    options.origins.dev_root_cert_pem = KESA_TEST_DEV_ROOT_PEM;  // a path is not a certificate
    auto refused = build_server_client(dir / "device-p256.key", options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the development root certificate is no PEM certificate");
}

TEST(ServerCandidates, ExpandTheFixedPairOnly) {
    const ServerOrigins origins{"https://server.example", "https://10.1.2.3:8443", ""};
    struct Case {
        const char* base;
        std::vector<std::string> candidates;
    };
    // A base matches only when it is exactly one of the pair after its trailing slashes are
    // removed. Upper case in the scheme or a leading space makes it a foreign address, which stays
    // alone in the list. When it matches, the given origin comes first and its partner second. An
    // empty base still yields one entry.
    const Case cases[] = {
        {"https://other.example", {"https://other.example"}},
        {"https://other.example///", {"https://other.example"}},
        {"https://server.example//", {"https://server.example", "https://10.1.2.3:8443"}},
        {"https://10.1.2.3:8443", {"https://10.1.2.3:8443", "https://server.example"}},
        {"HTTPS://10.1.2.3:8443", {"HTTPS://10.1.2.3:8443"}},
        {" https://server.example", {" https://server.example"}},
        {"", {""}},
        {"/", {""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(server_candidates(origins, c.base), c.candidates) << c.base;

    // Unlike the candidate list, this test ignores the case of the scheme, while a path after the
    // origin still rules a match out.
    EXPECT_TRUE(is_dev_server_url(origins, "HTTPS://10.1.2.3:8443/"));
    EXPECT_TRUE(is_dev_server_url(origins, "https://10.1.2.3:8443"));
    EXPECT_FALSE(is_dev_server_url(origins, "https://10.1.2.3:8443/x"));
    EXPECT_FALSE(is_dev_server_url(origins, "https://server.example"));
    // Without a development pair nothing is the development server.
    EXPECT_FALSE(is_dev_server_url({"https://server.example", "", ""}, ""));
    // With no development origin the list must not gain an empty second entry.
    EXPECT_EQ(server_candidates({"https://server.example", "", ""}, "https://server.example"),
              std::vector<std::string>{"https://server.example"});
}

// The default origin is `server`; the development origin is a second fake server.
struct PairFixture : NetFixture {
    FakeServer dev;
    std::shared_ptr<ServerClient> pair = make_client(server.origin(), dev.origin());
    // Adds up both servers, because one round of probing asks each of them.
    size_t probes() const { return server.count("GET", "/healthz") + dev.count("GET", "/healthz"); }
};

TEST(ServerChoice, SingleOriginNeverProbes) {
    NetFixture f;
    // With a single candidate there is nothing to choose, so no probe is sent and no choice is
    // stored. The slash is removed all the same.
    EXPECT_EQ(order_server_candidates(*f.client, f.server.origin() + "/"),
              std::vector<std::string>{f.server.origin()});
    EXPECT_EQ(f.server.count("GET", "/healthz"), 0u);
    EXPECT_FALSE(f.client->server_choice());
}

TEST(ServerChoice, FastestProbeGoesFirstAndIsKeptFor120Seconds) {
    PairFixture f;
    // The default server still answers properly, but 1200 ms late, so the development origin wins.
    // The slower one stays in the list as the second to try.
    f.server.script("GET", "/healthz",
                    Scripted{.delay_ms = 1200, .pass_through = true, .times = -1});
    const std::string base = f.server.origin();
    EXPECT_EQ(order_server_candidates(*f.pair, base),
              (std::vector<std::string>{f.dev.origin(), f.server.origin()}));
    ASSERT_TRUE(f.pair->server_choice());
    EXPECT_EQ(f.pair->server_choice()->origin, f.dev.origin());

    struct Step {
        int seconds_later;
        bool probes_again;
    };
    // The steps add up: after 119 seconds the choice still holds, and one second later, at 120, it
    // has run out and the origins are probed again.
    const Step steps[] = {{119, false}, {1, true}};
    for (const auto& step : steps) {
        size_t before = f.dev.count("GET", "/healthz");
        f.clock->advance(std::chrono::seconds(step.seconds_later));
        auto order = order_server_candidates(*f.pair, base);
        EXPECT_EQ(order.front(), f.dev.origin());
        EXPECT_EQ(f.dev.count("GET", "/healthz") > before, step.probes_again) << step.seconds_later;
    }

    // The cache key is the base as passed: a trailing "/" is another key.
    size_t before = f.dev.count("GET", "/healthz");
    // The last step has just renewed the choice and the clock has not moved since, so only the
    // different key can cause this new probe.
    order_server_candidates(*f.pair, base + "/");
    EXPECT_GT(f.dev.count("GET", "/healthz"), before);
}

TEST(ServerChoice, NoWinnerKeepsTheCandidateOrderAndProbesAgainLater) {
    PairFixture f;
    // An error status loses the probe even though the server did answer. Both scripts stay in
    // force for the repeated call.
    f.server.script("GET", "/healthz", Scripted{.reply = FakeReply::empty(503), .times = -1});
    f.dev.script("GET", "/healthz", Scripted{.reply = FakeReply::empty(500), .times = -1});
    auto expected = std::vector<std::string>{f.server.origin(), f.dev.origin()};
    EXPECT_EQ(order_server_candidates(*f.pair, f.server.origin()), expected);
    EXPECT_FALSE(f.pair->server_choice());
    EXPECT_EQ(order_server_candidates(*f.pair, f.server.origin()), expected);
    // Two calls with two probes each make 4. A stored failure would have left the count at 2, so a
    // server that recovers is noticed on the next call.
    EXPECT_EQ(f.probes(), 4u);
}

TEST(ServerChoice, SecondCandidateWinningComesFirst) {
    PairFixture f;
    f.server.script("GET", "/healthz", Scripted{.reply = FakeReply::empty(503)});
    // Here the base is the development origin, so it leads the candidate list; its healthy probe
    // keeps it there.
    EXPECT_EQ(order_server_candidates(*f.pair, f.dev.origin()),
              (std::vector<std::string>{f.dev.origin(), f.server.origin()}));
    f.server.clear_scripts();
    f.dev.script("GET", "/healthz", Scripted{.reply = FakeReply::empty(503)});
    // 200 seconds is past the 120 a choice lasts. Without this step the cached development origin
    // would still come first, although its probe now fails and the other server has recovered.
    f.clock->advance(std::chrono::seconds(200));
    EXPECT_EQ(order_server_candidates(*f.pair, f.dev.origin()),
              (std::vector<std::string>{f.server.origin(), f.dev.origin()}));
}

}  // namespace
}  // namespace kesa::net
