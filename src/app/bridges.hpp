// The native event bridges: the callbacks through which the reminder loop and the sync engine
// report to the page. Each turns one piece of news into a native event (and, for a fired
// reminder, a system notification); two of them also wake the reminder loop, always before
// they emit. They run on the loops' threads, keep no state and never fail towards the caller:
// every failure of notification, serialisation or emission is dropped.
#pragma once

#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "reminders/reminder_service.hpp"
#include "store/settings.hpp"
#include "sync/sync_engine.hpp"

namespace kesa::app {

inline constexpr std::string_view kNotificationTitle = "Kesa";

// "09:30 · Dentist" for a timed reminder, the title alone for an all-day one.
std::string reminder_notification_body(const reminders::ReminderFired& fired);

void on_reminder_fired(const AppHandle& app, const reminders::ReminderFired& fired);
void on_library_changed(const AppHandle& app, reminders::ReminderService& reminders,
                        const sync::LibraryChangedPayload& payload);
void on_sync_status(const AppHandle& app, const sync::SyncStatus& status);
void on_settings_changed(const AppHandle& app, reminders::ReminderService& reminders,
                         const store::LocalSettings& settings);

}  // namespace kesa::app
