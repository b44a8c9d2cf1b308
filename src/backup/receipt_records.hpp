// The undo receipts that backups carry, in their current and older forms, and the before-records
// inside them: the readers and writers the backup needs to convert and check stored receipts.
//
// Writers give compact JSON with every key in declared order; readers check JSON types and
// integer widths exactly. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace kesa::backup {

struct ReceiptChange {
    std::string table;  // "note", "event" or "folder"
    std::string id;
    std::optional<std::string> before;  // a before-record's JSON text; none for a created row
    int64_t afterRevision = 1;
    bool operator==(const ReceiptChange&) const = default;
};

struct Receipt {
    std::string commandId;
    int32_t generation = 1;
    std::vector<ReceiptChange> changes;
    std::vector<std::string> eventIds;
    std::vector<std::string> noteIds;
    bool undone = false;
    bool operator==(const Receipt&) const = default;
};

struct LegacyReceiptChange {
    std::string table;
    std::string id;
    std::string action;
    std::string title;
    std::optional<Json> before;  // any value; null counts as absent
    int64_t afterRevision = 1;
};

struct LegacyReceipt {
    std::string commandId;
    int32_t generation = 1;
    int64_t appliedAt = 0;
    std::vector<LegacyReceiptChange> changes;
    bool undone = false;
};

struct NoteBeforeRecord {
    std::string id;
    std::string title;
    std::string body;
    std::optional<std::string> folderId;
    std::optional<std::string> sourceNoteId;
    int64_t revision = 1;
    int64_t updatedAt = 0;
    std::optional<int64_t> deletedAt;
    std::optional<std::string> documentJson;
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

// Current form: commandId, generation and changes required; eventIds, noteIds, undone default.
JsonResult<Receipt> receipt_from_value(const Json& value);
std::string receipt_to_json(const Receipt& receipt);

// Whether a parsed payload is in the older form: an object with "appliedAt", or whose changes
// hold an object with "action" or with an object as "before".
bool is_legacy_receipt_value(const Json& value);
// Older form: all five keys required.
JsonResult<LegacyReceipt> legacy_receipt_from_value(const Json& value);

std::string note_before_record_to_json(const NoteBeforeRecord& record);
std::string event_before_record_to_json(const EventBeforeRecord& record);
std::string folder_before_record_to_json(const FolderBeforeRecord& record);

// One object; keys may not repeat; unknown keys are skipped.
JsonResult<NoteBeforeRecord> parse_note_before_record(std::string_view text);
JsonResult<EventBeforeRecord> parse_event_before_record(std::string_view text);
JsonResult<FolderBeforeRecord> parse_folder_before_record(std::string_view text);

}  // namespace kesa::backup
