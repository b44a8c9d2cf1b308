/*
 * Turns the JSON of an event edit into a SaveEventInput and holds the rules that its fields must
 * pass before they are stored. Reading looks at presence and JSON types alone; the check functions
 * then judge the values, and they either return the form to store or a short error text. Some
 * fields are corrected instead of refused: a long duration is clamped, long text is cut and an
 * unknown color tone is dropped. Reminders travel as one list here and are split into two columns
 * at the end.
 */
#include "calendar/event_input.hpp"

#include <algorithm>

#include "calendar/rrule.hpp"
#include "calendar/text.hpp"
#include "calendar/time_zones.hpp"

namespace kesa::calendar {
namespace {

constexpr std::string_view kExpected = "struct SaveEventInput";

// The position in this table is the field number used by read_fields and also the place of the
// value in the array form, so reordering it changes both input formats.
constexpr std::string_view kKeys[] = {
    "existingId", "title",     "date",      "time",     "zone",  "durationMinutes", "rrule",
    "birthday",   "birthYear", "reminders", "location", "notes", "colorTone"};

JsonResult<std::optional<std::string>> opt_string(const Json* v) {
    // An absent key and an explicit null mean the same: no value.
    if (!v || v->is_null())
        return std::optional<std::string>{};
    return std::optional<std::string>{TRY(get_string(*v))};
}

JsonResult<std::optional<int32_t>> opt_i32(const Json* v) {
    if (!v || v->is_null())
        return std::optional<int32_t>{};
    return std::optional<int32_t>{TRY(get_i32(*v))};
}

JsonResult<std::vector<int32_t>> i32_list(const Json& v) {
    if (!v.is_array())
        return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<int32_t> out;
    for (const Json& item : v) out.push_back(TRY(get_i32(item)));
    return out;
}

// Reads the 13 fields from a lookup that gives the JSON value of field i (null pointer: absent).
template <class Lookup>
JsonResult<SaveEventInput> read_fields(Lookup&& field, bool is_array) {
    // Tests presence alone: a JSON null passes here and is left to the typed getter that follows.
    auto required = [&](int i) -> JsonResult<const Json*> {
        const Json* v = field(i);
        if (!v)
            return std::unexpected(missing_field(kKeys[i]));
        return v;
    };
    // Required keys are named in table order before any type is looked at.
    if (!is_array)
        for (int i : {1, 2, 5, 7, 9}) TRY(required(i));
    // The fields are read in table order, so of several wrong types the first one in the table is
    // reported.
    SaveEventInput in;
    in.existingId = TRY(opt_string(field(0)));
    in.title = TRY(get_string(*TRY(required(1))));
    in.date = TRY(get_string(*TRY(required(2))));
    in.time = TRY(opt_string(field(3)));
    in.zone = TRY(opt_string(field(4)));
    in.durationMinutes = TRY(get_i32(*TRY(required(5))));
    in.rrule = TRY(opt_string(field(6)));
    in.birthday = TRY(get_bool(*TRY(required(7))));
    in.birthYear = TRY(opt_i32(field(8)));
    in.reminders = TRY(i32_list(*TRY(required(9))));
    in.location = TRY(opt_string(field(10)));
    in.notes = TRY(opt_string(field(11)));
    in.colorTone = TRY(opt_string(field(12)));
    return in;
}

}  // namespace

JsonResult<SaveEventInput> save_event_input_from_value(const Json& value) {
    if (value.is_object()) {
        return read_fields([&](int i) { return find_member(value, kKeys[i]); }, false);
    }
    if (value.is_array()) {
        // Both size checks together leave exactly 13 elements, so the indexing below stays in
        // bounds and optional fields must be sent as null.
        if (value.size() < 13)
            return std::unexpected(
                invalid_length(value.size(), "struct SaveEventInput with 13 elements"));
        if (value.size() > 13)
            return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
        return read_fields([&](int i) { return &value[static_cast<size_t>(i)]; }, true);
    }
    return std::unexpected(invalid_type(value, kExpected));
}

bool reminder_offset_in_range(int32_t offset, bool timed) {
    // 10080 minutes are seven days; negative offsets are open to all-day events alone.
    return offset >= (timed ? 0 : -10080) && offset <= 10080;
}

std::expected<std::vector<int32_t>, Error> validate_reminder_offsets(
    const std::vector<int32_t>& offsets, bool timed) {
    std::vector<int32_t> out;
    for (int32_t offset : offsets) {
        if (!reminder_offset_in_range(offset, timed))
            return fail("Invalid reminder offset");
        // The first occurrence keeps its place, so 10, 30, 10 becomes 10, 30. The order matters
        // because split_reminders gives the first offset its own column.
        if (std::find(out.begin(), out.end(), offset) == out.end())
            out.push_back(offset);
        // The limit counts distinct offsets: twenty copies of one value still pass, the
        // seventeenth different one fails.
        if (out.size() > 16)
            return fail("Too many reminders");
    }
    return out;
}

std::optional<std::string> normalize_color_tone(const std::optional<std::string>& tone) {
    if (!tone)
        return std::nullopt;
    std::string lower = to_lower(trim_ws(*tone));
    // The result is the spelling from this list whatever case was sent, so " sKY " is stored as
    // "Sky".
    for (std::string_view name : {"Sky", "Slate", "Ochre", "Heather", "Evergreen"})
        if (lower == to_lower(name))
            return std::string(name);
    return std::nullopt;
}

std::vector<int32_t> event_reminder_offsets(const CalendarEvent& event) {
    std::vector<int32_t> out;
    // Joins again what split_reminders took apart, the single column first, and skips values
    // repeated in the list.
    if (event.reminderMinutes)
        out.push_back(*event.reminderMinutes);
    for (int32_t v : event.additionalReminders)
        if (std::find(out.begin(), out.end(), v) == out.end())
            out.push_back(v);
    return out;
}

FieldResult check_title(std::string_view title) {
    std::string_view trimmed = trim_ws(title);
    // Length is taken after trimming, so a title of spaces counts as empty and is refused.
    size_t n = char_count(trimmed);
    if (n < 1 || n > 240)
        return fail("Invalid title");
    return std::string(trimmed);
}

std::expected<Date, Error> check_date(std::string_view date, std::string_view message) {
    auto parsed = parse_date(date);
    if (!parsed)
        return fail(std::string(message));
    return *parsed;
}

std::expected<std::optional<std::string>, Error> check_time(
    const std::optional<std::string>& time) {
    if (!time || is_blank(*time))
        return std::optional<std::string>{};
    // The text is returned untrimmed, which works because parse_time accepts exactly five
    // characters: " 09:30" is an error.
    if (!parse_time(*time))
        return fail("Invalid time");
    return time;
}

FieldResult check_zone(const std::optional<std::string>& zone) {
    std::string name = zone ? std::string(trim_ws(*zone)) : std::string();
    // An absent zone and a blank one both become UTC before the lookup.
    if (name.empty())
        name = "UTC";
    if (!is_known_zone(name))
        return fail("Invalid timezone");
    return name;
}

std::expected<std::optional<std::string>, Error> check_rule(
    const std::optional<std::string>& rule) {
    if (!rule || is_blank(*rule))
        return std::optional<std::string>{};
    std::string trimmed(trim_ws(*rule));
    // validate_rrule answers with a message on failure and with nothing when the rule is good.
    if (auto message = validate_rrule(trimmed))
        return fail(*message);
    return std::optional<std::string>{std::move(trimmed)};
}

std::optional<std::string> trimmed_cut(const std::optional<std::string>& text, size_t max_chars) {
    if (!text)
        return std::nullopt;
    std::string_view trimmed = trim_ws(*text);
    if (trimmed.empty())
        return std::nullopt;
    // Trimming comes before the cut, so leading spaces do not use up max_chars.
    return first_chars(trimmed, max_chars);
}

int32_t clamp_duration(int32_t minutes) {
    // Out-of-range durations are pulled to the nearest bound: 0 becomes 1 and 20000 becomes 10080.
    return std::clamp<int32_t>(minutes, 1, 10080);
}

ReminderColumns split_reminders(const std::vector<int32_t>& offsets) {
    ReminderColumns out;
    if (offsets.empty()) {
        out.additionalJson = default_empty_json_array();
        return out;
    }
    // Offsets 10, 30, 60 are stored as 10 in the column and [30,60] as JSON.
    out.reminderMinutes = offsets.front();
    Json rest = Json::array();
    for (size_t i = 1; i < offsets.size(); ++i) rest.push_back(offsets[i]);
    out.additionalJson = to_json_text(rest);
    return out;
}

}  // namespace kesa::calendar
