// Run modes, wakes and answers of the dispatcher.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/catalogue.hpp"
#include "app/commands.hpp"
#include "app_fixture.hpp"

namespace kesa::test {
namespace {

using app::CommandDef;
using app::CommandOutcome;
using app::RunMode;
using app::Wakes;
using app::WakeWhen;

// Handlers that answer what the test's argument "answer" says: a JSON text, or a failure when
// "fail" is given.
CommandOutcome scripted(app::CommandContext& c) {
    // A "fail" text wins over "answer", and TRY also ends the handler early with the argument's
    // own error when either key cannot be read as text.
    auto failure = TRY(c.args.optional_text("fail"));
    if (failure)
        return std::unexpected(*failure);
    return TRY(c.args.text("answer"));
}

// Leaves by exception instead of returning std::unexpected, so the failure answer has to be made
// by the dispatcher itself.
CommandOutcome throws(app::CommandContext&) {
    throw std::runtime_error("disk on fire");
}

// Replies own their promises: a task may still be inside set_value when the waiter wakes.
app::Answer run(app::AppState& state, const CommandDef& def, Json args) {
    auto promise = std::make_shared<std::promise<app::Answer>>();
    auto answered = promise->get_future();
    app::invoke_command(state, def, std::move(args),
                        [promise](app::Answer a) { promise->set_value(a); });
    // Blocks until the reply callback has run; a command that is never answered hangs here.
    // Callers read the wake flags as soon as this returns, so the dispatcher has to give the wakes
    // before it replies, also when the reply comes from another thread.
    return answered.get();
}

class Dispatch : public AppFixture {};

TEST_F(Dispatch, WakesFollowOnlyTheSuccessesTheTableNames) {
    struct Case {
        Wakes wakes;
        const char* answer;  // nullptr: the body fails
        bool reminder;
        bool sync;
    };
    const Wakes both{.reminder = true, .sync = true};
    // A wake needs both a success and the row's condition. With NotNull, the successful answer
    // "null" wakes nothing while {"id":"e"} wakes both; with True, only "true" does. The by_body
    // row leaves the wakes to the handler, and scripted gives none, so neither flag is set.
    const Case cases[] = {
        {Wakes{}, "null", false, false},
        {Wakes{.sync = true}, "null", false, true},
        {both, "{}", true, true},
        {both, nullptr, false, false},
        {Wakes{.reminder = true, .sync = true, .by_body = true}, "null", false, false},
        {Wakes{.reminder = true, .sync = true, .when = WakeWhen::NotNull}, "null", false, false},
        {Wakes{.reminder = true, .sync = true, .when = WakeWhen::NotNull}, R"({"id":"e"})", true,
         true},
        {Wakes{.reminder = true, .sync = true, .when = WakeWhen::True}, "false", false, false},
        {Wakes{.reminder = true, .sync = true, .when = WakeWhen::True}, "true", true, true},
        {Wakes{.reminder = true, .sync = true, .when = WakeWhen::True}, nullptr, false, false},
    };
    // Ten rows in each of four modes: the wake rules must not depend on where the handler runs.
    for (RunMode mode : {RunMode::Call, RunMode::Task, RunMode::TaskPool, RunMode::Network}) {
        for (const Case& c : cases) {
            // Building a std::string from a null pointer is undefined, so the failing rows get a
            // label of their own.
            SCOPED_TRACE(std::string(c.answer ? c.answer : "(failure)") + " mode " +
                         std::to_string(static_cast<int>(mode)));
            // All forty rounds share one state, so a wake left from the round before would be
            // counted for this one.
            clear_wakes();
            CommandDef def{"scripted", mode, c.wakes, scripted};
            // A null answer becomes the "fail" argument, which makes scripted return the error
            // "broken".
            Json args = c.answer ? Json{{"answer", c.answer}} : Json{{"fail", "broken"}};
            app::Answer answer = run(*state, def, args);
            EXPECT_EQ(answer, c.answer ? ok(c.answer) : err("broken"));
            EXPECT_EQ(reminder_woken(), c.reminder);
            EXPECT_EQ(sync_woken(), c.sync);
        }
    }
}

// The sync loop, released by the sync wake, must find the reminder wake already given.
TEST_F(Dispatch, ReminderWakeComesBeforeTheSyncWake) {
    // The order is a race between two threads, so a wrong order could pass by luck in one round;
    // twenty rounds make that unlikely.
    for (int round = 0; round < 20; ++round) {
        // Has to come before the thread starts: a sync wake left from the previous round would
        // release it before this round's command ran.
        clear_wakes();
        std::promise<bool> reminder_seen;
        std::thread sync_loop([&] {
            state->sync->wake.wait();
            reminder_seen.set_value(reminder_woken());
        });
        CommandDef def{"both", RunMode::Call, Wakes{.reminder = true, .sync = true}, scripted};
        // EXPECT rather than ASSERT, because returning from the test with the thread still
        // joinable would end the process through std::terminate.
        EXPECT_TRUE(run(*state, def, Json{{"answer", "null"}}).ok);
        EXPECT_TRUE(reminder_seen.get_future().get());
        // The thread uses reminder_seen by reference, so it must have ended before the round's
        // locals are destroyed.
        sync_loop.join();
    }
}

TEST_F(Dispatch, AnEscapedExceptionIsAnsweredAsAFailureInEveryMode) {
    for (RunMode mode : {RunMode::Call, RunMode::Task, RunMode::TaskPool, RunMode::Network}) {
        clear_wakes();
        CommandDef def{"throws", mode, Wakes{.sync = true}, throws};
        // The answer is the exception's what() text behind a fixed prefix, and it is the same in
        // Call mode as in the task modes.
        EXPECT_EQ(run(*state, def, Json::object()), err("background task failed: disk on fire"));
        EXPECT_FALSE(sync_woken());
    }
}

TEST_F(Dispatch, TaskArgumentErrorsAreAnsweredFromTheTask) {
    // The callback notes the thread it runs on together with the answer, so the test can tell a
    // reply from the task from one given inside invoke_handler.
    auto answered_on = std::make_shared<std::promise<std::pair<app::Answer, std::thread::id>>>();
    auto answered = answered_on->get_future();
    // The number 5 cannot be read as the text `url`. The call still returns true: the result says
    // that the command was taken on, while the bad argument is reported through the reply.
    bool handled = app::invoke_handler(*state, "check_server_health", Json{{"url", 5}},
                                       [answered_on](app::Answer a) {
                                           answered_on->set_value({a, std::this_thread::get_id()});
                                       });
    EXPECT_TRUE(handled);
    auto [answer, thread] = answered.get();
    EXPECT_EQ(answer, err("invalid args `url` for command `check_server_health`: invalid type: "
                          "integer `5`, expected a string"));
    EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(Dispatch, ConcurrentCallsOfOneTaskCommandAreEachAnswered) {
    constexpr int kCalls = 16;
    std::vector<std::future<app::Answer>> answers;
    // All sixteen calls are issued before the first answer is awaited, so they can overlap. Each
    // has its own promise, shared with its callback, which stays valid even if the ASSERT leaves
    // the test early.
    for (int i = 0; i < kCalls; ++i) {
        auto promise = std::make_shared<std::promise<app::Answer>>();
        answers.push_back(promise->get_future());
        ASSERT_TRUE(app::invoke_handler(*state, "get_sync_status", Json::object(),
                                        [promise](app::Answer a) { promise->set_value(a); }));
    }
    for (auto& answer : answers) {
        EXPECT_EQ(
            answer.get(),
            ok(R"({"phase":"idle","lastSyncedAt":null,"pendingCount":0,"activeOrigin":null,"error":null})"));
    }
}

TEST_F(Dispatch, AfterShutdownTaskCommandsAreStillAnsweredOnce) {
    state->runtime->shutdown();
    // Plain locals captured by reference are enough only because the reply is expected before
    // invoke_handler returns; the count is read straight after it. A later reply would leave the
    // count at 0 here.
    int replies = 0;
    app::Answer last;
    EXPECT_TRUE(app::invoke_handler(*state, "get_sync_status", Json::object(), [&](app::Answer a) {
        ++replies;
        last = a;
    }));
    EXPECT_EQ(replies, 1);
    EXPECT_FALSE(last.ok);
    // Call commands do not need the runtime.
    EXPECT_TRUE(call("get_settings").ok);
}

TEST_F(Dispatch, StoreCommandsWakeTheSyncEngineOnlyAfterSuccess) {
    struct Case {
        const char* name;
        Json args;
        bool ok;
        bool sync;
    };
    auto folder = parse_json(call("create_folder", Json{{"name", "Work"}}).text).value();
    std::string folder_id = folder["id"];
    // The rows run in order on one library: the "Work" folder is renamed, then given a note, and
    // deleted last, since the earlier rows need its id. The wake follows the success of a storing
    // command, not whether rows changed: batch_notes with no ids and set_note_deleted on a missing
    // note both wake, while the reading commands succeed without a wake.
    const Case cases[] = {
        {"create_folder", Json{{"name", "Home"}}, true, true},
        {"create_folder", Json{{"name", "   "}}, false, false},
        {"rename_folder", Json{{"id", folder_id}, {"name", "Job"}}, true, true},
        {"rename_folder", Json{{"id", "missing"}, {"name", "Job"}}, false, false},
        {"create_note", Json{{"title", "t"}, {"folderId", folder_id}}, true, true},
        {"set_note_deleted", Json{{"id", "missing"}, {"deleted", true}}, true, true},
        {"batch_notes", Json{{"ids", Json::array()}, {"action", "PIN"}}, true, true},
        {"batch_notes", Json{{"ids", Json::array({"x"})}, {"action", "SHRED"}}, false, false},
        {"delete_attachment", Json{{"attachmentId", "missing"}}, true, true},
        {"list_notes", Json{{"trash", true}}, true, false},
        {"list_folders", Json::object(), true, false},
        {"get_note", Json{{"id", "missing"}}, true, false},
        {"get_settings", Json::object(), true, false},
        {"delete_folder", Json{{"id", "missing"}}, false, false},
        {"delete_folder", Json{{"id", folder_id}}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        clear_wakes();
        app::Answer answer = call(c.name, c.args);
        EXPECT_EQ(answer.ok, c.ok) << answer.text;
        EXPECT_EQ(sync_woken(), c.sync);
        EXPECT_FALSE(reminder_woken());
    }
}

TEST_F(Dispatch, AnswersAreCompactWithEveryKeyAndNullForNoValue) {
    EXPECT_EQ(call("get_note", Json{{"id", "nobody"}}), ok("null"));
    EXPECT_EQ(call("list_notes", Json{{"trash", false}}), ok("[]"));
    EXPECT_EQ(call("batch_notes", Json{{"ids", Json::array({"nobody"})}, {"action", "PIN"}}),
              ok("0"));

    auto created = call("create_note", Json{{"title", "Plain"}});
    ASSERT_TRUE(created.ok) << created.text;
    // The title has no space in it, so a space found here would come from the JSON formatting.
    EXPECT_EQ(created.text.find(' '), std::string::npos);
    EXPECT_NE(created.text.find(R"("folderId":null)"), std::string::npos) << created.text;

    auto settings = parse_json(call("get_settings").text).value();
    std::vector<std::string> keys;
    for (const auto& [key, value] : settings.items()) keys.push_back(key);
    // Comparing vectors checks the order as well as the names. The list is not alphabetical, so a
    // JSON type that sorts its keys would fail here.
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "serverUrl", "deviceId", "accountId", "accountEmail", "setupCompleted",
                  "processingConsent", "syncEnabled", "birthdayReminderMinutes", "speechLanguage",
                  "showNoteFolders", "theme", "uiLanguage", "closeToTray", "launchOnStartup",
                  "soundsEnabled", "reminderSoundsEnabled", "selectedMic", "deviceName"}));
}

TEST(Answers, UnsignedCountsAreWrittenAsTheirDecimalDigits) {
    // This value fits neither a signed 64-bit integer, where its bits read as -1, nor a double
    // without rounding, so a detour through either would change the digits.
    EXPECT_EQ(app::answer_json(Json(std::numeric_limits<uint64_t>::max())).value(),
              "18446744073709551615");
    EXPECT_EQ(app::answer_bool(false).value(), "false");
    EXPECT_EQ(app::answer_json(Json("a\"b")).value(), R"("a\"b")");
}

TEST_F(Dispatch, LocalTimezoneIsAnIanaNameOrUtc) {
    const char* saved = std::getenv("TZ");
    // Copied before the first setenv, which may invalidate the text getenv points to. Afterwards
    // `saved` is only tested for null, to tell an unset variable from an empty one.
    std::string restore = saved ? saved : "";
    setenv("TZ", "Europe/Berlin", 1);
    EXPECT_EQ(call("get_local_timezone"), ok(R"("Europe/Berlin")"));
    // With TZ set but empty the command must still succeed and name some zone, not pass the empty
    // text on.
    setenv("TZ", "", 1);
    auto fallback = call("get_local_timezone");
    EXPECT_TRUE(fallback.ok);
    EXPECT_NE(fallback.text, R"("")");
    if (saved)
        setenv("TZ", restore.c_str(), 1);
    else
        unsetenv("TZ");
}

}  // namespace
}  // namespace kesa::test
