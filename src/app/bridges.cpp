/*
 * Passes news from the loops out to the notifier and the page. Each outward call runs in its own
 * guarded block, serialisation included, so an exception in one neither reaches the loop nor stops
 * the next. Reported failures are discarded by the casts to void.
 */
#include "app/bridges.hpp"

namespace kesa::app {
namespace {

// A bridge must not disturb its loop, whatever a sink or the notifier does.
template <class F>
void quietly(F&& f) noexcept {
    // The catch-all is what makes noexcept tenable: an exception leaving this function would end
    // the program.
    try {
        f();
    } catch (...) {
    }
}

}  // namespace

std::string reminder_notification_body(const reminders::ReminderFired& fired) {
    if (fired.time)
        return *fired.time + " \u00b7 " + fired.title;
    return fired.title;
}

// Two blocks rather than one, so that a notifier that throws does not cost the page its event.
void on_reminder_fired(const AppHandle& app, const reminders::ReminderFired& fired) {
    quietly([&] {
        if (app.shell)
            (void)app.shell->show_notification(kNotificationTitle,
                                               reminder_notification_body(fired));
    });
    quietly([&] {
        if (app.events)
            (void)app.events->emit_text(kEventReminderFired,
                                        reminders::serialize_reminder_fired(fired));
    });
}

void on_library_changed(const AppHandle& app, reminders::ReminderService& reminders,
                        const sync::LibraryChangedPayload& payload) {
    // A change that touched no events leaves the reminder loop asleep; the page is told either
    // way.
    if (payload.events_changed)
        reminders.wake.notify();
    quietly([&] {
        if (app.events)
            (void)app.events->emit(kEventLibraryChanged, library_changed_to_json(payload));
    });
}

void on_sync_status(const AppHandle& app, const sync::SyncStatus& status) {
    quietly([&] {
        if (app.events)
            (void)app.events->emit_text(kEventSyncStatus, sync::serialize_sync_status(status));
    });
}

void on_settings_changed(const AppHandle& app, reminders::ReminderService& reminders,
                         const store::LocalSettings& settings) {
    // Nothing here checks which setting changed, so each change wakes the loop.
    reminders.wake.notify();
    quietly([&] {
        if (app.events)
            (void)app.events->emit_text(kEventSettingsChanged,
                                        store::serialize_local_settings(settings));
    });
}

}  // namespace kesa::app
