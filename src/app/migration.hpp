// The one-time copy of an older data folder (the roaming layout) into the current one. Copies
// only what is missing, never overwrites and never changes the source.
#pragma once

#include <expected>
#include <filesystem>
#include <ostream>

#include "util/error.hpp"

namespace kesa::app {

// Copies kesa.db, kesa.db-wal, kesa.db-shm and device-p256.key (each only when it is a regular
// file in roaming and absent in local), then the files/ tree. Stops at the first failure with
// one "Kesa data migration: ..." line on err.
void migrate_roaming_data(const std::filesystem::path& roaming, const std::filesystem::path& local,
                          std::ostream& err);

// Copies a tree: folders recreated, links passed over, files copied only where nothing exists
// at the target. The first failure ends the copy and is returned (as the system words it).
std::expected<void, Error> copy_dir_recursive(const std::filesystem::path& source,
                                              const std::filesystem::path& target);

}  // namespace kesa::app
