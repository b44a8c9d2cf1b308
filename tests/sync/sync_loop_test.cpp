// The sync loop against the fake server: its back-off series, the statuses of failed long
// polls and failed applies, and a wake that cuts a long poll short.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "sync/sync_loop.hpp"
#include "sync/sync_meta.hpp"
#include "sync/sync_run.hpp"
#include "sync_server_fixture.hpp"

namespace kesa::test {
namespace {

using namespace std::chrono_literals;

// Records every wait and sleep the loop asks for and returns at once; a wait reports a wake
// when the script says so. Stops the loop after `limit` records. Its time moves only by the
// waits and sleeps that ran to their end, and by what the test adds (a server that took long).
class RecordingClock final : public sync::SyncLoopClock {
  public:
    RecordingClock(std::stop_source& stop, size_t limit, std::vector<bool> wakes = {})
        : stop_(stop), limit_(limit), wakes_(std::move(wakes)) {}
    bool wait(WakeSignal&, std::chrono::milliseconds d, std::stop_token) override {
        const size_t i = waits_seen_++;
        record("wait " + std::to_string(d.count()));
        const bool woken = i < wakes_.size() && wakes_[i];
        if (!woken)
            advance(d);
        return woken;
    }
    void sleep(std::chrono::milliseconds d, std::stop_token) override {
        record("sleep " + std::to_string(d.count()));
        advance(d);
    }
    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms_.load()));
    }
    // Thread-safe: a server route may call it.
    void advance(std::chrono::milliseconds d) { ms_ += d.count(); }
    std::vector<std::string> records;

  private:
    std::atomic<int64_t> ms_{0};
    void record(std::string what) {
        records.push_back(std::move(what));
        if (records.size() >= limit_)
            stop_.request_stop();
    }
    std::stop_source& stop_;
    size_t limit_;
    std::vector<bool> wakes_;
    size_t waits_seen_ = 0;
};

// The change feed served from the account's log, with every long poll held until the test
// lets it go and then answered with the page the test gives (an empty one by default). Each
// request is noted as "since", "since wait", and whether note o1 was in the library then.
//
// The server keeps the route, and a request may reach it after the test is done with the feed
// (a poll the loop sent just before it stopped): the route holds the state it waits on, and
// the feed's end lets every such request through at once.
class HeldFeed {
  public:
    HeldFeed(FakeServer& server, std::string account, std::function<bool()> has_o1)
        : state_(std::make_shared<State>()) {
        server.route("GET", "/v1/sync/changes",
                     [state = state_, &server, account, has_o1](const FakeRequest& r) {
                         return state->answer(r, server, account, has_o1);
                     });
    }
    ~HeldFeed() { finish(); }
    HeldFeed(const HeldFeed&) = delete;
    HeldFeed& operator=(const HeldFeed&) = delete;

    // Waits until n long polls have arrived (the bound only ends a failing test).
    bool await_polls(size_t n) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(60),
                                        [&] { return state_->polls >= n; });
    }
    void release(Json answer) {
        std::lock_guard lock(state_->mutex);
        state_->answer_given = std::move(answer);
        ++state_->released;
        state_->changed.notify_all();
    }
    void finish() {
        std::lock_guard lock(state_->mutex);
        state_->done = true;
        state_->changed.notify_all();
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(state_->mutex);
        return state_->requests;
    }

  private:
    struct State {
        FakeReply answer(const FakeRequest& r, FakeServer& server, const std::string& account,
                         const std::function<bool()>& has_o1) {
            const int64_t since = std::stoll(r.param("since").value_or("0"));
            const bool wait = r.param("wait").has_value();
            std::unique_lock lock(mutex);
            requests.push_back(std::to_string(since) + (wait ? " wait" : "") +
                               (has_o1() ? " o1" : ""));
            changed.notify_all();
            if (!wait) {
                lock.unlock();
                const auto log = server.sync_log(account);
                Json items = Json::array();
                for (size_t i = static_cast<size_t>(since); i < log.size(); ++i)
                    items.push_back(log[i]);
                return FakeReply::json(200, Json{{"items", items},
                                                 {"cursor", static_cast<int64_t>(log.size())},
                                                 {"hasMore", false}});
            }
            const size_t mine = ++polls;
            changed.wait(lock, [&] { return done || released >= mine; });
            Json page = answer_given.value_or(
                Json{{"items", Json::array()}, {"cursor", since}, {"hasMore", false}});
            answer_given.reset();
            return FakeReply::json(200, page);
        }

        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> requests;
        size_t polls = 0;
        size_t released = 0;
        bool done = false;
        std::optional<Json> answer_given;
    };
    std::shared_ptr<State> state_;
};

