/*
 * Works out which reminders are due at a given moment and hands them to the service's callback. A
 * scan first takes the due snoozes out of their table, then expands every event into occurrences,
 * computes a fire time per occurrence and offset, and sorts these into due, still to come, or too
 * old. The delivered_reminders table is the memory between scans: a key found there keeps an event
 * reminder from firing again. The earliest time still ahead, from snoozes or events, goes back to
 * the loop as its next wake-up.
 */
#include "reminders/due_reminders.hpp"

#include <algorithm>
#include <limits>

#include "calendar/birthdays.hpp"
#include "calendar/event_input.hpp"
#include "calendar/expansion.hpp"
#include "store/settings.hpp"

namespace kesa::reminders {
namespace {

using namespace std::chrono;
using calendar::Date;
using calendar::Instant;

// Must stay longer than the 24 hours a scan looks back: a key forgotten sooner would let its
// reminder fire a second time.
constexpr int64_t kDeliveryRetentionMs = 2'592'000'000;  // 30 days

// The instant as a WallTime, or none beyond the years a WallTime holds (about 1677 to 2262):
// a stored offset can put a fire time thousands of years away.
std::optional<WallTime> wall(Instant t) {
    // A WallTime counts nanoseconds in 64 bits, so the largest whole second is 9223372036; one
    // more would overflow in the conversion below.
    constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    const int64_t s = t.time_since_epoch().count();
    if (s > kLimit || s < -kLimit)
        return std::nullopt;
    return WallTime{t.time_since_epoch()};
}

}  // namespace

int64_t unix_millis(WallTime t) {
    // floor also rounds down before 1970: one nanosecond before the epoch gives -1, where a plain
    // cast would give 0.
    return floor<milliseconds>(t).time_since_epoch().count();
}

// The fire time is part of the key, so moving an event to another hour gives a new key and the
// reminder fires again, while an edit of the title alone does not. Event "a" on 2025-03-10 with
// offsets 10 and 30 has two keys, one per offset.
std::string delivery_key(const DueReminder& r) {
    return r.eventId + ":" + r.date + ":" + std::to_string(r.offset) + ":" +
           std::to_string(floor<seconds>(r.fireAt).time_since_epoch().count());
}

EventReminders collect_event_reminders(const calendar::CalendarEvent& event, WallTime lower,
                                       WallTime now, bool use_birthday_default,
                                       int32_t birthday_minutes, std::string_view language,
                                       const calendar::Zone& computer) {
    EventReminders out;
    if (event.deletedAt)
        return out;
    const bool birthday = event.kind == "BIRTHDAY";
    auto offsets = calendar::event_reminder_offsets(event);
    if (offsets.empty()) {
        // Only a birthday without offsets of its own falls back to the default; any other event
        // without offsets has no reminders.
        if (!(birthday && use_birthday_default))
            return out;
        offsets = {birthday_minutes};
    }
    auto start = calendar::parse_date(event.date);
    if (!start)
        return out;
    // A time that cannot be parsed counts as none, and the event is then handled as an all-day
    // one.
    std::optional<int> start_time = event.time ? calendar::parse_time(*event.time) : std::nullopt;
    std::optional<calendar::Zone> own =
        event.zone ? calendar::Zone::find(*event.zone) : std::nullopt;
    const calendar::Zone& zone = own ? *own : computer;
    calendar::DateSet excluded;
    for (const auto& ex : event.exceptions)
        if (auto d = calendar::parse_date(ex.originalDate))
            excluded.insert(*d);

    const Date d0 =
        calendar::Date{floor<days>(computer.to_local(floor<seconds>(lower))).time_since_epoch()};
    // reminder_sleep drops fractions, so the loop can wake a little early: with 5.7 s to go it
    // sleeps 5 s, and the 0.7 s left still falls within this extra second.
    const WallTime upper = now + seconds{1};
    std::optional<std::string_view> rule;
    if (event.rrule)
        rule = *event.rrule;
    auto dates = calendar::expand_rrule(*start, rule, d0 - days{8}, d0 + days{391}, birthday,
                                        &excluded, start_time, &zone);
    const std::string title =
        birthday ? calendar::birthday_display_title(event.title, language) : event.title;

    // Offsets are taken as stored, also ones the input rules refuse (sync and restore keep any
    // value); only a fire time that no WallTime can hold is passed over.
    for (int32_t offset : offsets) {
        for (Date date : dates) {
            DueReminder r;
            r.eventId = event.id;
            r.title = title;
            r.kind = event.kind;
            r.offset = offset;
            if (start_time) {
                auto s = zone.resolve(date, int64_t{*start_time} * 60);
                if (!s)
                    continue;
                // For a timed event the offset counts minutes before the start, so a positive one
                // fires earlier.
                auto fire = wall(*s - minutes{offset});
                if (!fire)
                    continue;
                r.fireAt = *fire;
                // The date and time shown are those of the computer's zone, so they can differ
                // from the event's own date: 23:30 in its zone may already be the next day here.
                auto local = computer.to_local(*s);
                auto local_day = floor<days>(local);
                r.date = calendar::format_date(Date{local_day.time_since_epoch()});
                r.time = calendar::format_time(static_cast<int>((local - local_day).count() / 60));
            } else {
                int64_t s = int64_t{offset} * 60;
                // For an all-day event the offset counts minutes from midnight of the date, and a
                // negative one lies before it. The division rounds down so that rest stays within
                // 0 to 86399. Offset 540 gives shift 0 and 09:00 that day; offset -900 is -54000
                // s, which gives shift -1 and rest 32400, 09:00 the day before.
                int64_t day_shift = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
                int64_t rest = s - day_shift * 86400;
                auto at = zone.resolve(date + days{day_shift}, rest);
                auto fire = at ? wall(*at) : std::nullopt;
                if (!fire)
                    continue;
                r.fireAt = *fire;
                r.date = calendar::format_date(date);
            }
            // The window excludes lower and includes upper. What fired at or before lower is
            // dropped, neither due nor next.
            if (r.fireAt > lower && r.fireAt <= upper) {
                out.due.push_back(std::move(r));
            } else if (r.fireAt > upper) {
                if (!out.next || r.fireAt < out.next->fireAt)
                    out.next = std::move(r);
            }
        }
    }
    std::stable_sort(out.due.begin(), out.due.end(),
                     [](const DueReminder& a, const DueReminder& b) {
                         if (a.fireAt != b.fireAt)
                             return a.fireAt < b.fireAt;
                         return a.offset < b.offset;
                     });
    return out;
}

// MIN over an empty table still yields one row, holding NULL, which comes back as none. The caller
// holds the database lock through its guard.
store::DbResult<std::optional<int64_t>> next_snooze_fire_at(store::Connection& conn) {
    auto stmt = TRY(conn.prepare("SELECT MIN(fire_at) FROM snoozed_reminders"));
    if (!TRY(stmt.step()))
        return std::optional<int64_t>{};
    return stmt.opt_int64(0);
}

// Reading, deleting and finding the next time share one transaction, and the rows are returned
// only after the commit, so no snooze is fired while its row could still be there.
store::DbResult<DueSnoozes> take_due_snoozed_reminders(store::Database& db, int64_t cutoff_ms) {
    auto guard = db.lock();
    auto& conn = guard.conn();
    auto tx = TRY(store::Transaction::begin(conn));
    DueSnoozes out;
    {
        auto stmt = TRY(conn.prepare(
            "SELECT id, event_id, title, date, time, kind FROM snoozed_reminders WHERE fire_at <= "
            "?1 ORDER BY fire_at ASC"));
        stmt.bind_all(cutoff_ms);
        while (TRY(stmt.step())) {
            // Column 4, the time, is left out of the check because it is null for an all-day
            // reminder.
            for (int col : {0, 1, 2, 3, 5})
                if (stmt.is_null(col))
                    return std::unexpected(
                        store::DbError{"Invalid column type Null at index " + std::to_string(col)});
            out.due.push_back({stmt.text(0), stmt.text(1), stmt.text(2), stmt.text(3),
                               stmt.opt_text(4), stmt.text(5)});
        }
    }
    for (const auto& row : out.due)
        TRY_VOID(conn.run("DELETE FROM snoozed_reminders WHERE id=?1", row.id));
    // Must follow the deletes, or it would find the rows just taken.
    out.next_fire_at = TRY(next_snooze_fire_at(conn));
    TRY_VOID(tx.commit());
    return out;
}

store::DbResult<bool> is_reminder_delivered(store::Database& db, std::string_view key) {
    auto guard = db.lock();
    auto stmt =
        TRY(guard.conn().prepare("SELECT EXISTS(SELECT 1 FROM delivered_reminders WHERE key=?1)"));
    stmt.bind_all(key);
    return TRY(stmt.step()) && stmt.int64(0) != 0;
}

store::DbResult<int64_t> prune_delivered_reminders(store::Database& db, int64_t cutoff_ms) {
    auto guard = db.lock();
    TRY_VOID(
        guard.conn().run("DELETE FROM delivered_reminders WHERE delivered_at < ?1", cutoff_ms));
    // Read under the same guard, so that no other statement on this connection changes the count
    // first.
    return guard.conn().changes();
}

store::DbResult<int64_t> insert_snoozed_reminder(store::Database& db, std::string_view id,
                                                 int64_t fire_at, const ReminderFired& f) {
    auto guard = db.lock();
    TRY_VOID(guard.conn().run(
        "INSERT OR REPLACE INTO snoozed_reminders(id,fire_at,event_id,title,date,time,kind) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7)",
        id, fire_at, f.eventId, f.title, f.date, f.time, f.kind));
    return guard.conn().changes();
}

std::optional<WallTime> scan_due_reminders(ReminderService& service, WallTime now) {
    auto fire = [&](ReminderFired fired) {
        if (service.onFire)
            service.onFire(fired);
    };
    store::Database& db = *service.db;
    const int64_t now_ms = unix_millis(now);
    std::optional<WallTime> next;

    if (auto snoozes = take_due_snoozed_reminders(db, calendar::sat_add(now_ms, 1000))) {
        for (auto& row : snoozes->due)
            fire({row.eventId, row.title, row.date, row.time, row.kind, true});
        if (snoozes->next_fire_at)
            next = WallTime{milliseconds{*snoozes->next_fire_at}};
    }

    auto settings = store::load_local_settings(db);
    // Unreadable settings do not stop the scan; the defaults supply the language and the birthday
    // offset.
    const store::LocalSettings s = settings ? *settings : store::default_local_settings();
    auto events = calendar::load_events(db, false);
    const WallTime lower = now - seconds{86400};
    const calendar::Zone computer = calendar::Zone::computer();
    std::optional<WallTime> next_event;
    if (events) {
        for (const auto& event : *events) {
            auto reminders = collect_event_reminders(
                event, lower, now, true, s.birthday_reminder_minutes, s.ui_language, computer);
            for (const auto& due : reminders.due) {
                std::string key = delivery_key(due);
                auto delivered = is_reminder_delivered(db, key);
                // A failed lookup counts as not delivered: a repeated reminder is preferred to a
                // lost one.
                if (delivered && *delivered)
                    continue;
                {
                    // The key is written before the callback runs, so a program that ends during
                    // it does not fire the reminder again at the next start. The block releases
                    // the lock before fire is called.
                    auto guard = db.lock();
                    (void)guard.conn().run(
                        "INSERT OR REPLACE INTO delivered_reminders(key, delivered_at) VALUES(?1, "
                        "?2)",
                        key, now_ms);
                }
                fire({due.eventId, due.title, due.date, due.time, due.kind, false});
            }
            if (reminders.next && (!next_event || reminders.next->fireAt < *next_event))
                next_event = reminders.next->fireAt;
        }
    }
    (void)prune_delivered_reminders(db, calendar::sat_sub(now_ms, kDeliveryRetentionMs));
    if (next && next_event)
        return std::min(*next, *next_event);
    return next ? next : next_event;
}

}  // namespace kesa::reminders
