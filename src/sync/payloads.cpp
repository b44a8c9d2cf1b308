/*
 * Builds the JSON object that stands for one entity, used both as the body of a push and as the
 * input of the hash that decides whether to push. A key added, dropped or written differently
 * therefore changes that hash, and entities already synced count as changed again. Optional values
 * are mostly written as null, so the set of keys stays the same; three event texts are left out
 * instead. Revisions and times of change or deletion are not included: the collection passes them
 * beside the payload.
 */
#include "sync/payloads.hpp"

#include "store/json_fields.hpp"

namespace kesa::sync {

using store::json_opt_text;
using store::json_text;

namespace {

// An empty value becomes an explicit null, so the key is present either way; 0 stays 0 and is not
// taken for empty.
Json json_opt_i32(const std::optional<int32_t>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json folder_payload(const store::Folder& folder) {
    Json p = Json::object();
    p["id"] = json_text(folder.id);
    p["name"] = json_text(folder.name);
    p["systemKind"] = json_opt_text(folder.system_kind);
    return p;
}

Json note_payload(const store::Note& note, const std::optional<std::string>& document_json) {
    Json p = Json::object();
    p["id"] = json_text(note.id);
    p["title"] = json_text(note.title);
    p["folderId"] = json_opt_text(note.folder_id);
    p["sourceNoteId"] = json_opt_text(note.source_note_id);
    p["linkedDate"] = json_opt_text(note.linked_date);
    p["pinned"] = note.pinned;
    p["durationMs"] = note.duration_ms;
    p["kind"] = json_text(note.kind);
    p["body"] = json_text(note.body);
    p["originalTranscript"] = json_text(note.original_transcript);
    p["editedTranscript"] = json_opt_text(note.edited_transcript);
    p["waveform"] = json_text(note.waveform);
    // The document travels as a string inside the JSON, not as a nested object, so even a
    // difference in its spacing alters the payload. A note without one sends null.
    p["documentJson"] = json_opt_text(document_json);
    return p;
}

Json event_payload(const calendar::CalendarEvent& event) {
    Json p = Json::object();
    p["id"] = json_text(event.id);
    p["title"] = json_text(event.title);
    p["date"] = json_text(event.date);
    p["time"] = json_opt_text(event.time);
    p["zone"] = json_opt_text(event.zone);
    p["durationMinutes"] = event.durationMinutes;
    p["rrule"] = json_opt_text(event.rrule);
    p["kind"] = json_text(event.kind);
    p["personKey"] = json_opt_text(event.personKey);
    p["folderId"] = json_opt_text(event.folderId);
    p["sourceNoteId"] = json_opt_text(event.sourceNoteId);
    p["birthYear"] = json_opt_i32(event.birthYear);
    p["reminderMinutes"] = json_opt_i32(event.reminderMinutes);
    // These minutes are sent as the text of a JSON array, unlike the exceptions below, which are a
    // real array. An event with no further reminders sends the text of an empty array, not null.
    Json minutes = Json::array();
    for (int32_t m : event.additionalReminders) minutes.push_back(m);
    p["additionalReminderMinutesJson"] = to_json_text(minutes);
    Json exceptions = Json::array();
    // The order of the exceptions is part of the payload: the same ones loaded in another order
    // would look like a change, so the loading order must be stable.
    for (const auto& e : event.exceptions) {
        Json entry = Json::object();
        entry["originalDate"] = json_text(e.originalDate);
        entry["replacementEventId"] = json_opt_text(e.replacementEventId);
        exceptions.push_back(std::move(entry));
    }
    p["exceptions"] = std::move(exceptions);
    // Unset and empty are the same here: neither writes the key, so going from one to the other is
    // no change. Clearing a text that was set drops its key and does count. The next two fields
    // follow the same rule.
    if (event.location && !event.location->empty())
        p["location"] = json_text(*event.location);
    if (event.notes && !event.notes->empty())
        p["notes"] = json_text(*event.notes);
    if (event.colorTone && !event.colorTone->empty())
        p["colorTone"] = json_text(*event.colorTone);
    return p;
}

Json attachment_payload(const store::AudioAttachment& a,
                        const std::optional<std::string>& audio_sha256, std::string_view audio_mime,
                        uint64_t audio_size_bytes) {
    Json p = Json::object();
    p["id"] = json_text(a.id);
    p["noteId"] = json_text(a.note_id);
    p["afterBlockId"] = json_opt_text(a.after_block_id);
    p["durationMs"] = a.duration_ms;
    p["waveform"] = json_text(a.waveform);
    p["state"] = json_text(a.state);
    // The row's own audio_sha256 is not read here; hash, type and size all come from the caller,
    // so that the three describe the same file.
    p["audioSha256"] = json_opt_text(audio_sha256);
    p["audioMime"] = std::string(audio_mime);
    p["audioSizeBytes"] = audio_size_bytes;
    p["transcript"] = json_opt_text(a.transcript);
    return p;
}

// Only these settings take part in sync. A change of any other local setting leaves the payload
// and its hash as they were and pushes nothing.
Json preferences_payload(const store::LocalSettings& settings) {
    Json p = Json::object();
    p["birthdayReminderMinutes"] = settings.birthday_reminder_minutes;
    p["showNoteFolders"] = settings.show_note_folders;
    p["speechLanguage"] = json_text(settings.speech_language);
    return p;
}

}  // namespace kesa::sync