// A long-poll answer that arrives after a full run took the run lock was made before that run
// moved the cursor or changed the binding. The loop's first long poll is held, `meanwhile`
// runs, then the poll is answered with the page the server would have sent when only the first
// of two new items had arrived. answer_overtaken_poll gives the first feed request after that
// answer and the cursor stored when the next long poll arrives.
class OvertakenPoll : public SyncServerTest {
  protected:
    std::pair<std::string, std::string> answer_overtaken_poll(
        const std::function<void()>& meanwhile) {
        HeldFeed feed(net.server, account_id,
                      [this] { return count("SELECT COUNT(*) FROM notes WHERE id='o1'") == 1; });
        std::jthread loop([&](std::stop_token stop) {
            sync::SystemSyncLoopClock clock;
            sync::run_sync_loop(*engine, stop, clock);
        });
        std::pair<std::string, std::string> out;
        if (feed.await_polls(1)) {
            net.server.put_sync_item(account_id, other_note("o1"), "o");
            net.server.put_sync_item(account_id, other_note("o2"), "o");
            Json stale{{"items", Json::array({net.server.sync_log(account_id)[0]})},
                       {"cursor", 1},
                       {"hasMore", false}};
            meanwhile();
            const size_t before = feed.requests().size();
            feed.release(stale);
            if (feed.await_polls(2))
                out = {feed.requests().at(before),
                       scalar("SELECT value FROM sync_meta WHERE key='cursor'")};
        }
        feed.finish();
        loop.request_stop();
        loop.join();
        return out;
    }
};

TEST_F(OvertakenPoll, AnAnswerOvertakenByAFullRunDoesNotMoveTheCursorBack) {
    auto [next, cursor] = answer_overtaken_poll([&] { ASSERT_TRUE(sync::run_sync_now(*engine)); });
    const std::string head = std::to_string(net.server.sync_head(account_id));
    EXPECT_EQ(next, head + " wait o1") << "the next poll asks from the full run's cursor";
    EXPECT_EQ(cursor, head);
}

TEST_F(OvertakenPoll, AnAnswerIsNotWrittenUnderAnotherBinding) {
    auto [next, cursor] = answer_overtaken_poll([&] {
        ASSERT_TRUE(sync::check_account_binding(*db, settings.server_url, "another-account"));
    });
    EXPECT_EQ(next, "0") << "nothing was written; a full run binds the account again first";
    EXPECT_EQ(cursor, std::to_string(net.server.sync_head(account_id)));
}

TEST_F(SyncServerTest, FailedFullRunsBackOffAndAWakeStartsTheSeriesAgain) {
    net.server.script("GET", "/v1/sync/changes",
                      {.reply = FakeReply::error(500, "down"), .times = -1});
    struct Case {
        std::vector<bool> wakes;
        std::vector<std::string> expected;
    } cases[] = {
        {{},
         {"wait 1000", "wait 2000", "wait 4000", "wait 8000", "wait 16000", "wait 30000",
          "wait 30000"}},
        {{false, true, false}, {"wait 1000", "wait 2000", "wait 1000"}},
    };
    for (const auto& c : cases) {
        std::stop_source stop;
        RecordingClock clock(stop, c.expected.size(), c.wakes);
        sync::run_sync_loop(*engine, stop.get_token(), clock);
        EXPECT_EQ(clock.records, c.expected);
    }
    EXPECT_EQ(phases().back(), "error");
}

TEST_F(SyncServerTest, ALongPollRefusedWith403ShowsAuthRequiredThenRunsInFull) {
    std::once_flag scripted;
    engine = sync::new_sync_engine(db, net.client, nullptr, [&](sync::SyncStatus s) {
        if (s.phase == sync::SyncPhase::Synced)
            std::call_once(scripted, [&] {
                net.server.script("GET", "/v1/sync/changes",
                                  {.reply = FakeReply::error(403, "device_revoked")});
            });
        std::lock_guard lock(status_mutex);
        published.push_back(std::move(s));
    });
    std::stop_source stop;
    RecordingClock clock(stop, 1);
    sync::run_sync_loop(*engine, stop.get_token(), clock);
    EXPECT_EQ(clock.records, (std::vector<std::string>{"sleep 1000"}));
    ASSERT_EQ(phases(), (std::vector<std::string>{"syncing", "synced", "auth_required"}));
    EXPECT_EQ(statuses().back().error, "server returned 403: device_revoked");
}

