/*
 * Turns a receipt payload into a Receipt that fits the given sets of ids, or gives none. An
 * old-shaped value is rebuilt change by change, a current one is read as it stands, and both must
 * then pass the same filter. Rebuilding reads the note, event or folder row through the connection
 * and lays the receipt's partial before values over it, so those rows must already be written when
 * this runs. A single change that cannot be rebuilt or does not fit drops the whole receipt.
 */
#include "backup/legacy_receipt_upgrade.hpp"

#include <algorithm>
#include <limits>

#include "backup/backup_helpers.hpp"
#include "backup/library_values.hpp"
#include "calendar/event_input.hpp"
#include "calendar/events.hpp"
#include "store/note_document.hpp"

namespace kesa::backup {

namespace {

// A duration from the before values is clamped into this range, not refused: 0 becomes 1 and 20000
// becomes 10080.
constexpr int64_t kMinDuration = 1;
constexpr int64_t kMaxDuration = 10080;

// A before value that is not an object counts as one without overrides, so the fields keep what
// the row holds.
const Json* override_of(const Json& before, std::string_view key) {
    return before.is_object() ? find_member(before, key) : nullptr;
}

std::optional<int64_t> json_integer(const Json& v) {
    auto i = get_i64(v);
    return i ? std::optional<int64_t>(*i) : std::nullopt;
}

// An absent value stays absent and is no error. The flag is cleared only by a value out of range
// and never set back to true, so one flag can gather several calls.
std::optional<int32_t> to_i32(std::optional<int64_t> v, bool& ok) {
    if (!v)
        return std::nullopt;
    if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
        ok = false;
        return std::nullopt;
    }
    return static_cast<int32_t>(*v);
}

// A text replaces; anything else keeps.
void text_or_keep(const Json& before, std::string_view key, std::string& field) {
    if (const Json* v = override_of(before, key); v && v->is_string())
        field = v->get<std::string>();
}

// A text replaces; any other value clears.
void text_or_clear(const Json& before, std::string_view key, std::optional<std::string>& field) {
    if (const Json* v = override_of(before, key))
        field = v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

// The revision before a change must lie below the one after it. With after_revision 5, no override
// gives 4, an override of 2 gives 2, and one of 9 is cut to 4. With after_revision 1 the result
// would be 0, so there is none. convert_legacy has already refused values below 1, which keeps the
// subtraction from overflowing.
std::optional<int64_t> before_revision(const Json& before, int64_t after_revision) {
    int64_t revision = after_revision - 1;
    if (const Json* v = override_of(before, "revision")) {
        if (auto i = json_integer(*v))
            revision = std::min(*i, after_revision - 1);
    }
    if (revision < 1)
        return std::nullopt;
    return revision;
}

// A missing document and one that does not parse both count as no match.
bool document_matches_body(const std::optional<std::string>& document, const std::string& body) {
    if (!document)
        return false;
    auto parsed = store::parse_note_document_json(*document);
    return parsed && store::join_block_texts(parsed->blocks) == body;
}

// Starts from the note's present row and replaces just what the before values name. The left join
// keeps a note that has no text row, with an empty body.
std::optional<std::string> note_before(store::Connection& conn, const std::string& id,
                                       const Json& before, int64_t after_revision) {
    auto stmt = conn.prepare(
        "SELECT n.id,n.title,COALESCE(t.body,''),n.folder_id,n.source_note_id,n.revision,"
        "n.updated_at,n.deleted_at,t.document_json FROM notes n LEFT JOIN note_text t ON "
        "t.note_id=n.id WHERE n.id=?1");
    if (!stmt)
        return std::nullopt;
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row || !*row)
        return std::nullopt;
    // Filled by position: the columns of the SELECT and the members of the record must keep the
    // same order.
    NoteBeforeRecord r{stmt->text(0),     stmt->text(1),      stmt->text(2),
                       stmt->opt_text(3), stmt->opt_text(4),  stmt->int64(5),
                       stmt->int64(6),    stmt->opt_int64(7), stmt->opt_text(8)};
    text_or_keep(before, "title", r.title);
    text_or_keep(before, "body", r.body);
    text_or_clear(before, "documentJson", r.documentJson);
    auto revision = before_revision(before, after_revision);
    if (!revision)
        return std::nullopt;
    r.revision = *revision;
    // Must follow both overrides. When the before values bring an older body but no document, the
    // row's document still describes the present body; it is dropped and the older body stands
    // alone.
    if (!document_matches_body(r.documentJson, r.body))
        r.documentJson.reset();
    return note_before_record_to_json(r);
}

// Follows the steps of note_before without the text parts: a failed query, a missing row or a
// revision that would fall below 1 gives none.
std::optional<std::string> folder_before(store::Connection& conn, const std::string& id,
                                         const Json& before, int64_t after_revision) {
    auto stmt = conn.prepare(
        "SELECT id,name,system_kind,revision,updated_at,deleted_at FROM folders WHERE id=?1");
    if (!stmt)
        return std::nullopt;
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row || !*row)
        return std::nullopt;
    FolderBeforeRecord r{stmt->text(0),  stmt->text(1),  stmt->opt_text(2),
                         stmt->int64(3), stmt->int64(4), stmt->opt_int64(5)};
    auto revision = before_revision(before, after_revision);
    if (!revision)
        return std::nullopt;
    r.revision = *revision;
    return folder_before_record_to_json(r);
}

