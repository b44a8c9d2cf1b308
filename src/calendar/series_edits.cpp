/*
 * Edits a repeating event in the database: it splits or ends the series at a date, replaces or
 * cancels single days, and undoes those exceptions. A row in event_exceptions, keyed by series and
 * original date, either names a replacement event or holds NULL for a cancelled day. Each public
 * edit takes the lock, opens one transaction and commits last, so event rows and exception rows
 * change together. The helpers that take a connection run inside the caller's lock and
 * transaction. Where an event is returned, it is read back after the commit.
 */
#include "calendar/series_edits.hpp"

#include "calendar/db_error.hpp"
#include "calendar/event_writes.hpp"
#include "calendar/expansion.hpp"
#include "calendar/rrule_edits.hpp"
#include "calendar/time_zones.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace kesa::calendar {
namespace {

// The checked and converted input of a new series or a replacement event.
struct Fields {
    std::string title;
    std::string date;
    std::optional<std::string> time;
    // Filled only when `time` is set; a zone given for an event without a time is dropped
    // unchecked.
    std::optional<std::string> zone;
    ReminderColumns reminders;
    std::optional<std::string> location;
    std::optional<std::string> notes;
    std::optional<std::string> colorTone;
    std::optional<std::string> rrule;
    int32_t duration = 60;
};

// Title, then `between` (a check of the caller's own argument), then date, time, zone,
// reminders and the rest.
std::expected<Fields, Error> convert(const SaveEventInput& in, bool with_rule, auto&& between) {
    Fields f;
    f.title = TRY(check_title(in.title));
    // The order of the checks decides which error is reported when several inputs are wrong, so
    // the caller's check has a fixed place right after the title.
    TRY_VOID(between());
    TRY(check_date(in.date, "Invalid date"));
    f.date = in.date;
    f.time = TRY(check_time(in.time));
    if (f.time)
        f.zone = TRY(check_zone(in.zone));
    // The validator is told whether the event has a time, so `f.time` must be converted before
    // this call.
    auto offsets = TRY(validate_reminder_offsets(in.reminders, f.time.has_value()));
    f.location = trimmed_cut(in.location, 240);
    f.notes = trimmed_cut(in.notes, 4000);
    f.colorTone = normalize_color_tone(in.colorTone);
    // Without `with_rule` the input's rule is neither checked nor copied, since a replacement
    // stands for a single day.
    if (with_rule)
        f.rrule = TRY(check_rule(in.rrule));
    f.reminders = split_reminders(offsets);
    f.duration = clamp_duration(in.durationMinutes);
    return f;
}

std::expected<void, Error> no_check() {
    return {};
}

// Soft-deletes the replacement events of the exceptions on or after the split date (deleted ones
// too, as a series edit touches every row it ends) and removes those exceptions.
store::DbResult<void> drop_following_exceptions(store::Connection& conn, std::string_view id,
                                                std::string_view split_date, int64_t now) {
    // The subquery finds the replacements through the exception rows, so this must run before the
    // DELETE below; the other way round no replacement would be found and they would stay live.
    // The split date is bound as text, so the comparison relies on stored dates sorting as text in
    // calendar order.
    TRY_VOID(conn.run(
        "UPDATE events SET deleted_at=?1, revision=next_revision(revision), updated_at=?1 WHERE id "
        "IN (SELECT "
        "replacement_event_id FROM event_exceptions WHERE event_id=?2 AND original_date>=?3 AND "
        "replacement_event_id IS NOT NULL)",
        now, id, split_date));
    return conn.run("DELETE FROM event_exceptions WHERE event_id=?1 AND original_date>=?2", id,
                    split_date);
}

store::DbResult<void> raise_series(store::Connection& conn, std::string_view id, int64_t now) {
    return conn.run("UPDATE events SET revision=next_revision(revision), updated_at=?1 WHERE id=?2",
                    now, id);
}

// The two levels tell three cases apart: an empty outer value means the day has no exception, an
// outer value with an empty inner one means it is cancelled, and both set give the replacement's
// id.
store::DbResult<std::optional<std::optional<std::string>>> find_exception(
    store::Connection& conn, std::string_view series_id, std::string_view date) {
    auto stmt =
        TRY(conn.prepare("SELECT replacement_event_id FROM event_exceptions WHERE event_id=?1 AND "
                         "original_date=?2"));
    stmt.bind_all(series_id, date);
    if (!TRY(stmt.step()))
        return std::optional<std::optional<std::string>>{};
    return std::optional<std::optional<std::string>>{stmt.opt_text(0)};
}

}  // namespace

