/*
 * Translates receipts and before-records between JSON and their structs. The readers are built
 * from small field helpers, and TRY passes the first error straight up, so a caller gets a
 * complete struct or an error. The writers put out every key, with null for an unset optional, and
 * the matching readers accept that null again. Receipts are read from parsed JSON in a current and
 * a legacy form, while before-records are read from text, because a current receipt carries each
 * one as a string.
 */
#include "backup/receipt_records.hpp"

#include "util/error.hpp"

namespace kesa::backup {

namespace {

// The pointer refers to the caller's value and is valid only as long as that value. The receipt
// readers ignore it and use the call just for its error, in which what names the expected type.
JsonResult<const Json*> object_of(const Json& value, std::string_view what) {
    if (!value.is_object())
        return std::unexpected(invalid_type(value, what));
    return &value;
}

// A missing key is an error here, as is a value that is not a string; an empty string passes.
JsonResult<std::string> required_text(const Json& o, std::string_view key) {
    const Json* m = TRY(get_member(o, key));
    return get_string(*m);
}

// The getter decides the integer width and with it the return type. The get(o) in decltype is
// never evaluated; it only names that type.
template <class Get>
auto required_int(const Json& o, std::string_view key, Get get) -> decltype(get(o)) {
    const Json* m = TRY(get_member(o, key));
    return get(*m);
}

// A missing key and an explicit null both give an empty optional. A value of another type is an
// error and is not treated as absent.
JsonResult<std::optional<std::string>> optional_text(const Json& o, std::string_view key) {
    const Json* m = find_member(o, key);
    if (!m || m->is_null())
        return std::optional<std::string>();
    return TRY(get_string(*m));
}

// Same rule as optional_text for numbers. T cannot be deduced from the arguments, so callers name
// it, as in optional_int<int64_t>(o, "deletedAt", get_i64).
template <class T, class Get>
JsonResult<std::optional<T>> optional_int(const Json& o, std::string_view key, Get get) {
    const Json* m = find_member(o, key);
    if (!m || m->is_null())
        return std::optional<T>();
    return TRY(get(*m));
}

// A missing key gives an empty list, but null is an error, unlike in optional_text. One item that
// is not a string fails the whole list.
JsonResult<std::vector<std::string>> text_list(const Json& o, std::string_view key) {
    std::vector<std::string> out;
    const Json* m = find_member(o, key);
    if (!m)
        return out;
    if (!m->is_array())
        return std::unexpected(invalid_type(*m, "a sequence"));
    for (const Json& item : *m) out.push_back(TRY(get_string(item)));
    return out;
}

// An unset value is written as null, so the key stays in the output. For strings this overload is
// preferred to the template below.
Json opt_json(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

template <class T>
Json opt_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Shared entry for the before-record parsers. Repeated keys are refused because otherwise one of
// the values would be dropped silently: {"id":"a","id":"b"} is an error. The top level must be an
// object, so the field helpers can look up keys in it.
JsonResult<Json> parse_record_text(std::string_view text) {
    Json value = TRY(parse_json(text, ParseOptions{.reject_duplicate_keys = true}));
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "a map"));
    return value;
}

}  // namespace

// Reads the current form. Keys it does not know are ignored; commandId, generation and changes are
// required, while eventIds, noteIds and undone may be absent.
JsonResult<Receipt> receipt_from_value(const Json& value) {
    TRY(object_of(value, "struct Receipt"));
    Receipt r;
    r.commandId = TRY(required_text(value, "commandId"));
    r.generation = TRY(required_int(value, "generation", get_i32));
    const Json* changes = TRY(get_member(value, "changes"));
    if (!changes->is_array())
        return std::unexpected(invalid_type(*changes, "a sequence"));
    for (const Json& item : *changes) {
        TRY(object_of(item, "struct ReceiptChange"));
        ReceiptChange c;
        c.table = TRY(required_text(item, "table"));
        c.id = TRY(required_text(item, "id"));
        // Here before is text or nothing. A legacy change with an object in this place fails, so
        // the form has to be settled before a reader is chosen.
        c.before = TRY(optional_text(item, "before"));
        c.afterRevision = TRY(required_int(item, "afterRevision", get_i64));
        r.changes.push_back(std::move(c));
    }
    r.eventIds = TRY(text_list(value, "eventIds"));
    r.noteIds = TRY(text_list(value, "noteIds"));
    // Without the key, undone keeps the value a new Receipt starts with.
    if (const Json* undone = find_member(value, "undone"))
        r.undone = TRY(get_bool(*undone));
    return r;
}

