// ReminderService: the reminder loop's shared object, and ReminderFired, one fired reminder.
//
// The service is built once at start-up with the library database, the callback that turns a
// fired reminder into a notification and a page event, and the wake signal that commands give
// after changing events or settings. It is held through a shared_ptr by the application state
// and by the loop's thread. The fields are set at construction and never replaced, so the service
// may be read from any thread; `wake` is thread-safe; `onFire` is called only on the loop's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "store/database.hpp"
#include "util/json.hpp"
#include "util/wake_signal.hpp"

namespace kesa::reminders {

// One fired reminder: the payload of `kesa:reminder-fired` and the arguments of snooze_reminder.
struct ReminderFired {
    std::string eventId;              // "test" for the test reminder
    std::string title;                // for a birthday, its display title
    std::string date;                 // "%Y-%m-%d"
    std::optional<std::string> time;  // "%H:%M" local time; none for an all-day reminder
    std::string kind;                 // "EVENT" or "BIRTHDAY"
    bool snoozed = false;
};

// Compact JSON with the six keys in the order above; time is null when absent.
std::string serialize_reminder_fired(const ReminderFired& fired);
Json reminder_fired_to_json(const ReminderFired& fired);

struct ReminderService {
    std::shared_ptr<store::Database> db;
    // Called once per fired reminder, on the loop's thread, with no database lock held.
    std::function<void(const ReminderFired&)> onFire;
    WakeSignal wake;
    // The loop's thread once started (start_reminder_loop). Declared last: it is stopped and
    // joined before the fields it uses go away.
    std::jthread loop;
};

inline std::shared_ptr<ReminderService> make_reminder_service(
    std::shared_ptr<store::Database> db, std::function<void(const ReminderFired&)> on_fire) {
    auto service = std::make_shared<ReminderService>();
    service->db = std::move(db);
    service->onFire = std::move(on_fire);
    return service;
}

}  // namespace kesa::reminders
