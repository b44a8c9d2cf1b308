/*
 * Converts receipts between structs and JSON, in the current form and the legacy one, and tells
 * the two apart. The text readers first parse under a repeat rule for the form's keys, then hand
 * the value to the reader that works on parsed JSON, so a caller that already holds a value can
 * enter at the second step. The legacy reader keeps "before" as raw JSON, while the current one
 * keeps it as text that is parsed only when a row is reverted.
 */
#include "actions/receipt.hpp"

#include <algorithm>

#include "actions/record_fields.hpp"

namespace kesa::actions {

using namespace detail;

namespace {

constexpr std::string_view kReceiptKeys[] = {"commandId", "generation", "changes",
                                             "eventIds",  "noteIds",    "undone"};
constexpr std::string_view kChangeKeys[] = {"table", "id", "before", "afterRevision"};
constexpr std::string_view kLegacyReceiptKeys[] = {"commandId", "generation", "appliedAt",
                                                   "changes", "undone"};
constexpr std::string_view kLegacyChangeKeys[] = {"table", "id",     "action",
                                                  "title", "before", "afterRevision"};

// "before" must be text, null or missing; an object there is an error, as that shape belongs to
// the legacy form. The text itself is not parsed, so a damaged before-record gets through here and
// shows up only at undo.
JsonResult<ReceiptChange> change_from_value(const Json& item) {
    TRY(object_of(item, "struct ReceiptChange"));
    ReceiptChange c;
    c.table = TRY(required_text(item, "table"));
    c.id = TRY(required_text(item, "id"));
    c.before = TRY(optional_text(item, "before"));
    c.afterRevision = TRY(required_int(item, "afterRevision", get_i64));
    return c;
}

// Objects at every depth with their keys in ascending byte order; everything else as read.
Json sorted_keys(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& item : value) out.push_back(sorted_keys(item));
        return out;
    }
    if (!value.is_object())
        return value;
    std::vector<const std::string*> keys;
    // The pointers refer to keys inside value, so value must stay unchanged until the loop below
    // is done.
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
    // std::string compares as unsigned bytes.
    std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
    Json out = Json::object();
    for (const std::string* key : keys) out[*key] = sorted_keys(value.at(*key));
    return out;
}

}  // namespace

void serialize_receipt(const Receipt& receipt, std::string& out) {
    Json changes = Json::array();
    for (const ReceiptChange& c : receipt.changes) {
        Json item = Json::object();
        item["table"] = c.table;
        item["id"] = c.id;
        // A created row gets an explicit null, which optional_text reads back as no before-record.
        item["before"] = opt_json(c.before);
        item["afterRevision"] = c.afterRevision;
        changes.push_back(std::move(item));
    }
    Json o = Json::object();
    o["commandId"] = receipt.commandId;
    o["generation"] = receipt.generation;
    o["changes"] = std::move(changes);
    o["eventIds"] = receipt.eventIds;
    o["noteIds"] = receipt.noteIds;
    o["undone"] = receipt.undone;
    out += to_json_text(o);
}

std::string receipt_to_json(const Receipt& receipt) {
    std::string out;
    out.reserve(128);
    serialize_receipt(receipt, out);
    return out;
}

JsonResult<Receipt> receipt_from_value(const Json& value) {
    TRY(object_of(value, "struct Receipt"));
    Receipt r;
    r.commandId = TRY(required_text(value, "commandId"));
    r.generation = TRY(required_int(value, "generation", get_i32));
    // The key must be there, but an empty array is accepted.
    const Json* changes = TRY(get_member(value, "changes"));
    if (!changes->is_array())
        return std::unexpected(invalid_type(*changes, "a sequence"));
    for (const Json& item : *changes) r.changes.push_back(TRY(change_from_value(item)));
    r.eventIds = TRY(text_list(value, "eventIds"));
    r.noteIds = TRY(text_list(value, "noteIds"));
    // A missing key leaves undone false; null does not count as missing and goes to get_bool.
    if (const Json* undone = find_member(value, "undone"))
        r.undone = TRY(get_bool(*undone));
    return r;
}

// The repeat rule covers the top level and the items directly under "changes": "id" twice in one
// item is refused, while "id" once in each of two items is fine.
JsonResult<Receipt> receipt_from_json(std::string_view text) {
    Json value = TRY(parse_object_text(text, {.own = kReceiptKeys, .changes = kChangeKeys}));
    return receipt_from_value(value);
}

// The match is exact, so "AppliedAt" gives none. The enum's order must equal that of
// kLegacyReceiptKeys, because legacy_receipt_from_value uses the value as an index into both its
// seen flags and that list.
std::optional<LegacyReceiptField> legacy_receipt_field(std::string_view key) {
    if (key == "commandId")
        return LegacyReceiptField::CommandId;
    if (key == "generation")
        return LegacyReceiptField::Generation;
    if (key == "appliedAt")
        return LegacyReceiptField::AppliedAt;
    if (key == "changes")
        return LegacyReceiptField::Changes;
    if (key == "undone")
        return LegacyReceiptField::Undone;
    return std::nullopt;
}

