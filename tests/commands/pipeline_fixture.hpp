// A library in a temporary folder, a device signed in to the fake server on 127.0.0.1 with
// processing consent, the command services over both and a scripted microphone for the
// recorder slot, for the pipeline tests. No audio server is needed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "audio/fake_audio.hpp"
#include "commands/command_services.hpp"
#include "fake_server/command_jobs.hpp"
#include "net/net_fixture.hpp"
#include "store/schema.hpp"
#include "store/settings.hpp"

namespace kesa::commands::test {

using kesa::test::FakeServer;
using kesa::test::JobScript;
using kesa::test::JobStep;

// The tests call the services directly, without the dispatcher. The callbacks count or record what
// the services do, and the helpers read the results from the database and the request log of the
// fake server.
class PipelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = store::open_library_database(net.dir.path() / "library");
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        db = *opened;
        settings = store::default_local_settings();
        // The services read the stored settings, so a test that changes the settings member must
        // save it again for the change to count.
        settings.server_url = net.server.origin();
        settings.device_id = net.sign_in_device(*net.client);
        settings.processing_consent = true;
        ASSERT_TRUE(store::save_local_settings(*db, settings));
        // Signing in makes requests of its own; without this the counts and the check for an empty
        // log would include them.
        net.server.clear_requests();

        services.db = db;
        services.net = net.client;
        services.recorder = std::make_shared<audio::RecorderSlot>();
        // These callbacks capture the fixture, so they must not be called after it is gone.
        services.wake_reminders = [this] { ++reminder_wakes; };
        services.wake_sync = [this] { ++sync_wakes; };
        services.emit = [this](std::string_view name, const Json& payload) {
            // Guards events, so that an emit from another thread cannot race with a reader that
            // takes the same lock.
            std::lock_guard lock(events_mutex);
            events.emplace_back(std::string(name), to_json_text(payload));
        };
        // Notes the pause without sleeping, which lets a test run through the whole poll limit
        // quickly. The poll count stored with it shows where in the exchange the pause fell.
        services.pause = [this](std::chrono::milliseconds pause) {
            pauses.push_back({pause, polls()});
        };
        mic->one_device("k", "Desk Mic", audio::InputFormat{1, 16000, audio::SampleFormat::F32});
        mic_env.host = mic;
        // With a frozen clock no time passes by itself for the recorder.
        mic_env.clock = std::make_shared<kesa::test::FakeClock>(/*frozen=*/true);
    }

    // Starts a recording on the scripted microphone as the page does; its relative path.
    std::string record(const std::string& kind) {
        // On failure the error is reported and an empty path returned, so the calling test runs
        // on.
        auto started = audio::start_recording(*db, *services.recorder, kind, nullptr, mic_env);
        EXPECT_TRUE(started) << (started ? "" : started.error().text);
        return started.value_or("");
    }

    void queue(JobScript script) { kesa::test::queue_command_job(net.server, std::move(script)); }

    // Only GET requests count as polls; the PUT that submits a job shares the path prefix but not
    // the method.
    size_t polls() { return count_path("GET", "/v1/commands/"); }
    size_t acks() { return count_suffix("/ack"); }
    size_t count_path(const std::string& method, const std::string& prefix) {
        size_t n = 0;
        for (const auto& r : net.server.requests())
            if (r.method == method && r.path.starts_with(prefix))
                ++n;
        return n;
    }
    size_t count_suffix(const std::string& suffix) {
        size_t n = 0;
        for (const auto& r : net.server.requests())
            if (r.path.ends_with(suffix))
                ++n;
        return n;
    }

    // Values are bound to the placeholders ?1, ?2 and so on. A failed assertion returns from this
    // helper only and does not stop the test.
    template <class... Args>
    void run(const std::string& sql, const Args&... args) {
        auto guard = db->lock();
        auto result = guard.conn().run(sql, args...);
        ASSERT_TRUE(result.has_value()) << result.error().text << "\n" << sql;
    }
    // The result is nullopt for a failed statement, for no row and for NULL alike.
    std::optional<std::string> text(const std::string& sql) {
        auto guard = db->lock();
        auto stmt = guard.conn().prepare(sql);
        if (!stmt || !stmt->step().value_or(false))
            return std::nullopt;
        return stmt->opt_text(0);
    }
    // Gives -1 when the statement fails or finds no row, which no count can be.
    int64_t number(const std::string& sql) {
        auto guard = db->lock();
        auto stmt = guard.conn().prepare(sql);
        if (!stmt || !stmt->step().value_or(false))
            return -1;
        return stmt->int64(0);
    }
    std::string state_of(const std::string& id) {
        return text("SELECT state FROM commands WHERE id='" + id + "'").value_or("<none>");
    }
    std::optional<std::string> error_of(const std::string& id) {
        return text("SELECT error FROM commands WHERE id='" + id + "'");
    }
    // The query has no order, so it names a definite command only while the table holds one row.
    std::string only_command_id() { return text("SELECT id FROM commands").value_or(""); }

    // Members are destroyed in reverse order, so net, declared first, outlives the database kept
    // in its folder and the services that use its client.
    kesa::test::NetFixture net;
    std::shared_ptr<store::Database> db;
    store::LocalSettings settings;
    CommandServices services;
    std::atomic<int> reminder_wakes{0};
    std::atomic<int> sync_wakes{0};
    std::mutex events_mutex;
    std::vector<std::pair<std::string, std::string>> events;
    struct Pause {
        std::chrono::milliseconds length;
        size_t polls_before;  // polls the server had seen when the pause began
    };
    std::vector<Pause> pauses;
    std::shared_ptr<kesa::test::FakeAudioHost> mic = std::make_shared<kesa::test::FakeAudioHost>();
    audio::RecorderEnv mic_env;
};

// A proposal of n actions of one type.
inline Json proposal_of(int n, const std::string& type = "create_note") {
    // The titles count from zero: n = 2 gives "Note 0" and "Note 1", and n = 0 a ready proposal
    // with an empty list.
    Json actions = Json::array();
    for (int i = 0; i < n; ++i)
        actions.push_back(Json{{"type", type}, {"title", "Note " + std::to_string(i)}});
    return Json{{"status", "ready"}, {"actions", actions}};
}

// With the default empty transcript the typed words remain the transcript of the command.
inline Json result_with(Json proposal, std::string transcript = "") {
    return Json{{"transcript", std::move(transcript)}, {"proposal", std::move(proposal)}};
}

}  // namespace kesa::commands::test
