// A real application state on a temporary data folder, with recording fakes for the shell.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "app/fakes.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace kesa::test {

class AppFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        app::SetupOptions options;
        options.data_dir = dir.path() / "data";
        options.app = {events, shell};
        options.audio_host = std::make_shared<NoAudioHost>();
        // The tests look at the wake permits themselves; a running loop would take them.
        options.start_loops = false;
        options.start_loops = false;  // the tests read the wake signals themselves
        auto built = app::build_app_state(std::move(options));
        ASSERT_TRUE(built.has_value()) << built.error().text;
        state = built->state;
    }

    app::Answer call(std::string_view name, Json args = Json::object()) {
        return app::dispatch(*state, name, std::move(args));
    }

    // Takes a pending wake, if any, without waiting.
    bool reminder_woken() { return state->reminders->wake.wait_for(std::chrono::milliseconds(0)); }
    bool sync_woken() { return state->sync->wake.wait_for(std::chrono::milliseconds(0)); }
    void clear_wakes() {
        state->reminders->wake.clear();
        state->sync->wake.clear();
    }

    TempDir dir;
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
    std::shared_ptr<FakeShellHooks> shell = std::make_shared<FakeShellHooks>();
    std::shared_ptr<app::AppState> state;
};

inline app::Answer ok(std::string json) {
    return {true, std::move(json)};
}
inline app::Answer err(std::string text) {
    return {false, std::move(text)};
}

}  // namespace kesa::test
