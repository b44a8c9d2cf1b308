// The event actions of a proposal: create_event (events and birthdays, one birthday per
// person), update_event and delete_event.

#include "actions/action_json.hpp"
#include "actions/action_values.hpp"
#include "actions/apply_state.hpp"
#include "actions/birthdays_folder.hpp"
#include "calendar/birthdays.hpp"
#include "calendar/event_input.hpp"
#include "calendar/rrule.hpp"
#include "calendar/series_edits.hpp"
#include "calendar/time_zones.hpp"
#include "store/revision.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace kesa::actions::detail {

namespace {

// Both spans are 10080 minutes, which is seven days.
constexpr int64_t kMaxDuration = 10080;
constexpr int64_t kReminderSpan = 10080;
constexpr size_t kMaxTitle = 240;
constexpr size_t kMaxLocation = 240;
constexpr size_t kMaxNotes = 4000;

// A "time" member: a text that is not blank after trimming.
std::optional<std::string> action_time(const Json& action) {
    auto text = text_member(action, "time");
    if (!text)
        return std::nullopt;
    std::string t = trimmed(*text);
    // A blank time counts as absent, which update_event relies on to turn a timed event into an
    // all-day one.
    if (t.empty())
        return std::nullopt;
    return t;
}

bool is_canonical_date(const std::string& date, bool year_range) {
    auto d = calendar::parse_date(date);
    if (!d)
        return false;
    // With year_range set, a date that parses must also lie in the years 1 to 9999; both
    // create_event and update_event ask for this.
    int year = calendar::year_of(*d);
    return !year_range || (year >= 1 && year <= 9999);
}

Step check_time(const std::optional<std::string>& time) {
    // No time is valid and means an all-day event.
    if (time && !calendar::parse_time(*time))
        return reject("Invalid time");
    return {};
}

// "durationMinutes": an integer within 1..10080, or `fallback` when it is no integer.
std::expected<int32_t, Stop> duration_of(const Json& action, int32_t fallback) {
    auto v = int_member(action, "durationMinutes");
    if (!v)
        return fallback;
    // Compared at 64 bits before the cast, so a huge number is rejected instead of wrapping into
    // the accepted range.
    if (*v < 1 || *v > kMaxDuration)
        return reject("Invalid duration");
    return static_cast<int32_t>(*v);
}

// "reminderMinutes": from 0 (timed) or -10080 (all-day) to 10080, or `fallback`.
std::expected<std::optional<int32_t>, Stop> reminder_of(const Json& action, bool timed,
                                                        std::optional<int32_t> fallback) {
    auto v = int_member(action, "reminderMinutes");
    if (!v)
        return fallback;
    if (*v < (timed ? 0 : -kReminderSpan) || *v > kReminderSpan)
        return reject("Invalid reminder");
    return static_cast<int32_t>(*v);
}

std::expected<std::optional<int32_t>, Stop> checked_birth_year(std::optional<int64_t> year) {
    if (!year)
        return std::nullopt;
    // The year arrives at full width, from the action or from its date, and is narrowed after this
    // check.
    if (*year < 1 || *year > 9999)
        return reject("Invalid birth year");
    return static_cast<int32_t>(*year);
}

std::expected<std::optional<std::string>, Stop> checked_rule(
    const std::optional<std::string>& text) {
    auto rule = calendar::check_rule(text);
    if (!rule)
        return reject(std::move(rule.error().text));
    // The value may still be empty, which leaves the event without a repeat rule.
    return std::move(*rule);
}

std::expected<ActionDate, Stop> action_date(ApplyState& s, const Json& action, bool birthday) {
    auto date = parse_action_date(member(action, "date"), s.input.referenceDate, birthday);
    if (!date)
        return reject(date.error());
    return std::move(*date);
}

// The minutes come from the command's input and not from the action, so a value out of range is
// clamped where reminder_of would reject it.
int32_t birthday_reminder(int32_t minutes) {
    return static_cast<int32_t>(std::clamp<int64_t>(minutes, -kReminderSpan, kReminderSpan));
}

// Settles a birthday on the one stored for the same person, when there is one. True when the
// action is complete.
std::expected<bool, Stop> match_birthday(ApplyState& s, const Json& action,
                                         const std::string& title, const ActionDate& date,
                                         const std::optional<int32_t>& birth_year) {
    std::string person = trimmed(text_member(action, "person").value_or(""));
    std::string key = calendar::birthday_person_key(person.empty() ? title : person);
    // Without a usable key no stored birthday can be matched, so the caller goes on to create a
    // new one.
    if (key.empty())
        return false;
    // All birthdays that are not deleted are read and compared here in code, because the match
    // depends on birthday_person_key, which is applied to the stored texts as well.
    auto stmt = TRY(s.conn.prepare(
        "SELECT id,title,date,time,zone,duration_minutes,rrule,kind,person_key,folder_id,"
        "source_note_id,\n"
        "       birth_year,reminder_minutes,additional_reminder_minutes_json,revision,updated_at,"
        "deleted_at,\n"
        "       location,notes,color_tone\n"
        "       FROM events WHERE deleted_at IS NULL AND kind='BIRTHDAY'"));
    std::vector<EventBeforeRecord> matches;
    while (TRY(stmt.step())) {
        EventBeforeRecord row = TRY(read_action_event_row(stmt));
        bool by_key = row.personKey && calendar::birthday_person_key(*row.personKey) == key;
        // A row matches by its stored person key or by its title, so a birthday stored without a
        // person key can still be found.
        if (by_key || calendar::birthday_person_key(row.title) == key)
            matches.push_back(std::move(row));
    }
    if (matches.empty())
        return false;
    // With several candidates the action is refused rather than settled on whichever row came
    // first.
    if (matches.size() > 1)
        return reject("Which person did you mean?");
    const EventBeforeRecord& match = matches.front();
    // A year is compared when the action gives one. A stored birthday without a year then differs
    // too: 1980 against none is refused, not filled in.
    if (birth_year && match.birthYear != birth_year)
        return reject("Birth year change needs review");
    auto stored = calendar::parse_date(match.date);
    auto wanted = calendar::parse_date(date.date);
    if (stored && wanted &&
        (calendar::month_of(*stored) != calendar::month_of(*wanted) ||
         calendar::day_of(*stored) != calendar::day_of(*wanted)))
        return reject("Existing birthday has another date; review needed");
    // Nothing is written for a match, so the event is remembered and listed but gets no entry in
    // s.changes.
    s.remember(action, match.id);
    s.eventIds.push_back(match.id);
    return true;
}

// Takes the event as it was read before the update together with the new revision, so the change
// entry holds the earlier state. Call it after the UPDATE has succeeded.
void event_changed(ApplyState& s, const EventBeforeRecord& event, int64_t revision) {
    s.changes.push_back({"event", event.id, event_before_record_to_json(event), revision});
    s.eventIds.push_back(event.id);
}

}  // namespace