store::DbResult<std::optional<SeriesHead>> read_series_head(store::Connection& conn,
                                                            std::string_view series_id) {
    // A soft-deleted series reads as missing, so callers report it as not found. The column order
    // must match the field order of SeriesHead, which is filled by position.
    auto stmt = TRY(conn.prepare(
        "SELECT date, time, zone, rrule FROM events WHERE id=?1 AND deleted_at IS NULL"));
    stmt.bind_all(series_id);
    if (!TRY(stmt.step()))
        return std::optional<SeriesHead>{};
    return SeriesHead{stmt.text(0), stmt.opt_text(1), stmt.opt_text(2), stmt.opt_text(3)};
}

std::expected<CalendarEvent, Error> split_series(store::Database& database,
                                                 std::string_view series_id,
                                                 std::string_view split_date,
                                                 const SaveEventInput& input) {
    auto split = parse_date(split_date);
    if (!split)
        return fail("Invalid split_date");
    // Input is converted before the lock is taken, so a bad field returns without touching the
    // database.
    Fields f = TRY(convert(input, true, no_check));
    // One timestamp serves all statements of the edit, so deleted_at and updated_at agree across
    // the rows it changes.
    const int64_t now = now_unix_millis();
    std::string result_id;
    {
        auto guard = database.lock();
        auto& conn = guard.conn();
        auto tx = TRY(db(store::Transaction::begin(conn)));
        auto head = TRY(db(read_series_head(conn, series_id)));
        if (!head)
            return fail("Series not found");
        auto head_date = parse_date(head->date);
        if (!head_date)
            return fail("Invalid parent date");
        // Runs for both branches below: exceptions from the split date on are not carried over to
        // a new series, and an edit in place drops them too.
        TRY(db(drop_following_exceptions(conn, series_id, split_date, now)));
        // A split after the first day makes two series, the old one shortened and a new one from
        // the input. A split on or before the first day leaves nothing to keep, so the existing
        // row is rewritten under its own id.
        if (*split > *head_date) {
            std::optional<std::string> new_rule = f.rrule;
            if (f.rrule && head->rrule) {
                auto n_new = rrule_count(*f.rrule);
                auto n_old = rrule_count(*head->rrule);
                // Equal counts are taken to mean that the input still carries the old series'
                // total, so the new series gets only what remains. With COUNT=10 and 4 occurrences
                // expanded before the split, it gets COUNT=6. A differing count is used as given.
                if (n_new && n_old && *n_new == *n_old) {
                    // Time and zone come from the stored series and not from the input, because
                    // the occurrences being counted are those of the old rule.
                    std::optional<int> time = head->time ? parse_time(*head->time) : std::nullopt;
                    std::optional<Zone> zone = head->zone ? Zone::find(*head->zone) : std::nullopt;
                    auto before = expand_rrule(*head_date, *head->rrule, *head_date, *split, false,
                                               nullptr, time, zone ? &*zone : nullptr);
                    uint64_t k = before.size();
                    // The subtraction is unsigned and would wrap if the old part had used up the
                    // whole count, so the result is held at 1 or more.
                    new_rule = rrule_with_count(*f.rrule, *n_new > k ? *n_new - k : 1);
                }
            }
            std::optional<std::string> old_rule;
            if (head->rrule)
                old_rule = rrule_until_before(*head->rrule, *split);
            TRY(db(conn.run(
                "UPDATE events SET rrule=?1, revision=next_revision(revision), updated_at=?2 WHERE "
                "id=?3",
                old_rule, now, series_id)));
            // The later part becomes an event of its own with a new id and revision 1, while the
            // shortened series keeps its id and the exceptions before the split.
            result_id = new_uuid_v7();
            TRY(db(conn.run(
                "INSERT INTO events(id,title,date,time,zone,duration_minutes,rrule,kind,"
                "reminder_minutes,additional_reminder_minutes_json,revision,updated_at,location,"
                "notes,color_tone) VALUES(?1,?2,?3,?4,?5,?6,?7,'EVENT',?8,?9,1,?10,?11,?12,?13)",
                result_id, f.title, f.date, f.time, f.zone, f.duration, new_rule,
                f.reminders.reminderMinutes, f.reminders.additionalJson, now, f.location, f.notes,
                f.colorTone)));
        } else {
            // Without a rule the row becomes a single event, so the exceptions left from before
            // the split date go too. Replacements that are already deleted are skipped, which
            // leaves their revision and deletion time alone. As above, the events must be updated
            // before the exception rows are removed.
            if (!f.rrule) {
                TRY(db(conn.run(
                    "UPDATE events SET deleted_at=?1, revision=next_revision(revision), "
                    "updated_at=?1 WHERE "
                    "deleted_at IS NULL AND id IN (SELECT replacement_event_id FROM "
                    "event_exceptions WHERE event_id=?2 AND replacement_event_id IS NOT NULL)",
                    now, series_id)));
                TRY(db(conn.run("DELETE FROM event_exceptions WHERE event_id=?1", series_id)));
            }
            TRY(db(conn.run(
                "UPDATE events SET title=?1,date=?2,time=?3,zone=?4,duration_minutes=?5,rrule=?6,"
                "reminder_minutes=?7,additional_reminder_minutes_json=?8,"
                "revision=next_revision(revision),"
                "updated_at=?9,location=?10,notes=?11,color_tone=?12 WHERE id=?13",
                f.title, f.date, f.time, f.zone, f.duration, f.rrule, f.reminders.reminderMinutes,
                f.reminders.additionalJson, now, f.location, f.notes, f.colorTone, series_id)));
            result_id = std::string(series_id);
        }
        TRY(db(tx.commit()));
    }
    // The block above has ended, so the lock guard is gone and the transaction committed before
    // the event is read again.
    return read_back_event(database, result_id, "Split series missing");
}