// Writes the keys that receipt_from_value reads, so its output can be read back. before goes in as
// a string and is not expanded: a before-record appears as escaped JSON inside the JSON.
std::string receipt_to_json(const Receipt& receipt) {
    Json changes = Json::array();
    for (const ReceiptChange& c : receipt.changes) {
        Json item = Json::object();
        item["table"] = c.table;
        item["id"] = c.id;
        item["before"] = opt_json(c.before);
        item["afterRevision"] = c.afterRevision;
        changes.push_back(std::move(item));
    }
    Json out = Json::object();
    out["commandId"] = receipt.commandId;
    out["generation"] = receipt.generation;
    out["changes"] = std::move(changes);
    out["eventIds"] = receipt.eventIds;
    out["noteIds"] = receipt.noteIds;
    out["undone"] = receipt.undone;
    return to_json_text(out);
}

// Looks for marks of the legacy form: appliedAt at the top, or in at least one change an action
// key or a before that is an object. {"changes":[]} has none and gives false. The answer only
// sorts values; true does not mean that legacy_receipt_from_value will accept the value, nor false
// that receipt_from_value will.
bool is_legacy_receipt_value(const Json& value) {
    if (!value.is_object() || value.empty())
        return false;
    if (value.contains("appliedAt"))
        return true;
    const Json* changes = find_member(value, "changes");
    if (!changes || !changes->is_array())
        return false;
    for (const Json& item : *changes) {
        // An item that is not an object says nothing about the form, so the search moves on and
        // leaves the error to the reader.
        if (!item.is_object())
            continue;
        if (item.contains("action"))
            return true;
        const Json* before = find_member(item, "before");
        if (before && before->is_object())
            return true;
    }
    return false;
}

// Stricter than the current reader at the top level: appliedAt and undone must both be present. A
// value recognised as legacy by an action key alone therefore still fails here if it has no
// appliedAt.
JsonResult<LegacyReceipt> legacy_receipt_from_value(const Json& value) {
    TRY(object_of(value, "struct LegacyReceipt"));
    LegacyReceipt r;
    r.commandId = TRY(required_text(value, "commandId"));
    r.generation = TRY(required_int(value, "generation", get_i32));
    r.appliedAt = TRY(required_int(value, "appliedAt", get_i64));
    const Json* changes = TRY(get_member(value, "changes"));
    if (!changes->is_array())
        return std::unexpected(invalid_type(*changes, "a sequence"));
    for (const Json& item : *changes) {
        TRY(object_of(item, "struct LegacyReceiptChange"));
        LegacyReceiptChange c;
        c.table = TRY(required_text(item, "table"));
        c.id = TRY(required_text(item, "id"));
        c.action = TRY(required_text(item, "action"));
        c.title = TRY(required_text(item, "title"));
        // The value is kept as JSON of whatever type it has, without a look at its fields. Null
        // counts as absent.
        if (const Json* before = find_member(item, "before"); before && !before->is_null())
            c.before = *before;
        c.afterRevision = TRY(required_int(item, "afterRevision", get_i64));
        r.changes.push_back(std::move(c));
    }
    const Json* undone = TRY(get_member(value, "undone"));
    r.undone = TRY(get_bool(*undone));
    return r;
}

// The counterpart of parse_note_before_record; a key renamed in one must be renamed in the other,
// and records already stored keep the old key.
std::string note_before_record_to_json(const NoteBeforeRecord& r) {
    Json o = Json::object();
    o["id"] = r.id;
    o["title"] = r.title;
    o["body"] = r.body;
    o["folderId"] = opt_json(r.folderId);
    o["sourceNoteId"] = opt_json(r.sourceNoteId);
    o["revision"] = r.revision;
    o["updatedAt"] = r.updatedAt;
    o["deletedAt"] = opt_json(r.deletedAt);
    o["documentJson"] = opt_json(r.documentJson);
    return to_json_text(o);
}

// Counterpart of parse_event_before_record, under the same rule for keys.
// additionalReminderMinutes is the one list and has no null form: without entries it is written as
// an empty array.
std::string event_before_record_to_json(const EventBeforeRecord& r) {
    Json o = Json::object();
    o["id"] = r.id;
    o["title"] = r.title;
    o["date"] = r.date;
    o["time"] = opt_json(r.time);
    o["zone"] = opt_json(r.zone);
    o["durationMinutes"] = r.durationMinutes;
    o["rrule"] = opt_json(r.rrule);
    o["kind"] = r.kind;
    o["personKey"] = opt_json(r.personKey);
    o["folderId"] = opt_json(r.folderId);
    o["sourceNoteId"] = opt_json(r.sourceNoteId);
    o["birthYear"] = opt_json(r.birthYear);
    o["reminderMinutes"] = opt_json(r.reminderMinutes);
    o["revision"] = r.revision;
    o["updatedAt"] = r.updatedAt;
    o["deletedAt"] = opt_json(r.deletedAt);
    o["additionalReminderMinutes"] = r.additionalReminderMinutes;
    o["location"] = opt_json(r.location);
    o["notes"] = opt_json(r.notes);
    o["colorTone"] = opt_json(r.colorTone);
    return to_json_text(o);
}