std::optional<std::string> event_before(store::Connection& conn, const std::string& id,
                                        const Json& before, int64_t after_revision) {
    auto stmt = conn.prepare(
        "SELECT id,title,date,time,zone,duration_minutes,rrule,kind,person_key,folder_id,"
        "source_note_id,birth_year,reminder_minutes,additional_reminder_minutes_json,revision,"
        "updated_at,deleted_at,location,notes,color_tone FROM events WHERE id=?1");
    if (!stmt)
        return std::nullopt;
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row || !*row)
        return std::nullopt;
    // Shared by the three narrowing conversions below: duration, birth year and reminder.
    bool ok = true;
    EventBeforeRecord r;
    r.id = stmt->text(0);
    r.title = stmt->text(1);
    r.date = stmt->text(2);
    r.time = stmt->opt_text(3);
    r.zone = stmt->opt_text(4);
    // The 0 never reaches a result: it stands in when the stored duration is out of range, and
    // then ok is false and the function returns none.
    r.durationMinutes = to_i32(stmt->int64(5), ok).value_or(0);
    r.rrule = stmt->opt_text(6);
    r.kind = stmt->text(7);
    r.personKey = stmt->opt_text(8);
    r.folderId = stmt->opt_text(9);
    r.sourceNoteId = stmt->opt_text(10);
    r.birthYear = to_i32(stmt->opt_int64(11), ok);
    r.reminderMinutes = to_i32(stmt->opt_int64(12), ok);
    r.additionalReminderMinutes = calendar::parse_reminder_list(stmt->text(13));
    r.revision = stmt->int64(14);
    r.updatedAt = stmt->int64(15);
    r.deletedAt = stmt->opt_int64(16);
    r.location = stmt->opt_text(17);
    r.notes = stmt->opt_text(18);
    r.colorTone = calendar::normalize_color_tone(stmt->opt_text(19));
    // The row is judged before the overrides are applied, so an override cannot rescue a row whose
    // own number is out of range.
    if (!ok)
        return std::nullopt;

    text_or_keep(before, "title", r.title);
    text_or_keep(before, "date", r.date);
    text_or_clear(before, "time", r.time);
    text_or_clear(before, "zone", r.zone);
    text_or_clear(before, "rrule", r.rrule);
    text_or_clear(before, "location", r.location);
    text_or_clear(before, "notes", r.notes);
    // A value that is not an integer keeps the row's duration, unlike the reminder below, where it
    // clears.
    if (const Json* v = override_of(before, "durationMinutes")) {
        if (auto i = json_integer(*v))
            r.durationMinutes = static_cast<int32_t>(std::clamp(*i, kMinDuration, kMaxDuration));
    }
    if (const Json* v = override_of(before, "reminderMinutes")) {
        auto i = json_integer(*v);
        // A flag of its own, because an override out of range only clears the reminder and does
        // not drop the event. A value that is not an integer, such as null, clears it as well.
        bool fits = true;
        r.reminderMinutes = to_i32(i, fits);
        if (!fits)
            r.reminderMinutes.reset();
    }
    if (const Json* v = override_of(before, "colorTone")) {
        r.colorTone =
            v->is_string()
                ? calendar::normalize_color_tone(std::optional<std::string>(v->get<std::string>()))
                : std::nullopt;
    }
    auto revision = before_revision(before, after_revision);
    if (!revision)
        return std::nullopt;
    r.revision = *revision;
    // Time and zone are settled together once both overrides are in. If the before values clear
    // the time of an event at 09:00, the zone left from the row goes too; if they add a time to an
    // event without a zone, it becomes UTC.
    if (!r.time)
        r.zone.reset();
    else if (!r.zone)
        r.zone = "UTC";
    return event_before_record_to_json(r);
}

