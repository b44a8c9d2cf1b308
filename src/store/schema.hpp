// Opening the library database: kesa.db in the data folder with the full schema, its PRAGMAs
// and the migrations of older schemas to the current version.
//
// open_library_database is called once per process, before any other use of the library; the
// Database it returns is shared by every subsystem (see database.hpp for its lock).
#pragma once

#include <filesystem>
#include <memory>

#include "store/database.hpp"

namespace kesa::store {

inline constexpr int kSchemaVersion = 3;

// Creates the data folder and files/audio, or narrows them, to 0700 and the database with its
// -wal and -shm files to 0600, opens or creates data/kesa.db, runs the
// schema batch and the column migrations, and writes the schema version. A database of a newer
// version is refused with "Database schema version {v} is newer than supported version 3" and
// left untouched.
DbResult<std::shared_ptr<Database>> open_library_database(const std::filesystem::path& data_dir);

// Forgets what the library holds of its exchange with a server: every sync_state row and every
// agreed version of a note, which only mean something together. For a binding to another server
// or account and for a restore; runs inside the caller's transaction with the lock held.
DbResult<void> clear_sync_exchange(Connection& conn);

}  // namespace kesa::store