// Counterpart of parse_folder_before_record. Only systemKind and deletedAt can come out as null.
std::string folder_before_record_to_json(const FolderBeforeRecord& r) {
    Json o = Json::object();
    o["id"] = r.id;
    o["name"] = r.name;
    o["systemKind"] = opt_json(r.systemKind);
    o["revision"] = r.revision;
    o["updatedAt"] = r.updatedAt;
    o["deletedAt"] = opt_json(r.deletedAt);
    return to_json_text(o);
}

// Fields are read in a fixed order, so a text with several faults reports the first one in this
// order. Optional fields accept both a missing key and null.
JsonResult<NoteBeforeRecord> parse_note_before_record(std::string_view text) {
    Json o = TRY(parse_record_text(text));
    NoteBeforeRecord r;
    r.id = TRY(required_text(o, "id"));
    r.title = TRY(required_text(o, "title"));
    r.body = TRY(required_text(o, "body"));
    r.folderId = TRY(optional_text(o, "folderId"));
    r.sourceNoteId = TRY(optional_text(o, "sourceNoteId"));
    r.revision = TRY(required_int(o, "revision", get_i64));
    r.updatedAt = TRY(required_int(o, "updatedAt", get_i64));
    r.deletedAt = TRY(optional_int<int64_t>(o, "deletedAt", get_i64));
    r.documentJson = TRY(optional_text(o, "documentJson"));
    return r;
}

// Durations, birth year and reminders are read as 32-bit numbers, revision and times of change as
// 64-bit ones; the getter has to match the width of the field.
JsonResult<EventBeforeRecord> parse_event_before_record(std::string_view text) {
    Json o = TRY(parse_record_text(text));
    EventBeforeRecord r;
    r.id = TRY(required_text(o, "id"));
    r.title = TRY(required_text(o, "title"));
    r.date = TRY(required_text(o, "date"));
    r.time = TRY(optional_text(o, "time"));
    r.zone = TRY(optional_text(o, "zone"));
    r.durationMinutes = TRY(required_int(o, "durationMinutes", get_i32));
    r.rrule = TRY(optional_text(o, "rrule"));
    r.kind = TRY(required_text(o, "kind"));
    r.personKey = TRY(optional_text(o, "personKey"));
    r.folderId = TRY(optional_text(o, "folderId"));
    r.sourceNoteId = TRY(optional_text(o, "sourceNoteId"));
    r.birthYear = TRY(optional_int<int32_t>(o, "birthYear", get_i32));
    r.reminderMinutes = TRY(optional_int<int32_t>(o, "reminderMinutes", get_i32));
    r.revision = TRY(required_int(o, "revision", get_i64));
    r.updatedAt = TRY(required_int(o, "updatedAt", get_i64));
    r.deletedAt = TRY(optional_int<int64_t>(o, "deletedAt", get_i64));
    // Records without this key are accepted and give an empty list. A key that is present must
    // hold an array, so null is refused here although the optional fields around it allow it.
    if (const Json* list = find_member(o, "additionalReminderMinutes")) {
        if (!list->is_array())
            return std::unexpected(invalid_type(*list, "a sequence"));
        for (const Json& item : *list) r.additionalReminderMinutes.push_back(TRY(get_i32(item)));
    }
    r.location = TRY(optional_text(o, "location"));
    r.notes = TRY(optional_text(o, "notes"));
    r.colorTone = TRY(optional_text(o, "colorTone"));
    return r;
}

// Only checks shape and types. Whether the id or revision fits a receipt's change is for the
// caller to compare.
JsonResult<FolderBeforeRecord> parse_folder_before_record(std::string_view text) {
    Json o = TRY(parse_record_text(text));
    FolderBeforeRecord r;
    r.id = TRY(required_text(o, "id"));
    r.name = TRY(required_text(o, "name"));
    r.systemKind = TRY(optional_text(o, "systemKind"));
    r.revision = TRY(required_int(o, "revision", get_i64));
    r.updatedAt = TRY(required_int(o, "updatedAt", get_i64));
    r.deletedAt = TRY(optional_int<int64_t>(o, "deletedAt", get_i64));
    return r;
}

}  // namespace kesa::backup
