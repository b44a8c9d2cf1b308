/*
 * Moves the device's settings between the database row and a LocalSettings value. Loading fetches
 * the text of row 1, parses it strictly and turns both an absent row and a rejected text into the
 * defaults, while a database error still reaches the caller. Decoding begins with the defaults and
 * overwrites the fields it is given, finding each by an index shared by kKeys and the switch in
 * read_field. The Database overloads take the lock and run the same statements as the Connection
 * overloads, which rely on the caller's lock.
 */
#include "store/settings.hpp"

#include <unistd.h>

#include <array>
#include <bitset>
#include <climits>

#include "store/json_fields.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace kesa::store {

namespace {

constexpr size_t kFieldCount = 18;
constexpr size_t kMaxDeviceNameChars = 120;

// A key's position is both its case number in read_field and its place in the array form. "theme"
// stands at index 10 and case 10 writes s.theme, so a key inserted in the middle would shift every
// later element of an array record.
constexpr std::array<std::string_view, kFieldCount> kKeys = {
    "serverUrl",      "deviceId",          "accountId",     "accountEmail",
    "setupCompleted", "processingConsent", "syncEnabled",   "birthdayReminderMinutes",
    "speechLanguage", "showNoteFolders",   "theme",         "uiLanguage",
    "closeToTray",    "launchOnStartup",   "soundsEnabled", "reminderSoundsEnabled",
    "selectedMic",    "deviceName",
};

// Sets field `index` of `s` from `v`, checking its type.
JsonResult<void> read_field(LocalSettings& s, size_t index, const Json& v) {
    // TRY leaves only the lambda here; read_field passes the error on by returning the lambda's
    // result. A value of the wrong type leaves the field as it was.
    auto text = [&](std::string& field) -> JsonResult<void> {
        field = TRY(get_string(v));
        return {};
    };
    auto flag = [&](bool& field) -> JsonResult<void> {
        field = TRY(get_bool(v));
        return {};
    };
    switch (index) {
        case 0:
            return text(s.server_url);
        case 1:
            return text(s.device_id);
        case 2:
            return text(s.account_id);
        case 3:
            return text(s.account_email);
        case 4:
            return flag(s.setup_completed);
        case 5:
            return flag(s.processing_consent);
        case 6:
            return flag(s.sync_enabled);
        case 7:
            s.birthday_reminder_minutes = TRY(get_i32(v));
            return {};
        case 8:
            return text(s.speech_language);
        case 9:
            return flag(s.show_note_folders);
        case 10:
            return text(s.theme);
        case 11:
            return text(s.ui_language);
        case 12:
            return flag(s.close_to_tray);
        case 13:
            return flag(s.launch_on_startup);
        case 14:
            return flag(s.sounds_enabled);
        case 15:
            return flag(s.reminder_sounds_enabled);
        case 16:
            return text(s.selected_mic);
        // Stands for index 17, deviceName. Both callers keep the index below kFieldCount, and a
        // new field without a case of its own would end up in device_name.
        default:
            return text(s.device_name);
    }
}

}  // namespace

const std::string& default_server_url() {
    static const std::string url = KESA_DEFAULT_SERVER_URL;
    return url;
}

std::string device_name_from_host(const std::optional<std::string>& host_name) {
    // The trimmed text serves only this test: a name of three spaces gives the fallback, while
    // spaces around a real name are kept. The UTF-8 check comes before the functions that read the
    // text as Unicode.
    if (!host_name || !unicode::is_valid_utf8(*host_name) ||
        unicode::trim_white_space(*host_name).empty())
        return "Linux PC";
    return std::string(unicode::truncate_scalars(*host_name, kMaxDeviceNameChars));
}

std::string default_device_name() {
    std::array<char, 256> buf{};
    // The buffer starts zeroed and its last byte is never offered, so the text ends within it even
    // when a long name is cut without a terminator.
    if (::gethostname(buf.data(), buf.size() - 1) != 0)
        return device_name_from_host(std::nullopt);
    return device_name_from_host(std::string(buf.data()));
}

LocalSettings default_local_settings() {
    LocalSettings s;
    s.server_url = default_server_url();
    s.device_name = default_device_name();
    return s;
}