JsonResult<std::vector<LegacyReceiptChange>> legacy_receipt_change_from_value(const Json& value) {
    if (!value.is_array())
        return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<LegacyReceiptChange> out;
    for (const Json& item : value) {
        TRY(object_of(item, "struct LegacyReceiptChange"));
        LegacyReceiptChange c;
        c.table = TRY(required_text(item, "table"));
        c.id = TRY(required_text(item, "id"));
        c.action = TRY(required_text(item, "action"));
        c.title = TRY(required_text(item, "title"));
        // Kept whole whatever its type, so the members inside are judged later, one by one, by the
        // undo code. Null is dropped here, which leaves a single way to say that nothing was
        // saved.
        if (const Json* before = find_member(item, "before"); before && !before->is_null())
            c.before = *before;
        c.afterRevision = TRY(required_int(item, "afterRevision", get_i64));
        out.push_back(std::move(c));
    }
    return out;
}

// Goes through the members as they come and notes which fields turned up, so a bad value is
// reported before a missing key.
JsonResult<LegacyReceipt> legacy_receipt_from_value(const Json& value) {
    TRY(object_of(value, "struct LegacyReceipt"));
    LegacyReceipt r;
    bool seen[5] = {};
    for (auto it = value.begin(); it != value.end(); ++it) {
        auto field = legacy_receipt_field(it.key());
        if (!field)
            continue;
        seen[static_cast<int>(*field)] = true;
        const Json& v = it.value();
        switch (*field) {
            case LegacyReceiptField::CommandId:
                r.commandId = TRY(get_string(v));
                break;
            case LegacyReceiptField::Generation:
                r.generation = TRY(get_i32(v));
                break;
            case LegacyReceiptField::AppliedAt:
                r.appliedAt = TRY(get_i64(v));
                break;
            case LegacyReceiptField::Changes:
                r.changes = TRY(legacy_receipt_change_from_value(v));
                break;
            case LegacyReceiptField::Undone:
                r.undone = TRY(get_bool(v));
                break;
        }
    }
    // Reports the first gap in declared order: without "generation" and "undone", flags 1 and 4
    // are unset and the error names "generation".
    for (int i = 0; i < 5; ++i) {
        if (!seen[i])
            return std::unexpected(missing_field(kLegacyReceiptKeys[i]));
    }
    return r;
}

JsonResult<LegacyReceipt> legacy_receipt_from_json(std::string_view text) {
    Json value =
        TRY(parse_object_text(text, {.own = kLegacyReceiptKeys, .changes = kLegacyChangeKeys}));
    return legacy_receipt_from_value(value);
}

// Only what the structs hold is written, so unknown keys of the receipt and of its change items
// are lost in the rewrite. Unknown keys inside "before" survive, since that value was kept whole.
std::string legacy_receipt_to_json(const LegacyReceipt& receipt) {
    Json changes = Json::array();
    for (const LegacyReceiptChange& c : receipt.changes) {
        Json item = Json::object();
        item["table"] = c.table;
        item["id"] = c.id;
        item["action"] = c.action;
        item["title"] = c.title;
        item["before"] = c.before ? sorted_keys(*c.before) : Json(nullptr);
        item["afterRevision"] = c.afterRevision;
        changes.push_back(std::move(item));
    }
    Json o = Json::object();
    o["commandId"] = receipt.commandId;
    o["generation"] = receipt.generation;
    o["appliedAt"] = receipt.appliedAt;
    o["changes"] = std::move(changes);
    o["undone"] = true;
    return to_json_text(o);
}

// One matching item is enough, and an empty array has none. In the current form "before" is text
// or null, so an object there marks the older form even without "action".
bool has_legacy_change_items(const Json& changes) {
    if (!changes.is_array())
        return false;
    return std::any_of(changes.begin(), changes.end(), [](const Json& item) {
        if (!item.is_object())
            return false;
        if (item.contains("action"))
            return true;
        const Json* before = find_member(item, "before");
        return before && before->is_object();
    });
}

// "appliedAt" decides by its presence, whatever its value. A payload known only by its change
// items is also called legacy, though legacy_receipt_from_value then refuses it for lacking
// "appliedAt". An object with neither sign, such as one with empty "changes", is taken as current.
bool is_legacy_receipt_value(const Json& value) {
    if (!value.is_object())
        return false;
    if (value.contains("appliedAt"))
        return true;
    const Json* changes = find_member(value, "changes");
    return changes && has_legacy_change_items(*changes);
}

}  // namespace kesa::actions