std::expected<void, Error> truncate_series(store::Database& database, std::string_view series_id,
                                           std::string_view split_date) {
    auto split = parse_date(split_date);
    if (!split)
        return fail("Invalid split_date");
    auto guard = database.lock();
    auto& conn = guard.conn();
    auto tx = TRY(db(store::Transaction::begin(conn)));
    auto head = TRY(db(read_series_head(conn, series_id)));
    if (!head)
        return fail("Series not found");
    auto head_date = parse_date(head->date);
    if (!head_date)
        return fail("Invalid parent date");
    const int64_t now = now_unix_millis();
    TRY(db(drop_following_exceptions(conn, series_id, split_date, now)));
    // Ending the series on or before its first day would leave no occurrence, so the whole event
    // is soft-deleted, as is one without a rule. For a series starting 2024-03-10, a split on that
    // day deletes it, while a split on 2024-03-11 keeps it with UNTIL=20240310.
    if (*split <= *head_date || !head->rrule) {
        TRY(db(conn.run(
            "UPDATE events SET deleted_at=?1, revision=next_revision(revision), updated_at=?1 "
            "WHERE id=?2",
            now, series_id)));
    } else {
        TRY(db(
            conn.run("UPDATE events SET rrule=?1, revision=next_revision(revision), updated_at=?2 "
                     "WHERE id=?3",
                     rrule_until_before(*head->rrule, *split), now, series_id)));
    }
    return db(tx.commit());
}

std::expected<CalendarEvent, Error> save_occurrence_replacement(store::Database& database,
                                                                std::string_view series_id,
                                                                std::string_view original_date,
                                                                const SaveEventInput& input) {
    // The date check goes in as `between`, so a bad title is reported before a bad original date,
    // and both before the lock is taken.
    Fields f = TRY(convert(input, false, [&]() -> std::expected<void, Error> {
        if (!parse_date(original_date))
            return fail("Invalid original_date");
        return {};
    }));
    const int64_t now = now_unix_millis();
    std::string replacement_id;
    {
        auto guard = database.lock();
        auto& conn = guard.conn();
        auto tx = TRY(db(store::Transaction::begin(conn)));
        auto existing = TRY(db(find_exception(conn, series_id, original_date)));
        // A day that already has a replacement keeps its id, so editing it twice updates one event
        // instead of adding a second. Setting deleted_at to NULL brings back a replacement that
        // had been deleted. A cancelled day has no id to reuse and gets a new event, like a day
        // without an exception.
        if (existing && *existing) {
            replacement_id = **existing;
            TRY(db(conn.run(
                "UPDATE events SET title=?1,date=?2,time=?3,zone=?4,duration_minutes=?5,"
                "reminder_minutes=?6,additional_reminder_minutes_json=?7,"
                "revision=next_revision(revision),"
                "updated_at=?8,deleted_at=NULL,location=?9,notes=?10,color_tone=?11 WHERE id=?12",
                f.title, f.date, f.time, f.zone, f.duration, f.reminders.reminderMinutes,
                f.reminders.additionalJson, now, f.location, f.notes, f.colorTone,
                replacement_id)));
        } else {
            replacement_id = new_uuid_v7();
            TRY(db(conn.run(
                "INSERT INTO events(id,title,date,time,zone,duration_minutes,rrule,kind,"
                "reminder_minutes,additional_reminder_minutes_json,revision,updated_at,location,"
                "notes,color_tone) VALUES(?1,?2,?3,?4,?5,?6,NULL,'EVENT',?7,?8,1,?9,?10,?11,?12)",
                replacement_id, f.title, f.date, f.time, f.zone, f.duration,
                f.reminders.reminderMinutes, f.reminders.additionalJson, now, f.location, f.notes,
                f.colorTone)));
        }
        // The upsert keeps one row for each series and date: it adds the exception, turns a
        // cancelled day into a replaced one, or writes the same id again.
        TRY(
            db(conn.run("INSERT INTO event_exceptions(event_id,original_date,replacement_event_id) "
                        "VALUES(?1,?2,?3) ON CONFLICT(event_id,original_date) DO UPDATE SET "
                        "replacement_event_id=excluded.replacement_event_id",
                        series_id, original_date, replacement_id)));
        // The series row's own columns did not change, but its revision is raised so that the edit
        // of one of its days shows on the series as well.
        TRY(db(raise_series(conn, series_id, now)));
        TRY(db(tx.commit()));
    }
    return read_back_event(database, replacement_id, "Replacement event missing");
}

