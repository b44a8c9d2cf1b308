// The event step of a pulled batch: the event under the pulled-row rule, a few values
// normalised on the way in (with the synced hash recomputed then), and its exceptions.

#include "calendar/event_input.hpp"
#include "calendar/events.hpp"
#include "sync/apply_steps.hpp"
#include "sync/change_items.hpp"
#include "sync/payloads.hpp"
#include "util/error.hpp"

namespace kesa::sync {

namespace {

// Limits for the text written to the row. A pulled text changed by the cut no longer equals the
// payload, which leads to a recomputed hash below.
constexpr size_t kMaxLocationChars = 240;
constexpr size_t kMaxNotesChars = 4000;

// The written value equals the pulled one: NULL matches an absent or non-text key.
bool same_text(const std::optional<std::string>& written, const Json& payload,
               std::string_view key) {
    return written == pulled_text(payload, key);
}

// A 32-bit column keeps the pulled integer only when it fits; any other value reads as absent.
bool same_i32(const std::optional<int32_t>& written, const Json& payload, std::string_view key) {
    // An absent durationMinutes is written as 60 and still counts as equal, because the payload
    // has no such key. A null there is also written as 60 but counts as different, while a null
    // birthYear is written as NULL and counts as equal. A pulled 3000000000 does not fit and
    // counts as different.
    const auto pulled = pulled_int(payload, key);
    return pulled ? written == pulled : !written || !payload.contains(key);
}

store::DbResult<void> replace_exceptions(ApplyContext& ctx, const std::string& event_id,
                                         const Json& exceptions) {
    // Clearing first removes exceptions that the pulled list no longer has, and an empty list
    // removes them all. Entries without a text originalDate are passed over.
    TRY_VOID(ctx.conn.run("DELETE FROM event_exceptions WHERE event_id=?1", event_id));
    for (const Json& entry : exceptions) {
        const auto original_date = pulled_text(entry, "originalDate");
        if (!original_date)
            continue;
        TRY_VOID(ctx.conn.run(
            "INSERT INTO event_exceptions(event_id,original_date,replacement_event_id) "
            "VALUES(?1,?2,?3)",
            event_id, *original_date, pulled_text(entry, "replacementEventId")));
    }
    return {};
}

}  // namespace

store::DbResult<void> apply_event_item(ApplyContext& ctx, const Json& raw, ApplyReport& report) {
    const PulledItem item = read_pulled_item(raw, ctx.now);
    if (item.payload == nullptr)
        return {};
    // The verdict comes before any write to the event. Skip ends here, LocalWins only goes to
    // record_local_win, and the remaining case overwrites the row.
    auto rule = TRY(pulled_row_rule(ctx, kEntityEvent,
                                    "SELECT revision, updated_at FROM events WHERE id=?1", item,
                                    false));
    if (rule.verdict == Verdict::Skip)
        return {};
    if (rule.verdict == Verdict::LocalWins)
        return record_local_win(ctx, kEntityEvent, item, rule, std::nullopt);

    const Json& p = *item.payload;
    calendar::CalendarEvent e;
    e.id = item.entity_id;
    e.title = pulled_text(p, "title").value_or("");
    e.date = pulled_text(p, "date").value_or("");
    e.time = pulled_text(p, "time");
    e.zone = pulled_text(p, "zone");
    e.durationMinutes = pulled_i32(p, "durationMinutes").value_or(60);
    e.rrule = pulled_text(p, "rrule");
    e.kind = pulled_text(p, "kind").value_or("EVENT");
    e.personKey = pulled_text(p, "personKey");
    const auto named_folder = pulled_text(p, "folderId");
    // A folder that is not here yet leaves folderId unset instead of naming a missing row;
    // named_folder keeps the id for the parked link below.
    if (named_folder && row_exists(ctx.conn, kFolderExistsSql, *named_folder))
        e.folderId = named_folder;
    e.sourceNoteId = pulled_text(p, "sourceNoteId");
    e.birthYear = pulled_i32(p, "birthYear");
    e.reminderMinutes = pulled_i32(p, "reminderMinutes");
    // Kept as the pulled text and never parsed into e.additionalReminders, so the column and the
    // hash both use it exactly as it came.
    const std::string additional =
        pulled_text(p, "additionalReminderMinutesJson").value_or("[]");
    e.revision = rule.revision_to_write(item);
    e.updatedAt = item.updated_at;
    e.deletedAt = item.deleted_at;
    e.location = calendar::trimmed_cut(pulled_text(p, "location"), kMaxLocationChars);
    e.notes = calendar::trimmed_cut(pulled_text(p, "notes"), kMaxNotesChars);
    // A birthday is stored without a tone, so a tone pulled with one makes the row differ from the
    // payload.
    e.colorTone = e.kind == "BIRTHDAY" ? std::nullopt
                                       : calendar::normalize_color_tone(pulled_text(p, "colorTone"));

    TRY_VOID(unpark(ctx, kEntityEvent, item.entity_id));
    // On conflict every column but the id is replaced, also by NULL: a payload without a zone
    // clears the stored one.
    TRY_VOID(ctx.conn.run(
        "INSERT INTO events(id,title,date,time,zone,duration_minutes,rrule,kind,person_key,"
        "folder_id,source_note_id,birth_year,reminder_minutes,additional_reminder_minutes_json,"
        "revision,updated_at,deleted_at,location,notes,color_tone) VALUES(?1,?2,?3,?4,?5,?6,?7,"
        "?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20) ON CONFLICT(id) DO UPDATE SET "
        "title=excluded.title,date=excluded.date,time=excluded.time,zone=excluded.zone,"
        "duration_minutes=excluded.duration_minutes,rrule=excluded.rrule,kind=excluded.kind,"
        "person_key=excluded.person_key,folder_id=excluded.folder_id,"
        "source_note_id=excluded.source_note_id,birth_year=excluded.birth_year,"
        "reminder_minutes=excluded.reminder_minutes,"
        "additional_reminder_minutes_json=excluded.additional_reminder_minutes_json,"
        "revision=excluded.revision,updated_at=excluded.updated_at,"
        "deleted_at=excluded.deleted_at,location=excluded.location,notes=excluded.notes,"
        "color_tone=excluded.color_tone",
        e.id, e.title, e.date, e.time, e.zone, e.durationMinutes, e.rrule, e.kind, e.personKey,
        e.folderId, e.sourceNoteId, e.birthYear, e.reminderMinutes, additional, e.revision,
        e.updatedAt, e.deletedAt, e.location, e.notes, e.colorTone));

    // Covers the values that may be altered on the way in. The folder is compared separately
    // because it can still be corrected later, when the others cannot.
    const bool others_as_pulled =
        same_text(e.location, p, "location") && same_text(e.notes, p, "notes") &&
        same_text(e.colorTone, p, "colorTone") &&
        same_i32(e.durationMinutes, p, "durationMinutes") &&
        same_i32(e.birthYear, p, "birthYear") && same_i32(e.reminderMinutes, p, "reminderMinutes");
    const Json* exceptions = p.contains("exceptions") && p["exceptions"].is_array()
                                 ? &p["exceptions"]
                                 : nullptr;
    // The hash of what was written; the pulled exceptions are taken as they came.
    auto written_hash = [&](const std::optional<std::string>& folder) {
        // Works on a copy, so e keeps the folder that was written. The reminder text and the
        // exceptions are set after event_payload, replacing whatever it put under those keys.
        calendar::CalendarEvent hashed = e;
        hashed.folderId = folder;
        hashed.additionalReminders.clear();
        Json payload = event_payload(hashed);
        payload["additionalReminderMinutesJson"] = additional;
        payload["exceptions"] = exceptions ? *exceptions : Json::array();
        return payload_hash(payload, item.deleted_at);
    };
    // Also true when no folder was named, since both sides are then empty.
    const bool folder_as_pulled = e.folderId == named_folder;
    // The pulled hash is reused only if the row holds just what was pulled. A location shortened
    // by trimmed_cut, for example, gets a hash of the shortened text, so sync_state describes the
    // stored row.
    const std::string hash = folder_as_pulled && others_as_pulled ? item.payload_hash
                                                                 : written_hash(e.folderId);
    TRY_VOID(write_sync_state(ctx.conn, kEntityEvent, item.entity_id, item.revision, e.revision,
                              hash, ctx.now, std::nullopt));
    // named_folder is certainly set here, because an unset one would have compared equal. Two
    // hashes are in play: sync_state now holds that of the row without its folder, and the parked
    // link carries the one for the row with it.
    if (!folder_as_pulled) {
        // Linked when the folder arrives; the hash then is that of the linked row.
        TRY_VOID(park_folder_link(ctx, kEntityEvent, item.entity_id, *named_folder, e.revision,
                                  others_as_pulled ? item.payload_hash
                                                   : written_hash(named_folder)));
    }
    // Without an exceptions array the stored exceptions are left as they are.
    if (exceptions)
        TRY_VOID(replace_exceptions(ctx, item.entity_id, *exceptions));
    // Set for deletions too, as a deleted event is written as a row with deleted_at.
    report.events_changed = true;
    return {};
}

}  // namespace kesa::sync