// The spellings must match kKeys: a key written differently here would be skipped as unknown on
// reading, and its field would return to the default.
Json local_settings_to_json(const LocalSettings& s) {
    Json j = Json::object();
    j["serverUrl"] = json_text(s.server_url);
    j["deviceId"] = json_text(s.device_id);
    j["accountId"] = json_text(s.account_id);
    j["accountEmail"] = json_text(s.account_email);
    j["setupCompleted"] = s.setup_completed;
    j["processingConsent"] = s.processing_consent;
    j["syncEnabled"] = s.sync_enabled;
    j["birthdayReminderMinutes"] = s.birthday_reminder_minutes;
    j["speechLanguage"] = json_text(s.speech_language);
    j["showNoteFolders"] = s.show_note_folders;
    j["theme"] = json_text(s.theme);
    j["uiLanguage"] = json_text(s.ui_language);
    j["closeToTray"] = s.close_to_tray;
    j["launchOnStartup"] = s.launch_on_startup;
    j["soundsEnabled"] = s.sounds_enabled;
    j["reminderSoundsEnabled"] = s.reminder_sounds_enabled;
    j["selectedMic"] = json_text(s.selected_mic);
    j["deviceName"] = json_text(s.device_name);
    return j;
}

std::string serialize_local_settings(const LocalSettings& settings) {
    return to_json_text(local_settings_to_json(settings));
}

JsonResult<LocalSettings> decode_local_settings(const Json& value) {
    // Whatever the input leaves out keeps its default: an array of two strings sets server_url and
    // device_id and leaves the other 16 fields alone.
    LocalSettings s = default_local_settings();
    if (value.is_object()) {
        std::bitset<kFieldCount> seen;
        for (const auto& [key, member] : value.items()) {
            size_t index = 0;
            while (index < kFieldCount && kKeys[index] != key) ++index;
            if (index == kFieldCount)
                continue;
            // A repeated known key fails the whole decode instead of letting the later value win.
            // Unknown keys have already been skipped and are not tracked.
            if (seen[index])
                return std::unexpected(duplicate_field(kKeys[index]));
            seen[index] = true;
            TRY_VOID(read_field(s, index, member));
        }
        return s;
    }
    if (value.is_array()) {
        // 18 elements fill the record and 19 are an error, which also keeps the index passed to
        // read_field in range.
        if (value.size() > kFieldCount)
            return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
        for (size_t i = 0; i < value.size(); ++i) TRY_VOID(read_field(s, i, value[i]));
        return s;
    }
    return std::unexpected(invalid_type(value, "struct LocalSettings"));
}

JsonResult<LocalSettings> parse_local_settings_json(std::string_view text) {
    auto value = TRY(parse_json(text, {.reject_duplicate_keys = true}));
    return decode_local_settings(value);
}

namespace {

DbResult<std::optional<std::string>> read_settings_text(Connection& conn) {
    auto stmt = TRY(conn.prepare("SELECT json FROM local_settings WHERE id=1"));
    // No row is a success with an empty optional, so callers can tell it from a failed query.
    if (!TRY(stmt.step()))
        return std::optional<std::string>{};
    return std::optional<std::string>{stmt.text(0)};
}

LocalSettings settings_from_text(const std::optional<std::string>& stored) {
    if (!stored)
        return default_local_settings();
    auto parsed = parse_local_settings_json(*stored);
    // One unreadable value hides the whole stored text until the next save.
    if (!parsed)
        return default_local_settings();
    return std::move(*parsed);
}

}  // namespace

DbResult<LocalSettings> load_local_settings(Database& db) {
    std::optional<std::string> stored;
    {
        // The lock covers only the query; parsing and the host name lookup happen after the guard
        // is gone.
        auto guard = db.lock();
        stored = TRY(read_settings_text(guard.conn()));
    }
    return settings_from_text(stored);
}

DbResult<LocalSettings> load_local_settings(Connection& conn) {
    return settings_from_text(TRY(read_settings_text(conn)));
}

DbResult<void> save_local_settings(Database& db, const LocalSettings& settings) {
    auto guard = db.lock();
    return save_local_settings(guard.conn(), settings);
}

DbResult<void> save_local_settings(Connection& conn, const LocalSettings& settings) {
    std::string text = serialize_local_settings(settings);
    // The id is fixed at 1, so the first save inserts the row and later ones replace its json.
    return conn.run(
        "INSERT INTO local_settings(id, json) VALUES(1, ?1) "
        "ON CONFLICT(id) DO UPDATE SET json=excluded.json",
        text);
}

}  // namespace kesa::store
