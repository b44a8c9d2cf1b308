// The due-reminder scan: fires the snoozes whose time has come and every event reminder of the
// last 24 hours (up to one second ahead) that was not delivered before, forgets deliveries older
// than 30 days, and answers when the next reminder is due. Runs on the loop's thread; takes the
// database lock per operation and calls onFire with no lock held.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "calendar/civil.hpp"
#include "calendar/events.hpp"
#include "calendar/time_zones.hpp"
#include "reminders/reminder_service.hpp"

namespace kesa::reminders {

using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct DueReminder {
    std::string eventId;
    std::string title;
    std::string date;
    std::string kind;
    std::optional<std::string> time;
    WallTime fireAt;
    int32_t offset = 0;
};

// eventId:date:offset:fireAt in whole Unix seconds.
std::string delivery_key(const DueReminder& reminder);

struct EventReminders {
    std::vector<DueReminder> due;     // sorted by fireAt, then offset
    std::optional<DueReminder> next;  // the first one after the window
};

EventReminders collect_event_reminders(const calendar::CalendarEvent& event, WallTime lower,
                                       WallTime now, bool use_birthday_default,
                                       int32_t birthday_minutes, std::string_view language,
                                       const calendar::Zone& computer);

struct SnoozedReminderRow {
    std::string id;
    std::string eventId;
    std::string title;
    std::string date;
    std::optional<std::string> time;
    std::string kind;
};

struct DueSnoozes {
    std::vector<SnoozedReminderRow> due;
    std::optional<int64_t> next_fire_at;
};

store::DbResult<DueSnoozes> take_due_snoozed_reminders(store::Database& db, int64_t cutoff_ms);
store::DbResult<std::optional<int64_t>> next_snooze_fire_at(store::Connection& conn);
store::DbResult<bool> is_reminder_delivered(store::Database& db, std::string_view key);
store::DbResult<int64_t> prune_delivered_reminders(store::Database& db, int64_t cutoff_ms);
store::DbResult<int64_t> insert_snoozed_reminder(store::Database& db, std::string_view id,
                                                 int64_t fire_at, const ReminderFired& fired);

// One scan at `now`; the time of the next reminder to come, or none. Never fails.
std::optional<WallTime> scan_due_reminders(ReminderService& service, WallTime now);

int64_t unix_millis(WallTime t);

}  // namespace kesa::reminders