// Settles and checks the fields first and inserts last, so a rejection returns before the event's
// row exists. Birthdays and ordinary events part ways over time, rule, reminder and folder, and
// meet again at the INSERT.
Step create_event(ApplyState& s, const Json& action) {
    std::string kind = "EVENT";
    // A missing kind, or one that is not text, leaves the default EVENT; a text other than the two
    // known kinds is refused.
    if (auto k = text_member(action, "kind")) {
        if (*k != "EVENT" && *k != "BIRTHDAY")
            return reject("Invalid event kind");
        kind = *k;
    }
    bool birthday = kind == "BIRTHDAY";
    std::string title;
    // The name is consulted just when there is no title member. A title that is not text becomes
    // empty and is rejected below, even if a name is given.
    if (const Json* v = member(action, "title"))
        title = text_of(v).value_or("");
    else
        title = text_member(action, "name").value_or("");
    title = trimmed(title);
    // The length is counted in Unicode scalars, not bytes, so 240 accented letters pass although
    // they take more than 240 bytes.
    if (title.empty() || unicode::count_scalars(title) > kMaxTitle)
        return reject("Invalid event title");

    ActionDate date = TRY(action_date(s, action, birthday));
    if (!is_canonical_date(date.date, true))
        return reject("Invalid date");

    std::optional<std::string> time;
    std::optional<int32_t> birth_year;
    if (birthday) {
        // The action's own birthYear wins over the year of its date. Given 1980 there and 1981 in
        // the date, 1980 is stored.
        auto given = int_member(action, "birthYear");
        birth_year = TRY(checked_birth_year(given ? given : date.birthYear));
    } else {
        // The time inside the date object comes before the action's own time member.
        time = date.time ? date.time : action_time(action);
        TRY_VOID(check_time(time));
    }
    int32_t duration = TRY(duration_of(action, 60));

    std::optional<std::string> rule;
    std::optional<int32_t> reminder;
    if (birthday) {
        // A birthday repeats yearly and takes its reminder from the input; rrule and
        // reminderMinutes of the action are not read for it.
        rule = "FREQ=YEARLY";
        reminder = birthday_reminder(s.input.birthdayReminderMinutes);
    } else {
        rule = TRY(checked_rule(text_member(action, "rrule")));
        reminder = TRY(reminder_of(action, time.has_value(), std::nullopt));
    }
    auto location = calendar::trimmed_cut(text_member(action, "location"), kMaxLocation);
    auto notes = calendar::trimmed_cut(text_member(action, "notes"), kMaxNotes);

    std::optional<std::string> tone, person_key, folder;
    if (!birthday) {
        tone = calendar::normalize_color_tone(text_member(action, "colorTone").value_or(""));
        folder = resolve_folder_ref(s.conn, action, s.references);
        // An ordinary event may not be placed in the folder kept for birthdays.
        if (folder == s.birthdaysFolder)
            return reject("Invalid event folder");
    } else {
        // This comes before the folder steps: when the person's birthday is already stored, the
        // action is done, with no row inserted and its folder reference not looked at.
        if (TRY(match_birthday(s, action, title, date, birth_year)))
            return {};
        std::string person = trimmed(text_member(action, "person").value_or(""));
        std::string key = calendar::birthday_person_key(person.empty() ? title : person);
        if (!key.empty())
            person_key = key;
        auto named = resolve_folder_ref(s.conn, action, s.references);
        // Naming no folder is fine, as the birthdays folder is used anyway; naming a different one
        // is refused.
        if (named && *named != s.birthdaysFolder)
            return reject("Birthday requires the system folder");
        // Called after the birthday's own rejections. The timezone rejection further down cannot
        // follow it, because a birthday has no time.
        folder = TRY(ensure_birthdays_folder(s.conn, s.now, s.changes));
    }

    std::string id = new_uuid_v7();
    std::optional<std::string> zone;
    // An all-day event is stored without a zone. For a timed one the zone is checked first, before
    // it goes into the row.
    if (time) {
        if (!calendar::is_known_zone(s.input.zone))
            return reject("Invalid timezone");
        zone = s.input.zone;
    }
    // The row starts at revision 1, written in the SQL itself; the change entry below repeats that
    // number and has to stay in step with it.
    TRY_VOID(s.conn.run(
        "INSERT INTO events(id,title,date,time,zone,duration_minutes,rrule,kind,person_key,"
        "folder_id,source_note_id,birth_year,reminder_minutes,additional_reminder_minutes_json,"
        "revision,updated_at,location,notes,color_tone)\n"
        "         VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,'[]',1,?14,?15,?16,?17)",
        id, title, date.date, time, zone, duration, rule, kind, person_key, folder, s.sourceNote,
        birth_year, reminder, s.now, location, notes, tone));
    s.remember(action, id);
    // The empty middle value says that there was no earlier state, in contrast to the record that
    // event_changed stores.
    s.changes.push_back({"event", id, std::nullopt, 1});
    s.eventIds.push_back(id);
    return {};
}

