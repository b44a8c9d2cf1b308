// Receipts: the undo record of one applied command generation, stored as JSON text in
// receipts.payload, in the current form (the only one written for new applications) and in the
// older legacy form that earlier versions left in libraries and that undo still reads and
// rewrites in place.
//
// Writers are compact with keys in declared order; readers match keys exactly, skip unknown
// ones and check types and integer widths. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/before_records.hpp"
#include "util/json.hpp"

namespace kesa::actions {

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
    std::string action;  // "create", "update" or "delete"
    std::string title;
    std::optional<Json> before;  // any value; null counts as absent
    int64_t afterRevision = 1;
    bool operator==(const LegacyReceiptChange&) const = default;
};

struct LegacyReceipt {
    std::string commandId;
    int32_t generation = 1;
    int64_t appliedAt = 0;
    std::vector<LegacyReceiptChange> changes;
    bool undone = false;
    bool operator==(const LegacyReceipt&) const = default;
};

// Appends the receipt as one compact object at the end of `out`.
void serialize_receipt(const Receipt& receipt, std::string& out);
std::string receipt_to_json(const Receipt& receipt);

// commandId, generation and changes required; eventIds, noteIds and undone default.
JsonResult<Receipt> receipt_from_value(const Json& value);
// The same on text: white space around the object only, no key twice.
JsonResult<Receipt> receipt_from_json(std::string_view text);

enum class LegacyReceiptField { CommandId, Generation, AppliedAt, Changes, Undone };
std::optional<LegacyReceiptField> legacy_receipt_field(std::string_view key);
// The items of a "changes" array.
JsonResult<std::vector<LegacyReceiptChange>> legacy_receipt_change_from_value(const Json& value);
// All five keys required.
JsonResult<LegacyReceipt> legacy_receipt_from_value(const Json& value);
JsonResult<LegacyReceipt> legacy_receipt_from_json(std::string_view text);
// "undone" is always written true: the writer exists for the undo that rewrites the payload.
// Objects inside "before" are written with their keys in ascending byte order.
std::string legacy_receipt_to_json(const LegacyReceipt& receipt);

// Some item is an object with the key "action" or with an object as "before".
bool has_legacy_change_items(const Json& changes);
// Whether a parsed payload is in the legacy form: an object with "appliedAt", or whose
// "changes" array has legacy change items.
bool is_legacy_receipt_value(const Json& value);

}  // namespace kesa::actions
