// Changes the server refuses: offered again on their own after a growing delay (at once after
// Sync now or a change), a pass that stays short whatever the server refuses, and server texts
// that are kept cut however long the server makes them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "net/api_error.hpp"
#include "sync/kept_items.hpp"
#include "sync/sync_run.hpp"
#include "sync_server_fixture.hpp"

namespace kesa::test {
namespace {

using namespace std::chrono_literals;

class PushRefusals : public SyncServerTest {
  protected:
    void SetUp() override {
        SyncServerTest::SetUp();
        engine->refusal_clock = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load()));
        };
    }

    void advance(std::chrono::seconds by) { seconds += by.count(); }

    void titled(const std::string& id, const std::string& title) {
        sql("INSERT INTO notes(id,title,updated_at) VALUES('" + id + "','" + title + "',1)");
    }

    // Adds n notes "bulk0" ... (or prefix0 ...) in one statement, in the push order.
    void bulk_notes(int n, const std::string& prefix = "bulk") {
        sql("WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i<" +
            std::to_string(n - 1) + ") INSERT INTO notes(id,title,updated_at) SELECT '" + prefix +
            "'||i,'Bulk',1 FROM k");
    }

    bool on_server(const std::string& id) {
        return net.server.sync_item(account_id, "note", id).has_value();
    }

    size_t pushes() { return net.server.count("POST", "/v1/sync/push"); }

    void run_ok() {
        auto run = sync::run_sync_now(*engine);
        ASSERT_TRUE(run) << net::format_api_error(run.error());
    }

    // Refuses every push that carries one of these notes.
    void refuse_pushes_of(std::set<std::string> ids, FakeReply reply) {
        net.server.set_push_refusal(
            [ids = std::move(ids), reply](const std::string&, const Json& items) {
                for (const Json& item : items)
                    if (ids.contains(item["entityId"].get<std::string>()))
                        return std::optional<FakeReply>(reply);
                return std::optional<FakeReply>();
            });
    }

    std::atomic<int64_t> seconds{0};
};

// A server that refused for a while (a proxy during a deploy) takes the changes later: each
// refused one is offered again on its own, 1 minute after its refusal, then after 2 minutes, and
// the status names it until it lands.
TEST_F(PushRefusals, ARefusalThatPassesIsOfferedAgainByItselfAfterAGrowingDelay) {
    titled("n1", "One");
    titled("n2", "Two");
    titled("n3", "Three");
    // The push of the three, then of n1 alone, of n2 and n3, of n2 alone: n3 alone lands.
    net.server.script("POST", "/v1/sync/push",
                      {.reply = FakeReply::error(422, "deploying"), .times = 4});
    run_ok();
    EXPECT_TRUE(on_server("n3"));
    EXPECT_FALSE(on_server("n1"));
    EXPECT_FALSE(on_server("n2"));
    const std::string two_kept =
        "2 changes are kept on this device. Note \"One\": the server refused it (server "
        "returned 422: deploying)";
    EXPECT_EQ(phases().back(), "synced");
    EXPECT_EQ(statuses().back().pending_count, 2u);
    EXPECT_EQ(statuses().back().error, two_kept);

    // Not yet due: nothing is offered, and the status still names them.
    net.server.clear_requests();
    advance(59s);
    EXPECT_FALSE(sync::refused_item_due(*engine));
    run_ok();
    EXPECT_EQ(pushes(), 0u);
    EXPECT_EQ(statuses().back().error, two_kept);

    // Due after a minute: both go in a push of their own; n1 is refused once more.
    advance(1s);
    EXPECT_TRUE(sync::refused_item_due(*engine));
    net.server.script("POST", "/v1/sync/push",
                      {.reply = FakeReply::error(422, "deploying"), .times = 2});
    run_ok();
    EXPECT_TRUE(on_server("n2"));
    EXPECT_FALSE(on_server("n1"));
    EXPECT_EQ(statuses().back().error,
              "Note \"One\" is kept on this device: the server refused it (server returned 422: "
              "deploying)");

    // Refused twice in a row, it waits 2 minutes.
    net.server.clear_requests();
    advance(60s);
    EXPECT_FALSE(sync::refused_item_due(*engine));
    run_ok();
    EXPECT_EQ(pushes(), 0u);
    advance(60s);
    EXPECT_TRUE(sync::refused_item_due(*engine));
    run_ok();
    EXPECT_EQ(pushes(), 1u);
    EXPECT_TRUE(on_server("n1"));
    EXPECT_EQ(statuses().back().pending_count, 0u);
    EXPECT_EQ(statuses().back().error, std::nullopt);
    EXPECT_FALSE(sync::refused_item_due(*engine));
}