std::expected<void, Error> cancel_one_occurrence(store::Database& database,
                                                 std::string_view series_id,
                                                 std::string_view original_date) {
    auto guard = database.lock();
    auto& conn = guard.conn();
    auto tx = TRY(db(store::Transaction::begin(conn)));
    const int64_t now = now_unix_millis();
    auto existing = TRY(db(find_exception(conn, series_id, original_date)));
    if (existing && *existing)
        TRY(db(conn.run(
            "UPDATE events SET deleted_at=?1, revision=next_revision(revision), updated_at=?1 "
            "WHERE id=?2",
            now, **existing)));
    // The row has to stay with NULL, because it is what marks the day as cancelled; deleting it
    // would give the day back to the rule. Cancelling the same day again leaves the single row as
    // it is, but still raises the series' revision.
    TRY(
        db(conn.run("INSERT INTO event_exceptions(event_id,original_date,replacement_event_id) "
                    "VALUES(?1,?2,NULL) ON CONFLICT(event_id,original_date) DO UPDATE SET "
                    "replacement_event_id=NULL",
                    series_id, original_date)));
    TRY(db(raise_series(conn, series_id, now)));
    return db(tx.commit());
}

std::expected<void, Error> restore_event_exceptions(store::Database& database,
                                                    std::string_view series_id) {
    auto guard = database.lock();
    auto& conn = guard.conn();
    auto tx = TRY(db(store::Transaction::begin(conn)));
    const int64_t now = now_unix_millis();
    // Replacements are soft-deleted while the exception rows still name them. Removing those rows
    // afterwards hands both replaced and cancelled days back to the rule.
    TRY(db(conn.run(
        "UPDATE events SET deleted_at=?1, revision=next_revision(revision), updated_at=?1 WHERE id "
        "IN (SELECT "
        "replacement_event_id FROM event_exceptions WHERE event_id=?2 AND replacement_event_id IS "
        "NOT NULL)",
        now, series_id)));
    TRY(db(conn.run("DELETE FROM event_exceptions WHERE event_id=?1", series_id)));
    TRY(db(raise_series(conn, series_id, now)));
    return db(tx.commit());
}

// True for both ends of the relation: a series that has exceptions, cancelled days included, and
// an event that is itself the replacement for a day. The block ends the first statement before the
// second is prepared.
store::DbResult<bool> event_has_occurrence_edits(store::Connection& conn, std::string_view id) {
    {
        auto stmt =
            TRY(conn.prepare("SELECT EXISTS(SELECT 1 FROM event_exceptions WHERE event_id=?1)"));
        stmt.bind_all(id);
        // EXISTS yields a row holding 0 or 1 even when nothing matches, so the value has to be
        // read and not just the presence of a row.
        if (TRY(stmt.step()) && stmt.int64(0) != 0)
            return true;
    }
    auto stmt = TRY(conn.prepare(
        "SELECT EXISTS(SELECT 1 FROM event_exceptions WHERE replacement_event_id=?1)"));
    stmt.bind_all(id);
    return TRY(stmt.step()) && stmt.int64(0) != 0;
}

}  // namespace kesa::calendar
