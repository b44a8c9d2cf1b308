// The data folder: portable mode, the choice between the portable, the per-user and the
// temporary fallback folder, and the one-time copy of an older roaming folder (migration.hpp).
//
// Runs once per start on the main thread before anything touches the folder. Never fails: every
// problem ends in a fallback or in a line on standard error.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>

namespace kesa::app {

// What the system reports, gathered once so that tests can give their own.
struct DataFolderEnv {
    std::optional<std::filesystem::path> executable;
    // $XDG_DATA_HOME (default ~/.local/share) and $XDG_CONFIG_HOME (default ~/.config): the
    // stand-ins for the local and the roaming application-data folders.
    std::optional<std::filesystem::path> local_app_data;
    std::optional<std::filesystem::path> roaming_app_data;
    std::filesystem::path temp_dir;
};

// The running process's view: /proc/self/exe, the XDG variables and HOME, the temp folder.
DataFolderEnv current_data_folder_env();

// True when anything named "portable.flag" lies beside the executable, or the executable's
// file name contains "portable" in any case.
bool is_portable_mode(const std::optional<std::filesystem::path>& executable);

// The folder the program keeps its files in (created when possible), after the one-time
// migration of an older roaming folder; the roaming folder itself while that fails. Migration
// lines go to err.
std::filesystem::path resolve_data_dir(bool portable, const DataFolderEnv& env, std::ostream& err);

// The fallback "kesa-desktop" in the temp folder, made 0700 and used only when it is a real
// folder owned by this user; otherwise a fresh private "kesa-desktop-XXXXXX" beside it.
std::filesystem::path fallback_data_dir(const std::filesystem::path& temp_dir);

}  // namespace kesa::app