// Builds the receipt in the order of the old changes, taking command id and generation from the
// caller, not from the payload.
std::optional<Receipt> convert_legacy(store::Connection& conn, std::string_view command_id,
                                      int32_t generation, const Json& value) {
    auto legacy = legacy_receipt_from_value(value);
    if (!legacy)
        return std::nullopt;
    Receipt out;
    out.commandId = std::string(command_id);
    out.generation = generation;
    out.undone = legacy->undone;
    for (const LegacyReceiptChange& c : legacy->changes) {
        // Checked before any query, and before_revision relies on the lower bound.
        if (!is_canonical_uuid(c.id) || c.afterRevision < 1)
            return std::nullopt;
        if (c.table != "note" && c.table != "event" && c.table != "folder")
            return std::nullopt;
        ReceiptChange change{c.table, c.id, std::nullopt, c.afterRevision};
        // A create has no earlier state, so any before values it carries are ignored. Another
        // action without them keeps its change with an empty before.
        if (c.action != "create" && c.before) {
            std::optional<std::string> before;
            if (c.table == "note")
                before = note_before(conn, c.id, *c.before, c.afterRevision);
            else if (c.table == "event")
                before = event_before(conn, c.id, *c.before, c.afterRevision);
            else
                before = folder_before(conn, c.id, *c.before, c.afterRevision);
            if (!before)
                return std::nullopt;
            change.before = std::move(before);
        }
        // The id lists are gathered from the changes, one entry per change, so a note changed
        // twice is listed twice. Folders appear in the changes alone.
        if (c.table == "note")
            out.noteIds.push_back(c.id);
        else if (c.table == "event")
            out.eventIds.push_back(c.id);
        out.changes.push_back(std::move(change));
    }
    return out;
}

bool in_set_when_present(const std::optional<std::string>& id, const IdSet& set) {
    return !id || set.contains(*id);
}

// Checks that the before text parses, describes the same row and has a revision from 1 up to just
// below afterRevision: with 5, revisions 1 to 4 fit. The caller must make sure that c.before is
// present.
bool before_fits(const ReceiptChange& c, const IdSet& folder_ids, const IdSet& note_ids) {
    auto check = [&](const auto& record, bool references) {
        if (!record || record->id != c.id || record->revision < 1 ||
            record->revision >= c.afterRevision)
            return false;
        // Lets the one lambda compile for a record type without folderId. Where the member exists,
        // a folder or source note that is named must be among the given ids; an absent reference
        // fits.
        if constexpr (requires { record->folderId; }) {
            if (references && (!in_set_when_present(record->folderId, folder_ids) ||
                               !in_set_when_present(record->sourceNoteId, note_ids)))
                return false;
        }
        return true;
    };
    if (c.table == "note")
        return check(parse_note_before_record(*c.before), true);
    if (c.table == "event")
        return check(parse_event_before_record(*c.before), true);
    // Only folders get here, as passes_filter refuses other table names first.
    return check(parse_folder_before_record(*c.before), false);
}

bool passes_filter(const Receipt& r, std::string_view command_id, int64_t generation,
                   const IdSet& folder_ids, const IdSet& note_ids, const IdSet& event_ids) {
    // A converted receipt matches by construction; this test matters for a current one, whose id
    // and generation come from the payload itself.
    if (r.commandId != command_id || r.generation != generation)
        return false;
    for (const auto& id : r.eventIds) {
        if (!event_ids.contains(id))
            return false;
    }
    for (const auto& id : r.noteIds) {
        if (!note_ids.contains(id))
            return false;
    }
    for (const ReceiptChange& c : r.changes) {
        if (!is_canonical_uuid(c.id) || c.afterRevision < 1)
            return false;
        // Each change is looked up in the set of its own table, so a note's id under "event"
        // fails. An unknown table name gives no set and is refused.
        const IdSet* ids = c.table == "note"     ? &note_ids
                           : c.table == "event"  ? &event_ids
                           : c.table == "folder" ? &folder_ids
                                                 : nullptr;
        if (!ids || !ids->contains(c.id))
            return false;
        if (c.before && !before_fits(c, folder_ids, note_ids))
            return false;
    }
    return true;
}

}  // namespace

std::optional<Receipt> upgrade_legacy_receipt(store::Connection& conn, std::string_view command_id,
                                              int64_t generation, std::string_view payload,
                                              const IdSet& folder_ids, const IdSet& note_ids,
                                              const IdSet& event_ids) {
    auto value = parse_json(payload, ParseOptions{.reject_duplicate_keys = false});
    if (!value)
        return std::nullopt;
    std::optional<Receipt> receipt;
    if (is_legacy_receipt_value(*value)) {
        // The range is tested before the cast, which would otherwise turn a large generation into
        // a different one.
        if (generation < std::numeric_limits<int32_t>::min() ||
            generation > std::numeric_limits<int32_t>::max())
            return std::nullopt;
        receipt = convert_legacy(conn, command_id, static_cast<int32_t>(generation), *value);
    } else {
        auto current = receipt_from_value(*value);
        if (current)
            receipt = std::move(*current);
    }
    // An unreadable current receipt leaves the optional empty and ends here too, so the caller
    // gets the same none for each kind of failure.
    if (!receipt ||
        !passes_filter(*receipt, command_id, generation, folder_ids, note_ids, event_ids))
        return std::nullopt;
    return receipt;
}

}  // namespace kesa::backup
