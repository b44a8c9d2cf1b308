// The event bridges, alone and as the setup binds them to the reminder service and the engine.

#include <gtest/gtest.h>

#include "app/bridges.hpp"
#include "app_fixture.hpp"
#include "store/settings.hpp"

namespace kesa::test {
namespace {

// Follows events from the services to the recording event sink and shell fakes. The first test
// calls a bridge directly with its own fakes; the others trigger the reminder service or the sync
// engine in the fixture's state, which shows that setup connected them. Where a reminder wake
// matters, a hook on the sink takes the pending wake during the emit, so the order of the two is
// tested as well as the result.
class Bridges : public AppFixture {};

TEST_F(Bridges, AFiredReminderShowsItsNotificationAndIsEmitted) {
    struct Case {
        std::optional<std::string> time;
        const char* body;
        const char* payload;
    };
    // With a time the notification body is the time, a middle dot and the title; without one it is
    // the title alone, and the payload keeps `time` as null instead of dropping the key.
    const Case cases[] = {
        {"09:30", "09:30 \u00b7 Dentist",
         R"({"eventId":"e1","title":"Dentist","date":"2026-12-15","time":"09:30","kind":"EVENT","snoozed":false})"},
        {std::nullopt, "Dentist",
         R"({"eventId":"e1","title":"Dentist","date":"2026-12-15","time":null,"kind":"EVENT","snoozed":false})"},
    };
    for (const Case& c : cases) {
        auto sink = std::make_shared<RecordingEventSink>();
        auto hooks = std::make_shared<FakeShellHooks>();
        reminders::ReminderFired fired{"e1", "Dentist", "2026-12-15", c.time, "EVENT", false};
        app::on_reminder_fired({sink, hooks}, fired);
        EXPECT_EQ(hooks->notifications(),
                  (std::vector<std::pair<std::string, std::string>>{{"Kesa", c.body}}));
        EXPECT_EQ(sink->events(), (std::vector<RecordedEvent>{{"kesa:reminder-fired", c.payload}}));
    }
}

TEST_F(Bridges, AFailedNotificationStillEmitsAndTheSetupBindsTheServiceToIt) {
    shell->fail_notifications();
    reminders::ReminderFired fired{"test", "Hello", "2026-12-15", "10:00", "EVENT", false};
    // Firing through the service's own callback reaches the fixture's sink only if setup bound it,
    // and the event must arrive although the notification failed.
    state->reminders->onFire(fired);
    ASSERT_EQ(events->events().size(), 1u);
    EXPECT_EQ(events->events()[0].name, "kesa:reminder-fired");
}

TEST_F(Bridges, LibraryChangesWakeTheReminderLoopBeforeEmittingOnlyWhenEventsChanged) {
    struct Case {
        sync::LibraryChangedPayload payload;
        bool wakes;
        const char* json;
    };
    const Case cases[] = {
        {{{"n1", "n2"}, false}, false, R"({"changedNotes":["n1","n2"],"eventsChanged":false})"},
        {{{}, true}, true, R"({"changedNotes":[],"eventsChanged":true})"},
    };
    for (const Case& c : cases) {
        clear_wakes();
        // Stays empty if nothing is emitted, which equals neither true nor false, so a missing
        // emit fails the test too.
        std::optional<bool> woken_at_emit;
        // Reading the wake also takes it. Finding it here proves it was given before the emit; a
        // wake given afterwards would read as false.
        events->on_emit = [&](std::string_view) { woken_at_emit = reminder_woken(); };
        state->sync->report_library_changed(c.payload);
        // The hook refers to a local variable of this round, so it must be removed before that
        // variable goes away.
        events->on_emit = nullptr;
        EXPECT_EQ(woken_at_emit, c.wakes);
        EXPECT_EQ(events->events().back(), (RecordedEvent{"kesa:library-changed", c.json}));
        // Reporting a library change must not ask for another sync.
        EXPECT_FALSE(sync_woken());
    }
}

TEST_F(Bridges, StatusAndPulledSettingsReachThePage) {
    sync::SyncStatus status;
    status.phase = sync::SyncPhase::Offline;
    status.pending_count = 3;
    status.error = "transport error: refused";
    state->sync->publish_status(status);
    EXPECT_EQ(
        events->events().back(),
        (RecordedEvent{
            "kesa:sync-status",
            R"({"phase":"offline","lastSyncedAt":null,"pendingCount":3,"activeOrigin":null,"error":"transport error: refused"})"}));
    // Publishing both emits the status and keeps it for later snapshots.
    EXPECT_EQ(state->sync->status_snapshot(), status);

    clear_wakes();
    std::optional<bool> woken_at_emit;
    events->on_emit = [&](std::string_view) { woken_at_emit = reminder_woken(); };
    store::LocalSettings settings = store::default_local_settings();
    state->sync->report_settings_changed(settings);
    events->on_emit = nullptr;
    // Unlike a library change, which wakes the reminder loop only when events changed, pulled
    // settings wake it even when they are the defaults.
    EXPECT_EQ(woken_at_emit, true);
    EXPECT_EQ(events->events().back(),
              (RecordedEvent{"kesa:settings-changed", store::serialize_local_settings(settings)}));
}

TEST(EventSink, RefusesNamesWithOtherCharacters) {
    RecordingEventSink sink;
    EXPECT_TRUE(sink.emit("kesa:a-b/c_9", nullptr).has_value());
    for (const char* name : {"", "kesa sync", "kesa:ä", "a\"b", "a.b"}) {
        EXPECT_FALSE(sink.emit(name, nullptr).has_value()) << name;
    }
    // Refused names leave no record, and a null payload is recorded as the JSON text "null".
    EXPECT_EQ(sink.events(), (std::vector<RecordedEvent>{{"kesa:a-b/c_9", "null"}}));
}

}  // namespace
}  // namespace kesa::test
