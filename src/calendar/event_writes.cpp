/*
 * Writes whole events to the database: saving, soft deletion and restoring. A save first converts
 * the input into a checked row without holding the lock, then writes the folder, exceptions and
 * event in one transaction, and finally reads the event back. Deletion stamps a series and its
 * replacement events with the same time, and restoring uses that shared stamp to find which
 * replacements to bring back. The exception rows therefore have to survive a deletion, since they
 * are the link between the two.
 */
#include "calendar/event_writes.hpp"

#include "calendar/birthdays.hpp"
#include "calendar/db_error.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace kesa::calendar {
namespace {

// Everything save_event writes, checked and converted before the lock is taken.
struct EventRow {
    std::string title;
    std::string date;
    std::optional<std::string> time;
    // Filled for timed events alone; an all-day event or a birthday stores no zone.
    std::optional<std::string> zone;
    int32_t duration = 60;
    std::optional<std::string> rrule;
    std::string kind;
    // Set for birthdays alone, from the trimmed title.
    std::optional<std::string> personKey;
    std::optional<int32_t> birthYear;
    ReminderColumns reminders;
    std::optional<std::string> location;
    std::optional<std::string> notes;
    std::optional<std::string> colorTone;
};

// Rules run one after another and the first broken one gives the error, so nothing has been
// written when the input is bad.
std::expected<EventRow, Error> convert(const SaveEventInput& in) {
    EventRow row;
    row.title = TRY(check_title(in.title));
    TRY(check_date(in.date, "Invalid date"));
    row.date = in.date;
    // Stays false for a birthday, which thus gets the wider reminder range of all-day events, with
    // negative offsets allowed.
    bool timed = false;
    if (in.birthday) {
        if (in.birthYear && (*in.birthYear < 1 || *in.birthYear > 9999))
            return fail("Invalid birth year");
        // A birthday's own time, zone and rule from the input are ignored: it is an all-day event
        // that repeats yearly.
        row.rrule = "FREQ=YEARLY";
        row.kind = "BIRTHDAY";
        row.personKey = birthday_person_key(row.title);
        row.birthYear = in.birthYear;
    } else {
        row.time = TRY(check_time(in.time));
        // check_time turns a blank time into none, so blank counts as all-day and the zone is then
        // not even checked.
        timed = row.time.has_value();
        if (timed)
            row.zone = TRY(check_zone(in.zone));
        row.rrule = TRY(check_rule(in.rrule));
        // A birth year on an ordinary event is refused, not dropped.
        if (in.birthYear)
            return fail("Invalid birth year");
        row.kind = "EVENT";
    }
    // Has to wait until timed is settled, as the allowed range depends on it.
    auto offsets = TRY(validate_reminder_offsets(in.reminders, timed));
    row.location = trimmed_cut(in.location, 240);
    row.notes = trimmed_cut(in.notes, 4000);
    if (!in.birthday)
        row.colorTone = normalize_color_tone(in.colorTone);
    row.reminders = split_reminders(offsets);
    row.duration = clamp_duration(in.durationMinutes);
    return row;
}

// Soft-deletes the live replacement events of the event's exceptions and forgets them.
store::DbResult<void> drop_exceptions(store::Connection& conn, std::string_view id, int64_t now) {
    // The replacements are found through event_exceptions, so this update must run before the rows
    // are deleted. Those already deleted keep their earlier stamp.
    TRY_VOID(conn.run(
        "UPDATE events SET deleted_at=?1, revision=next_revision(revision), updated_at=?1 WHERE "
        "deleted_at IS "
        "NULL AND id IN (SELECT replacement_event_id FROM event_exceptions WHERE event_id=?2 AND "
        "replacement_event_id IS NOT NULL)",
        now, id));
    return conn.run("DELETE FROM event_exceptions WHERE event_id=?1", id);
}

}  // namespace

