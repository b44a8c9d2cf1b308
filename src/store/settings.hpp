// LocalSettings: the device's own settings, one JSON object in row 1 of local_settings.
//
// The record is read in an object form (keys by name, unknown keys skipped, absent keys default)
// or an array form (fields by position, missing tail defaults), with strict types; it is always
// written as the object form with all 18 keys in declared order. Settings are never cached:
// load_local_settings reads the row anew each time.
//
// load_local_settings and save_local_settings of a Database take its lock themselves; never call
// them while holding it. Everything else here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/database.hpp"
#include "util/json.hpp"

namespace kesa::store {

struct LocalSettings {
    std::string server_url;
    std::string device_id;
    std::string account_id;
    std::string account_email;
    bool setup_completed = false;
    bool processing_consent = true;
    bool sync_enabled = true;
    int32_t birthday_reminder_minutes = 540;
    std::string speech_language = "ru";
    bool show_note_folders = true;
    std::string theme = "system";
    std::string ui_language = "ru";
    bool close_to_tray = false;
    bool launch_on_startup = true;
    bool sounds_enabled = true;
    bool reminder_sounds_enabled = true;
    std::string selected_mic;
    std::string device_name;

    bool operator==(const LocalSettings&) const = default;
};

// The origin of the program's own server (a build setting): the default serverUrl.
const std::string& default_server_url();

// The default device name from a host name: the name as given, cut to 120 scalar values;
// "Linux PC" when there is none, it is not valid UTF-8, or it is only white space.
std::string device_name_from_host(const std::optional<std::string>& host_name);
// device_name_from_host of this computer's host name, asked anew at each call.
std::string default_device_name();

// The 18 defaults, the device name computed at each call.
LocalSettings default_local_settings();

// The object form with the 18 keys in declared order.
Json local_settings_to_json(const LocalSettings& settings);
// Its compact text: what is stored, answered and sent with kesa:settings-changed.
std::string serialize_local_settings(const LocalSettings& settings);

// Reads an already parsed value (object or array form). Errors use the JSON reader's wording,
// the record named "struct LocalSettings"; the dispatcher decodes the save_settings argument
// with it.
JsonResult<LocalSettings> decode_local_settings(const Json& value);
// Reads JSON text: one value in either form, only white space around it, no duplicate keys.
JsonResult<LocalSettings> parse_local_settings_json(std::string_view text);

// The stored settings; the defaults when there is no row or its text does not read as settings.
DbResult<LocalSettings> load_local_settings(Database& db);
// Inserts or replaces row 1.
DbResult<void> save_local_settings(Database& db, const LocalSettings& settings);
// The same two on the connection of a caller that holds the Database lock (inside its
// transaction).
DbResult<LocalSettings> load_local_settings(Connection& conn);
DbResult<void> save_local_settings(Connection& conn, const LocalSettings& settings);

}  // namespace kesa::store
