/*
 * Turns note, event and folder before-records into JSON text and back, with one writer and one
 * parser per kind. A writer fills an object field by field and prints it; the matching parser
 * passes the text through parse_object_text with the record's key list, then reads the members one
 * at a time and stops at the first that fails. An empty optional goes out as null, and null or a
 * missing key comes back as empty, so a record survives the round trip. A new struct field
 * therefore needs its key list, writer and parser changed together.
 */
#include "actions/before_records.hpp"

#include "actions/record_fields.hpp"

namespace kesa::actions {

using namespace detail;

namespace {

// The key lists serve only the repeat check in parse_object_text and do not make a key required.
// With "title" listed, a text holding it twice is refused; a key read below but left out of the
// list could repeat unnoticed.
constexpr std::string_view kNoteKeys[] = {"id",        "title",        "body",
                                          "folderId",  "sourceNoteId", "revision",
                                          "updatedAt", "deletedAt",    "documentJson"};
constexpr std::string_view kEventKeys[] = {"id",
                                           "title",
                                           "date",
                                           "time",
                                           "zone",
                                           "durationMinutes",
                                           "rrule",
                                           "kind",
                                           "personKey",
                                           "folderId",
                                           "sourceNoteId",
                                           "birthYear",
                                           "reminderMinutes",
                                           "revision",
                                           "updatedAt",
                                           "deletedAt",
                                           "additionalReminderMinutes",
                                           "location",
                                           "notes",
                                           "colorTone"};
constexpr std::string_view kFolderKeys[] = {"id",       "name",      "systemKind",
                                            "revision", "updatedAt", "deletedAt"};

}  // namespace

// The order of the assignments is the order of the keys in the text, so moving a line changes the
// stored form. documentJson goes in as one JSON string rather than a nested object, which keeps
// the stored document text as it was.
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
    // Not wrapped by opt_json: an empty list must go out as an array, because the parser refuses
    // null for this key.
    o["additionalReminderMinutes"] = r.additionalReminderMinutes;
    o["location"] = opt_json(r.location);
    o["notes"] = opt_json(r.notes);
    o["colorTone"] = opt_json(r.colorTone);
    return to_json_text(o);
}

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

// The struct's defaults do not stand in for required keys: a text without "revision" fails instead
// of giving 1. documentJson is taken as text without a look inside, so a malformed document does
// not fail the parse.
JsonResult<NoteBeforeRecord> parse_note_before_record(std::string_view text) {
    Json o = TRY(parse_object_text(text, {.own = kNoteKeys}));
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

JsonResult<EventBeforeRecord> parse_event_before_record(std::string_view text) {
    Json o = TRY(parse_object_text(text, {.own = kEventKeys}));
    EventBeforeRecord r;
    r.id = TRY(required_text(o, "id"));
    r.title = TRY(required_text(o, "title"));
    r.date = TRY(required_text(o, "date"));
    r.time = TRY(optional_text(o, "time"));
    r.zone = TRY(optional_text(o, "zone"));
    // get_i32 sets the range here: 2147483648 is one too large and fails the parse, and a missing
    // key fails too instead of falling back to 60.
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
    // The one list differs from the optional members around it: a missing key leaves it empty, but
    // null is not an array and fails. One item that does not fit get_i32 fails the whole record.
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

// systemKind is not compared with known kinds; whatever text was saved is what undo writes back.
JsonResult<FolderBeforeRecord> parse_folder_before_record(std::string_view text) {
    Json o = TRY(parse_object_text(text, {.own = kFolderKeys}));
    FolderBeforeRecord r;
    r.id = TRY(required_text(o, "id"));
    r.name = TRY(required_text(o, "name"));
    r.systemKind = TRY(optional_text(o, "systemKind"));
    r.revision = TRY(required_int(o, "revision", get_i64));
    r.updatedAt = TRY(required_int(o, "updatedAt", get_i64));
    r.deletedAt = TRY(optional_int<int64_t>(o, "deletedAt", get_i64));
    return r;
}

}  // namespace kesa::actions
