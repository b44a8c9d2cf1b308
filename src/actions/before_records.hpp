// Before-records: the state of one note, event or folder row just before an applied command
// changed it, kept as compact JSON text inside a receipt change so that undo can put it back.
//
// Writers give every key in declared order and never fail; parsers take one object whose keys
// may come in any order but not twice, skip unknown keys and check JSON types and integer widths
// exactly. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace kesa::actions {

struct NoteBeforeRecord {
    std::string id;
    std::string title;
    std::string body;
    std::optional<std::string> folderId;
    std::optional<std::string> sourceNoteId;
    int64_t revision = 1;
    int64_t updatedAt = 0;
    std::optional<int64_t> deletedAt;
    std::optional<std::string> documentJson;  // the stored NoteDocument text, unparsed
    bool operator==(const NoteBeforeRecord&) const = default;
};

struct EventBeforeRecord {
    std::string id;
    std::string title;
    std::string date;
    std::optional<std::string> time;
    std::optional<std::string> zone;
    int32_t durationMinutes = 60;
    std::optional<std::string> rrule;
    std::string kind = "EVENT";
    std::optional<std::string> personKey;
    std::optional<std::string> folderId;
    std::optional<std::string> sourceNoteId;
    std::optional<int32_t> birthYear;
    std::optional<int32_t> reminderMinutes;
    int64_t revision = 1;
    int64_t updatedAt = 0;
    std::optional<int64_t> deletedAt;
    std::vector<int32_t> additionalReminderMinutes;
    std::optional<std::string> location;
    std::optional<std::string> notes;
    std::optional<std::string> colorTone;
    bool operator==(const EventBeforeRecord&) const = default;
};

struct FolderBeforeRecord {
    std::string id;
    std::string name;
    std::optional<std::string> systemKind;
    int64_t revision = 1;
    int64_t updatedAt = 0;
    std::optional<int64_t> deletedAt;
    bool operator==(const FolderBeforeRecord&) const = default;
};

std::string note_before_record_to_json(const NoteBeforeRecord& record);
std::string event_before_record_to_json(const EventBeforeRecord& record);
std::string folder_before_record_to_json(const FolderBeforeRecord& record);

JsonResult<NoteBeforeRecord> parse_note_before_record(std::string_view text);
JsonResult<EventBeforeRecord> parse_event_before_record(std::string_view text);
JsonResult<FolderBeforeRecord> parse_folder_before_record(std::string_view text);

}  // namespace kesa::actions
