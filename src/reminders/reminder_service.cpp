/*
 * Turns a fired reminder into the JSON the page receives; time is written as null rather than left
 * out, so the object has the same six keys every time.
 */
#include "reminders/reminder_service.hpp"

namespace kesa::reminders {

Json reminder_fired_to_json(const ReminderFired& fired) {
    Json out = Json::object();
    out["eventId"] = fired.eventId;
    out["title"] = fired.title;
    out["date"] = fired.date;
    out["time"] = fired.time ? Json(*fired.time) : Json(nullptr);
    out["kind"] = fired.kind;
    out["snoozed"] = fired.snoozed;
    return out;
}

std::string serialize_reminder_fired(const ReminderFired& fired) {
    return to_json_text(reminder_fired_to_json(fired));
}

}  // namespace kesa::reminders