store::DbResult<std::optional<KindAndFolder>> read_event_kind_and_folder(store::Connection& conn,
                                                                         std::string_view id) {
    auto stmt = TRY(conn.prepare("SELECT revision, kind, folder_id FROM events WHERE id=?1"));
    stmt.bind_all(id);
    // No row is a normal answer here, an empty optional, and differs from a database error.
    if (!TRY(stmt.step()))
        return std::optional<KindAndFolder>{};
    return KindAndFolder{stmt.int64(0), stmt.text(1), stmt.opt_text(2)};
}

std::expected<CalendarEvent, Error> read_back_event(store::Database& db_handle, std::string_view id,
                                                    std::string_view missing) {
    // load_events takes the database lock itself, so callers come here after their own guard has
    // ended. Deleted events are not loaded and so count as missing.
    auto events = TRY(db(load_events(db_handle, false)));
    for (auto& e : events)
        if (e.id == id)
            return std::move(e);
    return fail(std::string(missing));
}

std::expected<CalendarEvent, Error> save_event(store::Database& database,
                                               const SaveEventInput& input) {
    EventRow row = TRY(convert(input));
    // One stamp serves the folder, the dropped replacements and the event itself.
    const int64_t now = now_unix_millis();
    const std::string& birthdays = birthdays_folder_id();
    std::string id;
    {
        auto guard = database.lock();
        auto& conn = guard.conn();
        // Declared after the guard, so on any early return the transaction is destroyed first,
        // while the lock is still held.
        auto tx = TRY(db(store::Transaction::begin(conn)));
        if (input.birthday) {
            // Makes sure the birthdays folder exists before an event points to it. A live folder
            // keeps its revision and time, so repeated saves do not mark it as changed; a deleted
            // one is revived with a new revision. An existing name is left alone.
            TRY(db(conn.run(
                "INSERT INTO folders(id,name,system_kind,revision,updated_at,deleted_at) "
                "VALUES(?1,'Дни рождения','BIRTHDAYS',1,?2,NULL) ON CONFLICT(id) DO UPDATE SET "
                "revision=CASE WHEN folders.deleted_at IS NULL THEN folders.revision ELSE "
                "next_revision(folders.revision) END, updated_at=CASE WHEN folders.deleted_at IS "
                "NULL THEN "
                "folders.updated_at ELSE ?2 END, deleted_at=NULL",
                birthdays, now)));
        }
        std::optional<std::string> folder;
        if (input.birthday)
            folder = birthdays;
        if (input.existingId) {
            auto stored = TRY(db(read_event_kind_and_folder(conn, *input.existingId)));
            if (!stored)
                return fail("Event not found");
            // An ordinary event keeps the folder it had. One that was a birthday, or sat in the
            // birthdays folder, leaves it and ends up with no folder.
            if (!input.birthday && stored->kind != "BIRTHDAY" && stored->folderId != birthdays)
                folder = stored->folderId;
            // Without a rule there are no occurrences left for exceptions to replace. Birthdays
            // carry a rule from convert, so they never come through here.
            if (!row.rrule)
                TRY(db(drop_exceptions(conn, *input.existingId, now)));
            id = *input.existingId;
            // source_note_id is not in the list, so an edit keeps the link the row already has.
            TRY(db(conn.run(
                "UPDATE events SET title=?1,date=?2,time=?3,zone=?4,duration_minutes=?5,rrule=?6,"
                "kind=?7,person_key=?8,folder_id=?9,birth_year=?10,reminder_minutes=?11,"
                "additional_reminder_minutes_json=?12,revision=next_revision(revision),"
                "updated_at=?13,"
                "location=?14,notes=?15,color_tone=?16 WHERE id=?17",
                row.title, row.date, row.time, row.zone, row.duration, row.rrule, row.kind,
                row.personKey, folder, row.birthYear, row.reminders.reminderMinutes,
                row.reminders.additionalJson, now, row.location, row.notes, row.colorTone, id)));
        } else {
            // New events start at revision 1, while edits above step the stored revision.
            id = new_uuid_v7();
            TRY(db(conn.run(
                "INSERT INTO events(id,title,date,time,zone,duration_minutes,rrule,kind,person_key,"
                "folder_id,birth_year,reminder_minutes,additional_reminder_minutes_json,revision,"
                "updated_at,location,notes,color_tone) "
                "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,1,?14,?15,?16,?17)",
                id, row.title, row.date, row.time, row.zone, row.duration, row.rrule, row.kind,
                row.personKey, folder, row.birthYear, row.reminders.reminderMinutes,
                row.reminders.additionalJson, now, row.location, row.notes, row.colorTone)));
        }
        TRY(db(tx.commit()));
    }
    return read_back_event(database, id, "Saved event missing");
}

