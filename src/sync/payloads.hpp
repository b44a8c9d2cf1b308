// The payloads of the five entity types as this device sends them. Texts read from rows that
// are not valid UTF-8 are sent with U+FFFD in their place, so the hash covers what goes out.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "calendar/events.hpp"
#include "store/attachments.hpp"
#include "store/folders.hpp"
#include "store/notes.hpp"
#include "store/settings.hpp"
#include "util/json.hpp"

namespace kesa::sync {

// {id, name, systemKind}
Json folder_payload(const store::Folder& folder);

// The note's columns; document_json as stored (not parsed).
Json note_payload(const store::Note& note, const std::optional<std::string>& document_json);

// The event with its exceptions in the order given; location, notes and colorTone only when
// set and not empty.
Json event_payload(const calendar::CalendarEvent& event);

// audio_sha256 is the hash the collection chose, not necessarily the row's.
Json attachment_payload(const store::AudioAttachment& attachment,
                        const std::optional<std::string>& audio_sha256, std::string_view audio_mime,
                        uint64_t audio_size_bytes);

// {birthdayReminderMinutes, showNoteFolders, speechLanguage}
Json preferences_payload(const store::LocalSettings& settings);

}  // namespace kesa::sync
