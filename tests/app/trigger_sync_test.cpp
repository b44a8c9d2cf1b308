// trigger_sync while a full run holds the run lock: the triggers that wait for it leave the
// network workers to the other commands, and share the run that follows.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "app/fakes.hpp"
#include "support/temp_dir.hpp"

namespace kesa::test {
namespace {

using namespace std::chrono_literals;

std::future<app::Answer> call_async(app::AppState& state, std::string_view name) {
    auto promise = std::make_shared<std::promise<app::Answer>>();
    auto answered = promise->get_future();
    EXPECT_TRUE(app::invoke_handler(state, name, Json::object(),
                                    [promise](app::Answer a) { promise->set_value(a); }));
    return answered;
}

TEST(TriggerSync, TriggersWaitingForARunHoldNoNetworkWorkerEach) {
    TempDir dir;
    auto events = std::make_shared<RecordingEventSink>();
    app::SetupOptions options;
    options.data_dir = dir.path() / "data";
    options.app = {events, std::make_shared<FakeShellHooks>()};
    options.audio_host = std::make_shared<NoAudioHost>();
    options.start_loops = false;
    options.network_threads = 2;
    auto built = app::build_app_state(std::move(options));
    ASSERT_TRUE(built.has_value()) << built.error().text;
    auto state = built->state;
    auto runs = [&] {
        size_t n = 0;
        for (const auto& e : events->events()) n += e.name == "kesa:sync-status";
        return n;
    };

    std::vector<std::future<app::Answer>> triggers;
    {
        // A pass that does not end: every trigger has to wait for it.
        std::unique_lock stalled(state->sync->run_lock);
        for (int i = 0; i < 5; ++i) triggers.push_back(call_async(*state, "trigger_sync"));
        // Sign-out, the account and the voice commands run on the same two workers. The wait
        // bounds only a failure; a free worker answers at once.
        auto devices = call_async(*state, "account_devices");
        ASSERT_EQ(devices.wait_for(60s), std::future_status::ready)
            << "the waiting triggers hold every network worker";
        EXPECT_EQ(devices.get(), (app::Answer{false, "server returned 401: not_signed_in"}));
        for (auto& t : triggers) EXPECT_EQ(t.wait_for(0s), std::future_status::timeout);
        EXPECT_EQ(runs(), 0u);
    }
    for (auto& t : triggers) {
        app::Answer a = t.get();
        EXPECT_TRUE(a.ok) << a.text;
        EXPECT_NE(a.text.find(R"("phase":"idle")"), std::string::npos) << a.text;
    }
    EXPECT_GE(runs(), 1u);
    EXPECT_LE(runs(), 2u) << "the triggers that came during a run share the next one";
}

}  // namespace
}  // namespace kesa::test