TEST_F(SyncServerTest, ABatchThatCannotBeWrittenAfterALongPollIsAnErrorThatBacksOff) {
    // Every write of the cursor fails, so no pulled batch can be stored; the library is bound
    // to the account before, since no run goes on without its binding.
    ASSERT_TRUE(sync::check_account_binding(*db, settings.server_url, settings.account_id));
    sql("CREATE TRIGGER no_cursor_insert BEFORE INSERT ON sync_meta WHEN NEW.key='cursor' "
        "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    sql("CREATE TRIGGER no_cursor_update BEFORE UPDATE ON sync_meta WHEN NEW.key='cursor' "
        "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    std::once_flag arrived;
    engine = sync::new_sync_engine(db, net.client, nullptr, [&](sync::SyncStatus s) {
        if (s.phase == sync::SyncPhase::Synced)
            std::call_once(arrived,
                           [&] { net.server.put_sync_item(account_id, other_note("o1"), "o"); });
        std::lock_guard lock(status_mutex);
        published.push_back(std::move(s));
    });
    std::stop_source stop;
    RecordingClock clock(stop, 3);
    sync::run_sync_loop(*engine, stop.get_token(), clock);
    EXPECT_EQ(clock.records, (std::vector<std::string>{"sleep 1000", "wait 2000", "wait 4000"}));
    auto all = phases();
    auto first_synced = std::find(all.begin(), all.end(), "synced");
    ASSERT_NE(first_synced, all.end());
    EXPECT_EQ(std::count(first_synced + 1, all.end(), "synced"), 0)
        << "a batch that was not written is never shown as synced";
    EXPECT_EQ(*(first_synced + 1), "error");
    EXPECT_EQ(net.server.count("GET", "/v1/sync/changes"), 4u)
        << "the long poll, then one pull for each of the two full runs... and no spinning";
}

TEST_F(SyncServerTest, ALongPollResultIsPagedUpTo5000ItemsAndAppliedAsOneBatch) {
    note("n0");
    std::stop_source stop;
    int synced = 0;
    engine = sync::new_sync_engine(db, net.client, nullptr, [&](sync::SyncStatus s) {
        if (s.phase == sync::SyncPhase::Synced && ++synced == 1) {
            for (int i = 0; i < 6000; ++i)
                net.server.put_sync_item(account_id, other_note("p" + std::to_string(i)), "o");
        } else if (s.phase == sync::SyncPhase::Synced || s.phase == sync::SyncPhase::Error) {
            stop.request_stop();
        }
    });
    RecordingClock clock(stop, 10);
    net.server.clear_requests();
    sync::run_sync_loop(*engine, stop.get_token(), clock);
    std::vector<std::string> sinces;
    for (const auto& r : net.server.requests())
        if (r.path == "/v1/sync/changes")
            sinces.push_back(r.param("since").value_or("") + (r.param("wait") ? " wait" : ""));
    ASSERT_GE(sinces.size(), 11u);
    EXPECT_EQ(sinces[1], "1 wait") << "the long poll after the full run's own change";
    EXPECT_EQ(sinces[2], "501");
    EXPECT_EQ(sinces[10], "4501") << "the tenth request brings the batch to 5000";
    EXPECT_EQ(sinces.size(), 11u) << "no further page before the batch is applied";
}

// The account's feed, with every long poll answered at once by `long_poll` (since, the
// server's log) after the loop's clock was moved by `took`. The `stop_at`-th long poll stops
// the loop, so that a loop that asks again at once ends instead of spinning. The route keeps
// the state and lets nothing through once the feed is finished, so that a request that reaches
// it late touches nothing of a test that is done.
class InstantFeed {
  public:
    struct Options {
        std::chrono::milliseconds took{0};
        std::function<Json(int64_t, const std::vector<Json>&)> long_poll;
        size_t stop_at = 4;
    };
    InstantFeed(FakeServer& server, const std::string& account, Options options,
                RecordingClock& clock, std::stop_source& stop)
        : state_(std::make_shared<State>(std::move(options), clock, stop)) {
        server.route("GET", "/v1/sync/changes",
                     [state = state_, &server, account](const FakeRequest& r) {
                         return state->answer(r, server.sync_log(account));
                     });
    }
    ~InstantFeed() { finish(); }
    InstantFeed(const InstantFeed&) = delete;
    InstantFeed& operator=(const InstantFeed&) = delete;

    void finish() {
        std::lock_guard lock(state_->mutex);
        state_->done = true;
    }
    size_t long_polls() {
        std::lock_guard lock(state_->mutex);
        return state_->long_polls;
    }
    size_t pulls() {
        std::lock_guard lock(state_->mutex);
        return state_->pulls;
    }

  private:
    struct State {
        State(Options o, RecordingClock& c, std::stop_source& s)
            : options(std::move(o)), clock(c), stop(s) {}
        FakeReply answer(const FakeRequest& r, const std::vector<Json>& log) {
            std::lock_guard lock(mutex);
            const int64_t since = std::stoll(r.param("since").value_or("0"));
            if (done)
                return FakeReply::error(503, "finished");
            if (!r.param("wait")) {
                ++pulls;
                Json items = Json::array();
                for (size_t i = static_cast<size_t>(std::max<int64_t>(since, 0)); i < log.size();
                     ++i)
                    items.push_back(log[i]);
                return FakeReply::json(200, Json{{"items", items},
                                                 {"cursor", static_cast<int64_t>(log.size())},
                                                 {"hasMore", false}});
            }
            clock.advance(options.took);
            if (++long_polls >= options.stop_at)
                stop.request_stop();
            return FakeReply::json(200, options.long_poll(since, log));
        }

        Options options;
        RecordingClock& clock;
        std::stop_source& stop;
        std::mutex mutex;
        size_t long_polls = 0;
        size_t pulls = 0;
        bool done = false;
    };
    std::shared_ptr<State> state_;
};

Json empty_page(int64_t cursor) {
    return Json{{"items", Json::array()}, {"cursor", cursor}, {"hasMore", false}};
}

// A server that answers each long poll at once with nothing new (no items, its cursor
// standing still or climbing; or items that leave the cursor where it was: one the library
// has, one that is no change at all, one with a cursor below) is asked again only once the
// floor has passed since the last poll was sent; a wake cuts that wait short and leads to a
// full run; an answer that took the floor or longer is followed at once.
TEST_F(SyncServerTest, ALongPollAnswerWithNothingNewThatCameBackEarlyWaitsOutTheFloor) {
    enum class PollItems { None, Known, NotAnObject };
    const struct {
        const char* name;
        int64_t took_ms;
        int64_t cursor_step;
        std::vector<bool> wakes;
        std::vector<std::string> records;
        size_t pulls;
        PollItems items = PollItems::None;
    } cases[] = {
        {"at once", 0, 0, {}, {"wait 10000", "wait 10000", "wait 10000"}, 1},
        {"at once, climbing", 0, 1, {}, {"wait 10000", "wait 10000", "wait 10000"}, 1},
        {"after 4 s", 4000, 0, {}, {"wait 6000", "wait 6000", "wait 6000"}, 1},
        {"after the floor", 10000, 0, {}, {}, 1},
        {"woken during the floor",
         0,
         0,
         {false, true},
         {"wait 10000", "wait 10000", "sleep 120", "wait 10000"},
         2},
        {"a known item, the cursor standing still",
         0,
         0,
         {},
         {"wait 10000", "wait 10000", "wait 10000"},
         1,
         PollItems::Known},
        {"an item that is no change, the cursor standing still",
         0,
         0,
         {},
         {"wait 10000", "wait 10000", "wait 10000"},
         1,
         PollItems::NotAnObject},
        {"a known item, the cursor below",
         0,
         -1,
         {},
         {"wait 10000", "wait 10000", "wait 10000"},
         4,
         PollItems::Known},
    };
    // The library holds this note from its first full run on.
    net.server.put_sync_item(account_id, other_note("o1"), "o");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::stop_source stop;
        RecordingClock clock(stop, 100, c.wakes);
        InstantFeed feed(net.server, account_id,
                         {.took = std::chrono::milliseconds(c.took_ms),
                          .long_poll =
                              [step = c.cursor_step, kind = c.items](int64_t since,
                                                                     const std::vector<Json>& log) {
                                  Json page = empty_page(since + step);
                                  if (kind == PollItems::Known)
                                      page["items"].push_back(log.at(0));
                                  else if (kind == PollItems::NotAnObject)
                                      page["items"].push_back(1);
                                  return page;
                              }},
                         clock, stop);
        sync::run_sync_loop(*engine, stop.get_token(), clock);
        feed.finish();
        EXPECT_EQ(clock.records, c.records);
        EXPECT_EQ(feed.long_polls(), 4u);
        EXPECT_EQ(feed.pulls(), c.pulls) << "full runs";
    }
}

