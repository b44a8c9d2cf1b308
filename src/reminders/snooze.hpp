// Snoozing a fired reminder for 15 minutes, and the made-up reminder of send_test_reminder.
#pragma once

#include <string>

#include "reminders/due_reminders.hpp"
#include "reminders/reminder_service.hpp"
#include "util/error.hpp"

namespace kesa::reminders {

inline constexpr int64_t kSnoozeMillis = 900'000;

// Stores a snooze row firing 15 minutes after now_ms and wakes the service. A row that could not
// be stored is answered with the database's error text, and nothing is woken.
std::expected<void, Error> snooze_reminder(ReminderService& service, const ReminderFired& fired,
                                           int64_t now_ms);

struct TestReminder {
    ReminderFired payload;
    std::string notification_title;
    std::string notification_body;
};

// The test reminder in the interface language: English only for exactly "en".
TestReminder build_test_reminder(store::Database& db, WallTime now);

}  // namespace kesa::reminders
