// The encrypted backup export: the library as library.json plus its audio files in a ZIP built
// in memory, encrypted under the passphrase, and written over the target through a temporary
// file beside it ("<name>.kesa.tmp") and a rename, so the target is either untouched or
// completely replaced.
//
// Blocking; takes the library lock only inside the snapshot collection.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "backup/snapshot_collection.hpp"
#include "store/database.hpp"

namespace kesa::backup {

// The archive: library.json first, then each audio file in list order.
std::expected<std::string, std::string> build_backup_archive(const CollectedSnapshot& collected);

// The size in bytes of the written file, or the error text the command answers with.
std::expected<uint64_t, std::string> export_encrypted_backup(store::Database& db,
                                                             const std::filesystem::path& path,
                                                             std::string_view passphrase);

}  // namespace kesa::backup
