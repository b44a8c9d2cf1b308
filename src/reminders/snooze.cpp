/*
 * Writes a snooze of a fired reminder as a new row for the loop's next scan to pick up, and builds
 * the sample reminder used for testing, which is returned without being stored.
 */
#include "reminders/snooze.hpp"

#include "calendar/civil.hpp"
#include "calendar/time_zones.hpp"
#include "store/settings.hpp"
#include "util/uuid.hpp"

namespace kesa::reminders {

using namespace std::chrono;

std::expected<void, Error> snooze_reminder(ReminderService& service, const ReminderFired& fired,
                                           int64_t now_ms) {
    // A new id per call means that snoozing the same reminder twice stores two rows.
    auto written = insert_snoozed_reminder(*service.db, new_uuid_v7(),
                                           calendar::sat_add(now_ms, kSnoozeMillis), fired);
    if (!written)
        return fail(store::sql_error_message(written.error()));
    // Comes after the insert, so the scan it triggers finds the row and can shorten its sleep.
    service.wake.notify();
    return {};
}

TestReminder build_test_reminder(store::Database& db, WallTime now) {
    auto settings = store::load_local_settings(db);
    // Settings that cannot be read give the Russian texts.
    const bool english = settings && settings->ui_language == "en";
    auto local = calendar::Zone::computer().to_local(floor<seconds>(now));
    auto day = floor<days>(local);
    TestReminder out;
    out.payload.eventId = "test";
    out.payload.title = english ? "Kesa reminder test" : "Проверка напоминаний Kesa";
    out.payload.date = calendar::format_date(calendar::Date{day.time_since_epoch()});
    // Minutes since local midnight: 14:05 is 50700 s, which gives 845.
    out.payload.time = calendar::format_time(static_cast<int>((local - day).count() / 60));
    out.payload.kind = "EVENT";
    out.payload.snoozed = false;
    out.notification_title = "Kesa";
    out.notification_body =
        english ? "Reminders are working. You will hear an alert and see a notification."
                : "Напоминания работают. Вы услышите сигнал и увидите уведомление.";
    return out;
}

}  // namespace kesa::reminders