// Sync now and a change of the item offer a refused change at once, before its delay ends.
TEST_F(PushRefusals, SyncNowOrAChangeOffersARefusedChangeAtOnce) {
    const struct {
        const char* name;
        std::function<void(const std::string&)> then;
    } cases[] = {
        {"Sync now", [this](const std::string&) { sync::offer_refused_at_once(*engine); }},
        {"a change",
         [this](const std::string& id) {
             sql("UPDATE notes SET title='Changed', revision=revision+1 WHERE id='" + id + "'");
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "now" + std::to_string(++n);
        titled(id, "Now");
        net.server.script("POST", "/v1/sync/push", {.reply = FakeReply::error(400, "not now")});
        run_ok();
        ASSERT_FALSE(on_server(id));
        c.then(id);
        run_ok();
        EXPECT_TRUE(on_server(id));
        EXPECT_EQ(statuses().back().error, std::nullopt);
    }
}

// Changes the server refuses for good hold back no other change, wherever they stand in the
// push order and however many they are: one pass brings every other change to the server, and
// ends "synced" with the refused ones counted as kept here. Each case adds its notes to the
// library of the cases before, whose refused notes wait for their delay.
TEST_F(PushRefusals, ChangesRefusedForGoodAnywhereInThePushOrderHoldBackNoOtherInOnePass) {
    const struct {
        const char* name;
        int notes;
        std::function<bool(int)> refused;
    } cases[] = {
        {"3 refused first, 60 after", 63, [](int i) { return i < 3; }},
        {"3 refused last, 60 before", 63, [](int i) { return i >= 60; }},
        {"12 refused among 300", 300, [](int i) { return i % 25 == 7; }},
        {"40 refused among 300", 300, [](int i) { return i % 15 == 2 || i % 15 == 9; }},
    };
    std::set<std::string> refused;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = "c" + std::to_string(++n) + "-";
        bulk_notes(c.notes, prefix);
        for (int i = 0; i < c.notes; ++i)
            if (c.refused(i))
                refused.insert(prefix + std::to_string(i));
        net.server.set_refused_notes(refused);
        run_ok();
        for (int i = 0; i < c.notes; ++i) {
            const std::string id = prefix + std::to_string(i);
            EXPECT_EQ(on_server(id), !refused.contains(id)) << id;
        }
        EXPECT_EQ(phases().back(), "synced");
        EXPECT_EQ(statuses().back().pending_count, refused.size());
    }
}

// Refusals that have passed are not held back by refusals for good: Sync now offers each refused
// change due again on its own, after the rest, and those the server takes now reach it whatever
// stands before them.
TEST_F(PushRefusals, RefusalsThatPassedAreSentBehindRefusalsForGood) {
    bulk_notes(5, "ordinary");
    bulk_notes(4, "good");
    bulk_notes(5, "while");
    net.server.set_refused_notes({"good0", "good1", "good2", "good3"});
    auto refusing = std::make_shared<std::atomic<bool>>(true);
    net.server.set_push_refusal([refusing](const std::string&, const Json& items) {
        for (const Json& item : items)
            if (*refusing && item["entityId"].get<std::string>().starts_with("while"))
                return std::optional<FakeReply>(FakeReply::error(400, "deploying"));
        return std::optional<FakeReply>();
    });
    run_ok();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(on_server("ordinary" + std::to_string(i))) << i;
    EXPECT_EQ(statuses().back().pending_count, 9u);

    *refusing = false;
    sync::offer_refused_at_once(*engine);
    run_ok();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(on_server("while" + std::to_string(i))) << i;
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(on_server("good" + std::to_string(i))) << i;
    EXPECT_EQ(phases().back(), "synced");
    EXPECT_EQ(statuses().back().pending_count, 4u);
    EXPECT_EQ(statuses().back().error,
              "4 changes are kept on this device. Note \"Bulk\": the server refused it (server "
              "returned 422: item_refused)");
}

// A server that answers every push without taking or refusing anything: the changes are still
// pending and counted so, the pass says it did not finish, and they are offered again once the
// delay of a refusal has passed, not by every pass.
TEST_F(PushRefusals, ChangesTheServerNeitherTookNorRefusedArePendingAndOfferedAgainLater) {
    bulk_notes(30);
    net.server.set_push_takes_nothing(true);
    const std::string unfinished =
        "invalid response: the server neither took nor refused 30 changes, note \"Bulk\" among "
        "them";
    auto run = sync::run_sync_now(*engine);
    ASSERT_FALSE(run);
    EXPECT_EQ(net::format_api_error(run.error()), unfinished);
    EXPECT_EQ(phases().back(), "error");
    EXPECT_EQ(statuses().back().error, unfinished);
    EXPECT_EQ(statuses().back().pending_count, 30u);
    EXPECT_TRUE(net.server.sync_log(account_id).empty());

    // At once, nothing is offered; the status stays.
    net.server.clear_requests();
    EXPECT_FALSE(sync::run_sync_now(*engine));
    EXPECT_EQ(pushes(), 0u);
    EXPECT_EQ(phases().back(), "error");
    EXPECT_EQ(statuses().back().pending_count, 30u);

    // After the delay they are offered again, and land once the server takes them.
    advance(60s);
    EXPECT_TRUE(sync::refused_item_due(*engine));
    net.server.set_push_takes_nothing(false);
    run_ok();
    EXPECT_EQ(net.server.sync_log(account_id).size(), 30u);
    EXPECT_EQ(phases().back(), "synced");
    EXPECT_EQ(statuses().back().pending_count, 0u);
    EXPECT_EQ(statuses().back().error, std::nullopt);
}

// A server that refuses every push (a proxy that answers 400 to everything) refuses the pass: a
// pass over 1,000 notes asks it a few times, not once for each note, and ends with its answer.
// Nothing was refused in particular, so the next pass offers everything again.
TEST_F(PushRefusals, AServerThatRefusesEveryPushRefusesThePassInAFewRequests) {
    bulk_notes(1000);
    net.server.set_push_refusal([](const std::string&, const Json&) {
        return std::optional<FakeReply>(FakeReply::error(400, "proxy says bad request"));
    });
    auto run = sync::run_sync_now(*engine);
    ASSERT_FALSE(run);
    EXPECT_EQ(net::format_api_error(run.error()), "server returned 400: proxy says bad request");
    EXPECT_LE(pushes(), 12u);
    EXPECT_EQ(phases().back(), "error");
    EXPECT_EQ(statuses().back().error, "server returned 400: proxy says bad request");

    net.server.set_push_refusal({});
    net.server.clear_requests();
    run_ok();
    EXPECT_EQ(pushes(), 10u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_state WHERE entity_type='note'"), 1000);
    EXPECT_EQ(statuses().back().error, std::nullopt);
}

// A server that refuses every other push strands no change: each pass asks it a bounded number
// of times, and the refused changes land when they are offered again.
TEST_F(PushRefusals, AServerThatRefusesEveryOtherPushLosesNoChange) {
    bulk_notes(100);
    auto served = std::make_shared<std::atomic<int>>(0);
    net.server.set_push_refusal([served](const std::string&, const Json&) {
        if (++*served % 2 == 1)
            return std::optional<FakeReply>(FakeReply::error(400, "proxy says bad request"));
        return std::optional<FakeReply>();
    });
    int passes = 0;
    while (count("SELECT COUNT(*) FROM sync_state WHERE entity_type='note'") < 100 && passes < 30) {
        ++passes;
        net.server.clear_requests();
        (void)sync::run_sync_now(*engine);
        EXPECT_LE(pushes(), 30u) << "pass " << passes;
        advance(3600s);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_state WHERE entity_type='note'"), 100);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(on_server("bulk" + std::to_string(i))) << i;
}

// What a server says is kept cut to 300 characters, whole ones, however long it makes it: the
// reason of each refused change and the error of the status, from a push and from a pull.
TEST_F(PushRefusals, AServerTextIsKeptCutTo300Characters) {
    std::string long_detail;  // 4 MiB of two-byte characters
    for (size_t i = 0; i < 2 * 1024 * 1024; ++i) long_detail += "ё";
    std::string cut;
    for (size_t i = 0; i < net::kApiErrorTextChars; ++i) cut += "ё";
    cut += "…";

    // Five refused notes among others: each is kept with the cut text.
    bulk_notes(40);
    std::set<std::string> refused;
    for (int i = 0; i < 40; i += 8) refused.insert("bulk" + std::to_string(i));
    refuse_pushes_of(refused, FakeReply::error(400, long_detail));
    run_ok();
    EXPECT_EQ(statuses().back().pending_count, 5u);
    EXPECT_EQ(statuses().back().error,
              "5 changes are kept on this device. Note \"Bulk\": the server refused it (server "
              "returned 400: " +
                  cut + ")");
    {
        std::lock_guard lock(engine->refusals.mutex);
        ASSERT_EQ(engine->refusals.refused.size(), 5u);
        for (const auto& [key, item] : engine->refusals.refused)
            EXPECT_EQ(item.kept->reason,
                      "the server refused it (server returned 400: " + cut + ")");
        for (const auto& kept : engine->refusals.kept)
            EXPECT_EQ(kept.use_count(), 2) << "kept once, shared by the pass and the refusals";
    }

    net.server.script("GET", "/v1/sync/changes", {.reply = FakeReply::error(500, long_detail)});
    ASSERT_FALSE(sync::run_sync_now(*engine));
    EXPECT_EQ(phases().back(), "error");
    EXPECT_EQ(statuses().back().error, "server returned 500: " + cut);
}

}  // namespace
}  // namespace kesa::test
