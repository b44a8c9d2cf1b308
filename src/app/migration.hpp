// The one-time copy of an older data folder (the roaming layout) into the current one. Copies
// only what is missing, never overwrites and never changes the source. Every file is written
// under a temporary name and renamed once whole; kesa.db, with what its WAL holds checkpointed
// into it, gets its name last, so a local kesa.db means the copy is complete and a killed or
// failed copy is done again at the next start.
#pragma once

#include <expected>
#include <filesystem>
#include <ostream>

#include "util/error.hpp"

namespace kesa::app {

// Copies the files/ tree, device-p256.key and kesa.db (each file only when it is a regular file
// in roaming and absent in local). Stops at the first failure with one "Kesa data migration:
// ..." line on err, removes what it copied and answers false: the roaming library is then the
// one to use.
bool migrate_roaming_data(const std::filesystem::path& roaming, const std::filesystem::path& local,
                          std::ostream& err);

// Copies a tree: folders recreated, links passed over, files copied only where nothing exists
// at the target. The first failure ends the copy and is returned (as the system words it).
std::expected<void, Error> copy_dir_recursive(const std::filesystem::path& source,
                                              const std::filesystem::path& target);

}  // namespace kesa::app