std::expected<void, Error> delete_event(store::Database& database, std::string_view id) {
    auto guard = database.lock();
    auto& conn = guard.conn();
    auto tx = TRY(db(store::Transaction::begin(conn)));
    const int64_t now = now_unix_millis();
    // Replacement events deleted on their own keep their own stamp, so that restoring the series
    // does not revive them; those deleted together with the series move with it.
    TRY(db(conn.run(
        "UPDATE events SET deleted_at=?1, revision=next_revision(revision), updated_at=?1 WHERE id "
        "IN (SELECT "
        "replacement_event_id FROM event_exceptions WHERE event_id=?2 AND replacement_event_id IS "
        "NOT NULL) AND (deleted_at IS NULL OR deleted_at IS (SELECT deleted_at FROM events WHERE "
        "id=?2))",
        now, id)));
    // An unknown id matches no row and still succeeds. The exception rows are kept for
    // restore_event.
    TRY(db(
        conn.run("UPDATE events SET deleted_at=?1, revision=next_revision(revision), updated_at=?1 "
                 "WHERE id=?2",
                 now, id)));
    return db(tx.commit());
}

std::expected<std::optional<CalendarEvent>, Error> restore_event(store::Database& database,
                                                                 std::string_view id) {
    {
        auto guard = database.lock();
        auto& conn = guard.conn();
        auto tx = TRY(db(store::Transaction::begin(conn)));
        auto stmt = TRY(db(conn.prepare("SELECT deleted_at FROM events WHERE id=?1")));
        stmt.bind_all(id);
        // An unknown id and an event that is not deleted both end here, with nothing written.
        if (!TRY(db(stmt.step())) || stmt.is_null(0))
            return std::optional<CalendarEvent>{};
        // Kept before the updates below clear it, since it is what identifies the replacements to
        // revive.
        const int64_t deleted_at = stmt.int64(0);
        // The query was stepped to its row but not to its end, so it is dropped here instead of
        // staying open across the updates and the commit.
        stmt = store::Statement();
        const int64_t now = now_unix_millis();
        // With the series deleted at 900, a replacement stamped 900 comes back and one deleted by
        // itself at 500 stays deleted.
        TRY(db(conn.run(
            "UPDATE events SET deleted_at=NULL, revision=next_revision(revision), updated_at=?1 "
            "WHERE "
            "deleted_at=?2 AND id IN (SELECT replacement_event_id FROM event_exceptions WHERE "
            "event_id=?3 AND replacement_event_id IS NOT NULL)",
            now, deleted_at, id)));
        TRY(db(conn.run(
            "UPDATE events SET deleted_at=NULL, revision=next_revision(revision), updated_at=?1 "
            "WHERE id=?2",
            now, id)));
        TRY(db(tx.commit()));
    }
    // The lock has been released by now, so load_events can take it.
    auto events = TRY(db(load_events(database, false)));
    for (auto& e : events)
        if (e.id == id)
            return std::optional<CalendarEvent>{std::move(e)};
    return std::optional<CalendarEvent>{};
}

}  // namespace kesa::calendar