// Starts from the stored event and replaces what the action names. The UPDATE writes its whole
// list of columns, so a field that the action leaves out must be carried over from the stored
// record or it would be lost.
Step update_event(ApplyState& s, const Json& action) {
    EventBeforeRecord event = TRY(event_target(s, action));
    // An event with edits to single occurrences is refused before anything else is read, since
    // changing the series alone could leave those edits out of step with it.
    if (TRY(calendar::event_has_occurrence_edits(s.conn, event.id)))
        return reject("Event requires coordinated occurrence editing");
    bool birthday = event.kind == "BIRTHDAY";

    std::string title = event.title;
    // A title that is missing or not text keeps the stored one, but a blank text is an error.
    if (auto t = text_member(action, "title")) {
        title = trimmed(*t);
        if (title.empty() || unicode::count_scalars(title) > kMaxTitle)
            return reject("Invalid title");
    }

    const Json* all_day_value = member(action, "allDay");
    // Just the JSON value true makes the event all-day; false, null or a text has the same effect
    // as leaving the member out.
    bool all_day = all_day_value && all_day_value->is_boolean() && all_day_value->get<bool>();
    std::string date = event.date;
    std::optional<std::string> time;
    std::optional<int64_t> date_birth_year;
    bool has_date = has_key(action, "date");
    if (has_date) {
        ActionDate parsed = TRY(action_date(s, action, birthday));
        date = parsed.date;
        date_birth_year = parsed.birthYear;
        if (!birthday && !all_day) {
            // With a new date the time is looked for in the date object, then in the action, then
            // in the stored event. Moving a 09:30 event by a bare date text thus keeps it at
            // 09:30.
            time = parsed.time;
            if (!time)
                time = action_time(action);
            if (!time)
                time = event.time;
        }
    } else if (text_member(action, "time")) {
        // Without a date, a blank time text gives no time here, and the event becomes an all-day
        // one.
        if (!birthday && !all_day)
            time = action_time(action);
    } else if (!all_day) {
        time = event.time;
    }
    // Updates keep dates within the years that creation accepts.
    if (!is_canonical_date(date, true))
        return reject("Invalid date");
    TRY_VOID(check_time(time));
    int32_t duration = TRY(duration_of(action, event.durationMinutes));

    std::optional<std::string> rule = event.rrule;
    // A birthday keeps its stored rule whatever the action says.
    if (!birthday) {
        if (auto text = text_member(action, "rrule"))
            rule = TRY(checked_rule(text));
    }
    std::optional<int32_t> birth_year;
    if (birthday) {
        auto given = int_member(action, "birthYear");
        if (!given)
            given = date_birth_year;
        // The order is the action's birthYear, then the year in its date, then the stored year,
        // which is taken over unchecked.
        birth_year = given ? TRY(checked_birth_year(given)) : event.birthYear;
    }
    auto reminder = TRY(reminder_of(action, time.has_value(), event.reminderMinutes));

    auto location = event.location;
    // Presence decides here: an absent member keeps the stored location, while one that is null or
    // no text passes on no text in its place. Notes below follow the same rule.
    if (const Json* v = member(action, "location"))
        location = calendar::trimmed_cut(text_of(v), kMaxLocation);
    auto notes = event.notes;
    if (const Json* v = member(action, "notes"))
        notes = calendar::trimmed_cut(text_of(v), kMaxNotes);
    std::optional<std::string> tone;
    if (!birthday) {
        tone = event.colorTone;
        if (const Json* v = member(action, "colorTone"))
            tone = calendar::normalize_color_tone(text_of(v).value_or(""));
    }
    std::optional<std::string> zone;
    if (time) {
        // A timed event stays in its own zone, even if the command comes from another. The
        // command's zone is used when the event has none, as when an all-day event gets a time;
        // without a time the zone is cleared.
        zone = event.zone;
        if (!zone) {
            // A zone that the database does not know would make the event unreadable.
            if (!calendar::is_known_zone(s.input.zone))
                return reject("Invalid timezone");
            zone = s.input.zone;
        }
    }
    // Counted on from the stored revision, and used both in the row and in the change entry so
    // that the two agree.
    int64_t revision = store::next_revision(event.revision);
    TRY_VOID(s.conn.run(
        "UPDATE events SET title=?1,date=?2,time=?3,zone=?4,duration_minutes=?5,rrule=?6,"
        "birth_year=?7,reminder_minutes=?8,revision=?9,updated_at=?10,location=?11,notes=?12,"
        "color_tone=?13 WHERE id=?14",
        title, date, time, zone, duration, rule, birth_year, reminder, revision, s.now, location,
        notes, tone, event.id));
    // The record still holds the values read before the UPDATE; the new ones were kept in separate
    // variables for this.
    event_changed(s, event, revision);
    return {};
}

// Marks the event as deleted and keeps its row. The query in match_birthday skips such rows, so a
// deleted birthday does not stop a new one for the same person.
Step delete_event(ApplyState& s, const Json& action) {
    EventBeforeRecord event = TRY(event_target(s, action));
    if (TRY(calendar::event_has_occurrence_edits(s.conn, event.id)))
        return reject("Event requires coordinated occurrence editing");
    int64_t revision = store::next_revision(event.revision);
    // One value serves as both deletion and update time, as ?1 is used twice.
    TRY_VOID(s.conn.run("UPDATE events SET deleted_at=?1,revision=?2,updated_at=?1 WHERE id=?3",
                        s.now, revision, event.id));
    // Recorded like an update, with the whole earlier record, which the row's deletion mark alone
    // would not preserve in the change list.
    event_changed(s, event, revision);
    return {};
}

}  // namespace kesa::actions::detail