// A change the server refused is offered again by the loop itself once its delay has passed:
// long polls of 25 s follow one another, and the one that ends after the first minute leads to a
// full run, which brings the change to the server with nobody asking.
TEST_F(SyncServerTest, ARefusedChangeIsOfferedAgainByTheLoopWhenItsDelayHasPassed) {
    note("n1");
    net.server.script("POST", "/v1/sync/push", {.reply = FakeReply::error(422, "deploying")});
    std::stop_source stop;
    RecordingClock clock(stop, 100);
    engine->refusal_clock = [&clock] { return clock.now(); };
    InstantFeed feed(
        net.server, account_id,
        {.took = std::chrono::milliseconds(25000),
         .long_poll = [](int64_t since, const std::vector<Json>&) { return empty_page(since); }},
        clock, stop);
    sync::run_sync_loop(*engine, stop.get_token(), clock);
    feed.finish();
    EXPECT_EQ(feed.pulls(), 2u) << "the first full run, and the one at 75 s";
    EXPECT_EQ(net.server.count("POST", "/v1/sync/push"), 2u);
    EXPECT_TRUE(net.server.sync_item(account_id, "note", "n1"));
    EXPECT_EQ(statuses().back().error, std::nullopt);
}

// A long poll answered with a cursor below the one asked with: this library's position is not
// on the server's history. After the floor, a full run pulls again from the beginning and gets
// what the server wrote since.
TEST_F(SyncServerTest, ALongPollAnsweredBelowItsCursorLeadsToAPullFromTheBeginning) {
    net.server.put_sync_item(account_id, other_note("o1"), "o");
    std::stop_source stop;
    RecordingClock clock(stop, 100);
    int synced = 0;
    engine = sync::new_sync_engine(db, net.client, nullptr, [&](sync::SyncStatus s) {
        if (s.phase != sync::SyncPhase::Synced)
            return;
        if (++synced == 1) {
            // The feed once ran ahead of the server's history, which then gains a note.
            ASSERT_TRUE(sync::set_sync_meta(*db, sync::kMetaCursor, "51"));
            net.server.put_sync_item(account_id, other_note("o2"), "o");
        } else {
            stop.request_stop();
        }
    });
    InstantFeed feed(
        net.server, account_id,
        {.long_poll =
             [](int64_t since, const std::vector<Json>& log) {
                 return empty_page(std::min<int64_t>(since, static_cast<int64_t>(log.size())));
             }},
        clock, stop);
    sync::run_sync_loop(*engine, stop.get_token(), clock);
    feed.finish();
    EXPECT_EQ(clock.records, std::vector<std::string>{"wait 10000"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE id='o2'"), 1);
    EXPECT_EQ(scalar("SELECT value FROM sync_meta WHERE key='cursor'"),
              std::to_string(net.server.sync_head(account_id)));
}

TEST_F(SyncServerTest, AWakeCutsTheLongPollShortAndLeadsToAFullRun) {
    sync::start_sync_loop(*engine);
    auto wait_until = [](auto done) {
        for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
        return done();
    };
    auto long_polls = [&] {
        size_t n = 0;
        for (const auto& r : net.server.requests())
            if (r.path == "/v1/sync/changes" && r.param("wait") == "25")
                ++n;
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return long_polls() == 1; }));
    std::this_thread::sleep_for(100ms);
    const size_t before = statuses().size();
    const auto woken_at = std::chrono::steady_clock::now();
    engine->wake.notify();
    ASSERT_TRUE(wait_until([&] {
        auto s = statuses();
        return s.size() > before && s[before].phase == sync::SyncPhase::Syncing;
    }));
    const auto took = std::chrono::steady_clock::now() - woken_at;
    EXPECT_GE(took, 100ms) << "the pause that gathers a burst of edits";
    EXPECT_LT(took, 2s) << "the long poll did not hold the wake for its 25 s";
    ASSERT_TRUE(wait_until([&] { return long_polls() == 2; }));
    engine->loop.request_stop();
    const auto stopping = std::chrono::steady_clock::now();
    engine->loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
}

}  // namespace
}  // namespace kesa::test
