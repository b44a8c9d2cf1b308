// Kept saves: what the page had not stored when the program had to end before the library could
// be written (another program held it past the end's bound). They are kept in the data folder
// beside the library and stored at the next start through save_note's own merge, each against
// the version its edit grew from, so that a note changed meanwhile keeps both sides.
//
// The file, kesa-unsaved.json, is private (0600) and replaced whole through a temporary name:
//   {"version":1,"saves":[<the arguments of one save_note>, ...]}
// Not thread-safe: the shell writes it on its main thread while it ends, the start reads it
// before any command runs.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace kesa::app {

inline constexpr std::string_view kKeptSavesFileName = "kesa-unsaved.json";

// Writes the saves (an array of save_note argument objects) to the file, or removes the file when
// there are none.
std::expected<void, Error> keep_saves(const std::filesystem::path& data_dir, const Json& saves);

struct KeptSavesOutcome {
    size_t stored = 0;
    // The notes (their titles as stored) whose version from elsewhere went to a conflict copy.
    std::vector<std::string> copied;
    // Why the kept saves, or some of them, were not stored; the file then stays.
    std::optional<std::string> error;
    // The saves still in the file (not stored for a passing reason), in their order; empty when
    // the file could not be read.
    Json left = Json::array();
};

// Stores the kept saves in the file's order and removes the file once every one is stored. A
// file that cannot be read, or holds anything but saves of the library's notes within the limits
// of a note, stores nothing and is left as it is. A save the library refuses on the way (another
// program holds it) stays in the file with those after it.
KeptSavesOutcome store_kept_saves(store::Database& db, const std::filesystem::path& data_dir);

}  // namespace kesa::app
