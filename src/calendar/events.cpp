/*
 * Loads calendar events with their exceptions from the database and writes them as JSON. A load
 * holds the lock throughout: it gathers the exceptions by event id, reads the event rows in table
 * order, moves each event's exceptions into it and sorts the result by date and id. One row that
 * does not read fails the whole load. The JSON side has two writers for the same members, a direct
 * text writer for ordinary events and a tree writer that also takes over when some text is not
 * valid UTF-8.
 */
#include "calendar/events.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "util/string_map.hpp"
#include "util/unicode.hpp"

namespace kesa::calendar {
namespace {

using store::DbError;
using store::DbResult;

// The column order is shared by kColumnNames, kNeeds and the numbers in read_event_row; a new or
// moved column has to change in all four places.
constexpr std::string_view kEventColumns =
    "SELECT id,title,date,time,zone,duration_minutes,rrule,kind,person_key,folder_id,"
    "source_note_id,birth_year,reminder_minutes,additional_reminder_minutes_json,revision,"
    "updated_at,deleted_at,location,notes,color_tone FROM events";

const char* const kColumnNames[] = {"id",
                                    "title",
                                    "date",
                                    "time",
                                    "zone",
                                    "duration_minutes",
                                    "rrule",
                                    "kind",
                                    "person_key",
                                    "folder_id",
                                    "source_note_id",
                                    "birth_year",
                                    "reminder_minutes",
                                    "additional_reminder_minutes_json",
                                    "revision",
                                    "updated_at",
                                    "deleted_at",
                                    "location",
                                    "notes",
                                    "color_tone"};

// col indexes kColumnNames directly, so it has to be a column of the events query for the name to
// fit.
std::unexpected<DbError> column_error(int col, std::string_view wanted) {
    return std::unexpected(DbError{std::string("Invalid column type at index ") +
                                   std::to_string(col) + ", name \"" + kColumnNames[col] +
                                   "\": expected " + std::string(wanted)});
}

bool fits_i32(int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

DbResult<std::string> req_text(const store::Statement& row, int col) {
    // A NULL in a required column is an error, whereas the nullable text columns call opt_text
    // directly and accept it.
    auto text = row.opt_text(col);
    if (!text)
        return column_error(col, "text");
    return std::move(*text);
}

DbResult<int64_t> req_i64(const store::Statement& row, int col) {
    auto v = row.stored_integer(col);
    if (!v)
        return column_error(col, "integer");
    return *v;
}

DbResult<int32_t> req_i32(const store::Statement& row, int col) {
    int64_t v = TRY(req_i64(row, col));
    // The value is checked before it is narrowed; a stored 3000000000 is reported as out of range
    // instead of wrapping to a negative number.
    if (!fits_i32(v))
        return std::unexpected(DbError{"Integral value out of range at index " +
                                       std::to_string(col) + ": " + std::to_string(v)});
    return static_cast<int32_t>(v);
}

DbResult<std::optional<int32_t>> opt_i32(const store::Statement& row, int col) {
    // NULL is tested first, so that a value of the wrong type still reaches req_i32 and fails
    // instead of passing as absent.
    if (row.is_null(col))
        return std::optional<int32_t>{};
    return std::optional<int32_t>{TRY(req_i32(row, col))};
}

DbResult<std::optional<int64_t>> opt_i64(const store::Statement& row, int col) {
    if (row.is_null(col))
        return std::optional<int64_t>{};
    return std::optional<int64_t>{TRY(req_i64(row, col))};
}

// Whether each column of a row reads as read_event_row reads it, without reading it.
enum class Need { Text, AnyText, I32, OptI32, I64, OptI64 };
// Entry i must state what read_event_row demands of column i. The assertion below compares the
// lengths alone, so a wrong order or kind would go unnoticed by the compiler.
constexpr Need kNeeds[] = {Need::Text,    Need::Text,    Need::Text,    Need::AnyText,
                           Need::AnyText, Need::I32,     Need::AnyText, Need::Text,
                           Need::AnyText, Need::AnyText, Need::AnyText, Need::OptI32,
                           Need::OptI32,  Need::Text,    Need::I64,     Need::I64,
                           Need::OptI64,  Need::AnyText, Need::AnyText, Need::AnyText};
static_assert(std::size(kNeeds) == std::size(kColumnNames));

// load_events asks this before it passes over a row outside the window, so that an unreadable row
// still fails the load whatever dates were asked for.
bool row_reads(const store::Statement& row) {
    for (int col = 0; col < static_cast<int>(std::size(kNeeds)); ++col) {
        bool ok = true;
        switch (kNeeds[col]) {
            case Need::Text:
                ok = !row.is_null(col);
                break;
            case Need::AnyText:
                break;
            case Need::I32: {
                auto v = row.stored_integer(col);
                ok = v && fits_i32(*v);
                break;
            }
            case Need::OptI32: {
                auto v = row.stored_integer(col);
                // With an integer present it must fit 32 bits; without one the column has to be
                // NULL, since text or another type would fail in opt_i32.
                ok = v ? fits_i32(*v) : row.is_null(col);
                break;
            }
            case Need::I64:
                ok = row.is_integer(col);
                break;
            case Need::OptI64:
                ok = row.is_null(col) || row.is_integer(col);
                break;
        }
        if (!ok)
            return false;
    }
    return true;
}

using ExceptionsById = StringMap<std::vector<EventException>>;

Json opt_json(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}
template <class T>
Json opt_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// A damaged list gives no reminders, not an error: one element that is not a 32-bit integer
// empties the whole result, so [10,"x"] yields nothing, not 10.
std::vector<int32_t> parse_reminder_list(std::string_view text) {
    if (text == "[]")  // nearly every event: spared the parser
        return {};
    auto parsed = parse_json(text, ParseOptions{.reject_duplicate_keys = false});
    if (!parsed || !parsed->is_array())
        return {};
    std::vector<int32_t> out;
    out.reserve(parsed->size());
    for (const Json& item : *parsed) {
        auto v = get_i32(item);
        if (!v)
            return {};
        out.push_back(*v);
    }
    return out;
}

namespace {

// One row of the events query into `e`; takes the event's exceptions out of the map.
DbResult<void> read_event_row(const store::Statement& row, ExceptionsById& exceptions,
                              CalendarEvent& e) {
    // Fields are filled one by one, so after an error the event is half read and the caller must
    // discard it.
    e.id = TRY(req_text(row, 0));
    e.title = TRY(req_text(row, 1));
    e.date = TRY(req_text(row, 2));
    e.time = row.opt_text(3);
    e.zone = row.opt_text(4);
    e.durationMinutes = TRY(req_i32(row, 5));
    e.rrule = row.opt_text(6);
    e.kind = TRY(req_text(row, 7));
    e.personKey = row.opt_text(8);
    e.folderId = row.opt_text(9);
    e.sourceNoteId = row.opt_text(10);
    e.birthYear = TRY(opt_i32(row, 11));
    e.reminderMinutes = TRY(opt_i32(row, 12));
    // A NULL here is an error, but text that does not parse is merely an empty list.
    e.additionalReminders = parse_reminder_list(TRY(req_text(row, 13)));
    e.revision = TRY(req_i64(row, 14));
    e.updatedAt = TRY(req_i64(row, 15));
    e.deletedAt = TRY(opt_i64(row, 16));
    e.location = row.opt_text(17);
    e.notes = row.opt_text(18);
    e.colorTone = row.opt_text(19);
    // Moving the list out avoids a copy. The entry is erased, so what stays in the map belongs to
    // events not read so far.
    if (auto it = exceptions.find(e.id); it != exceptions.end()) {
        e.exceptions = std::move(it->second);
        exceptions.erase(it);
    }
    return {};
}

}  // namespace

DbResult<std::vector<CalendarEvent>> load_events(store::Database& db, bool include_deleted,
                                                 std::optional<DateWindow> window) {
    // Held until the function returns, so the exceptions, the counts and the rows all come from
    // one locked stretch.
    auto guard = db.lock();
    auto& conn = guard.conn();
    ExceptionsById exceptions;
    {
        // The order by date carries over: each event's list is filled in row order and so ends up
        // sorted by original_date.
        auto stmt = TRY(conn.prepare(
            "SELECT event_id,original_date,replacement_event_id FROM event_exceptions ORDER BY "
            "original_date"));
        while (TRY(stmt.step())) {
            EventException ex;
            ex.eventId = TRY(req_text(stmt, 0));
            ex.originalDate = TRY(req_text(stmt, 1));
            ex.replacementEventId = stmt.opt_text(2);
            // A separate copy serves as the map key, because ex and the id inside it are moved
            // into the list.
            auto key = ex.eventId;
            exceptions[key].push_back(std::move(ex));
        }
    }
    // One count first spares the vector's regrowth, which moves every event each time.
    int64_t total = 0, deleted = 0;
    {
        // COUNT(deleted_at) skips NULLs and so counts the deleted rows: with 100 rows and 30
        // deleted, 70 are live.
        auto count = TRY(conn.prepare("SELECT COUNT(*),COUNT(deleted_at) FROM events"));
        if (TRY(count.step())) {
            total = count.int64(0);
            deleted = count.int64(1);
        }
    }
    const int64_t live = total - deleted;
    const auto expected = static_cast<size_t>(std::max<int64_t>(include_deleted ? total : live, 0));
    // The rows in table order, put in the order of "ORDER BY date,id" here: SQLite's sorter
    // packed and unpacked all twenty columns of every row, which cost more than reading them.
    // The keys compare as that clause does: NULL before text before blob, then the bytes.
    struct Key {
        // The class ranks NULL 0, text 1 and blob 2. The views borrow their bytes, so a Key must
        // not outlive the strings it was made from or see them moved.
        int date_class;
        std::string_view date;
        int id_class;
        std::string_view id;
        bool operator<(const Key& other) const {
            return std::tie(date_class, date, id_class, id) <
                   std::tie(other.date_class, other.date, other.id_class, other.id);
        }
    };
    // Numbers never reach these text columns (their affinity turns them into text).
    auto column_class = [](const store::Statement& row, int col) {
        return row.is_text(col) ? 1 : row.is_null(col) ? 0 : 2;
    };
    std::string sql(kEventColumns);
    // The live rows through the index only where deleted ones (kept for sync) are the most: a
    // look-up in the table for every row costs about twice what reading past a deleted row does.
    if (!include_deleted)
        sql +=
            deleted > live ? " WHERE deleted_at IS NULL" : " NOT INDEXED WHERE deleted_at IS NULL";
    auto stmt = TRY(conn.prepare(sql));
    std::vector<CalendarEvent> events;
    events.reserve(expected);
    struct Place {
        // The classes are kept from the row because the loaded strings no longer show whether a
        // column was text or a blob. index is the event's slot in events, which stays right even
        // if the vector regrows.
        uint8_t date_class;
        uint8_t id_class;
        uint32_t index;
    };
    std::vector<Place> order;
    order.reserve(expected);
    // A row that does not read fails the whole load with its error; of several, the one that
    // the ordered statement would have met first.
    struct Failure {
        int date_class, id_class;
        std::string date, id;
        DbError error;
    };
    std::optional<Failure> failure;
    while (TRY(stmt.step())) {
        // The classes first: reading a column as text may convert its value.
        const int date_class = column_class(stmt, 2);
        const int id_class = column_class(stmt, 0);
        // Most of a calendar is events of one day: those outside the window are passed over
        // before their twenty columns are read.
        if (window && stmt.is_null(6) && date_class != 0) {
            // from is inside the window and until is not: for 2024-03-01 to 2024-04-01, an event
            // on 31 March is kept and one on 1 April passed over. Repeating events never get this
            // far, since a start outside the window says nothing about their later occurrences.
            auto date = parse_date(stmt.text_view(2));
            // A date that does not parse counts as outside. The row must still read without error
            // and have no exceptions; otherwise it is loaded in full like the rest.
            if ((!date || *date < window->from || *date >= window->until) && row_reads(stmt) &&
                !exceptions.contains(stmt.text_view(0)))
                continue;
        }
        // Read in place: moving each event into the list cost a copy of its twenty fields.
        CalendarEvent& event = events.emplace_back();
        auto read = read_event_row(stmt, exceptions, event);
        // Without a failure so far, order and events grow together, so entry i of order points to
        // slot i until the sort.
        if (read && !failure) {
            order.push_back({static_cast<uint8_t>(date_class), static_cast<uint8_t>(id_class),
                             static_cast<uint32_t>(events.size() - 1)});
            continue;
        }
        // Removes the half-read event, or a good one that is no longer needed because the load is
        // already bound to fail. Reading still goes on, since a later row may hold the error that
        // sorts first.
        events.pop_back();
        if (read)
            continue;
        // Owns copies of the date and id, as the statement moves on to further rows while this is
        // kept.
        Failure here{date_class, id_class, stmt.text(2), stmt.text(0), std::move(read.error())};
        // Keeps the failure with the smallest key. With bad rows dated 2024-05-01 and 2024-02-01,
        // the February one is reported, whichever the table holds first.
        if (!failure || Key{here.date_class, here.date, here.id_class, here.id} <
                            Key{failure->date_class, failure->date, failure->id_class, failure->id})
            failure = std::move(here);
    }
    if (failure)
        return std::unexpected(std::move(failure->error));
    // Built afresh for each comparison from the events in place. The sort moves the small Place
    // records alone, so the borrowed text stays put.
    auto key = [&](const Place& p) {
        return Key{p.date_class, events[p.index].date, p.id_class, events[p.index].id};
    };
    std::sort(order.begin(), order.end(),
              [&](const Place& a, const Place& b) { return key(a) < key(b); });
    // The order applied in place, a cycle at a time: a second list of events would be fresh
    // memory, paged in on every call.
    std::vector<bool> placed(events.size(), false);
    // After the sort, slot i must receive the event now at order[i].index. For A, B, C and indexes
    // 2, 0, 1: A is held, C goes to slot 0, B to slot 2, and the held A to slot 1, giving C, A, B.
    for (size_t start = 0; start < events.size(); ++start) {
        // Slots already filled by an earlier cycle must not be moved again, and an event already
        // in its place needs no move.
        if (placed[start] || order[start].index == start)
            continue;
        // The first assignment of the cycle overwrites this slot, so its event waits here until
        // the cycle comes back to it.
        CalendarEvent held = std::move(events[start]);
        size_t at = start;
        while (true) {
            placed[at] = true;
            size_t from = order[at].index;
            // The slot needs the event that started the cycle, which is no longer in events but in
            // held.
            if (from == start) {
                events[at] = std::move(held);
                break;
            }
            // Slot from has now given up its event, which makes it the next one to fill.
            events[at] = std::move(events[from]);
            at = from;
        }
    }
    return events;
}

Json event_exceptions_to_json(const std::vector<EventException>& exceptions) {
    Json out = Json::array();
    for (const auto& ex : exceptions) {
        Json item = Json::object();
        item["eventId"] = ex.eventId;
        item["originalDate"] = ex.originalDate;
        item["replacementEventId"] = opt_json(ex.replacementEventId);
        out.push_back(std::move(item));
    }
    return out;
}

// append_event_json writes these same members by hand, so a field added here has to be added there
// too, or an event's members would depend on whether its text is valid UTF-8. Absent values become
// null; no key is left out.
Json event_to_json(const CalendarEvent& e) {
    Json out = Json::object();
    out["id"] = e.id;
    out["title"] = e.title;
    out["date"] = e.date;
    out["time"] = opt_json(e.time);
    out["zone"] = opt_json(e.zone);
    out["durationMinutes"] = e.durationMinutes;
    out["rrule"] = opt_json(e.rrule);
    out["kind"] = e.kind;
    out["personKey"] = opt_json(e.personKey);
    out["folderId"] = opt_json(e.folderId);
    out["sourceNoteId"] = opt_json(e.sourceNoteId);
    out["birthYear"] = opt_json(e.birthYear);
    out["reminderMinutes"] = opt_json(e.reminderMinutes);
    out["additionalReminders"] = e.additionalReminders;
    out["revision"] = e.revision;
    out["updatedAt"] = e.updatedAt;
    out["deletedAt"] = opt_json(e.deletedAt);
    out["exceptions"] = event_exceptions_to_json(e.exceptions);
    out["location"] = opt_json(e.location);
    out["notes"] = opt_json(e.notes);
    out["colorTone"] = opt_json(e.colorTone);
    return out;
}

namespace {

// Covers all text fields, those of the exceptions included, because the direct writer escapes them
// without another check. A new text field belongs in this list as well.
bool texts_valid(const CalendarEvent& e) {
    auto ok = [](const std::optional<std::string>& t) { return !t || unicode::is_valid_utf8(*t); };
    for (const auto& ex : e.exceptions)
        if (!unicode::is_valid_utf8(ex.eventId) || !unicode::is_valid_utf8(ex.originalDate) ||
            !ok(ex.replacementEventId))
            return false;
    return unicode::is_valid_utf8(e.id) && unicode::is_valid_utf8(e.title) &&
           unicode::is_valid_utf8(e.date) && unicode::is_valid_utf8(e.kind) && ok(e.time) &&
           ok(e.zone) && ok(e.rrule) && ok(e.personKey) && ok(e.folderId) && ok(e.sourceNoteId) &&
           ok(e.location) && ok(e.notes) && ok(e.colorTone);
}

// Starts with a comma, so it suits any member but an object's first. The key is written as it is
// and must need no escaping.
void append_member(std::string& out, std::string_view key) {
    out += ",\"";
    out += key;
    out += "\":";
}

// Text the caller has found valid UTF-8, so written without checking it again.
void append_opt_text(std::string& out, const std::optional<std::string>& t) {
    if (t)
        append_json_escaped(out, *t);
    else
        out += "null";
}

template <class T>
void append_opt_int(std::string& out, const std::optional<T>& v) {
    if (v)
        append_json_int(out, *v);
    else
        out += "null";
}

}  // namespace

// Written straight as text: a range answer writes every event it shows, and a tree of values
// per event cost more than the expansion itself.
void append_event_json(std::string& out, const CalendarEvent& e) {
    // Stored text that is not valid UTF-8 keeps the tree writer's own replacement; all other text
    // is known valid from here on.
    if (!texts_valid(e)) {
        // Appends like the direct path does, so whatever out already holds is kept in both cases.
        out += to_json_text(event_to_json(e));
        return;
    }
    // id opens the object by hand, since append_member would put a comma before it.
    out += "{\"id\":";
    append_json_escaped(out, e.id);
    append_member(out, "title");
    append_json_escaped(out, e.title);
    append_member(out, "date");
    append_json_escaped(out, e.date);
    append_member(out, "time");
    append_opt_text(out, e.time);
    append_member(out, "zone");
    append_opt_text(out, e.zone);
    append_member(out, "durationMinutes");
    append_json_int(out, e.durationMinutes);
    append_member(out, "rrule");
    append_opt_text(out, e.rrule);
    append_member(out, "kind");
    append_json_escaped(out, e.kind);
    append_member(out, "personKey");
    append_opt_text(out, e.personKey);
    append_member(out, "folderId");
    append_opt_text(out, e.folderId);
    append_member(out, "sourceNoteId");
    append_opt_text(out, e.sourceNoteId);
    append_member(out, "birthYear");
    append_opt_int(out, e.birthYear);
    append_member(out, "reminderMinutes");
    append_opt_int(out, e.reminderMinutes);
    append_member(out, "additionalReminders");
    out += '[';
    // The comma goes before each element but the first, so an empty list comes out as [] and there
    // is none at the end.
    for (size_t i = 0; i < e.additionalReminders.size(); ++i) {
        if (i > 0)
            out += ',';
        append_json_int(out, e.additionalReminders[i]);
    }
    out += ']';
    append_member(out, "revision");
    append_json_int(out, e.revision);
    append_member(out, "updatedAt");
    append_json_int(out, e.updatedAt);
    append_member(out, "deletedAt");
    append_opt_int(out, e.deletedAt);
    append_member(out, "exceptions");
    out += '[';
    for (size_t i = 0; i < e.exceptions.size(); ++i) {
        const EventException& ex = e.exceptions[i];
        // The separator and the opening of the item are one literal, which also covers eventId as
        // the first member without a comma of its own.
        out += i > 0 ? ",{\"eventId\":" : "{\"eventId\":";
        append_json_escaped(out, ex.eventId);
        append_member(out, "originalDate");
        append_json_escaped(out, ex.originalDate);
        append_member(out, "replacementEventId");
        append_opt_text(out, ex.replacementEventId);
        out += '}';
    }
    out += ']';
    append_member(out, "location");
    append_opt_text(out, e.location);
    append_member(out, "notes");
    append_opt_text(out, e.notes);
    append_member(out, "colorTone");
    append_opt_text(out, e.colorTone);
    out += '}';
}

std::string serialize_event(const CalendarEvent& e) {
    std::string out;
    append_event_json(out, e);
    return out;
}

}  // namespace kesa::calendar
