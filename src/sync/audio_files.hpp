// Audio files of voice memos on both sides of sync: the engine's cache of file hashes, and the
// download of audio that attachment rows name but that is missing on disk.
//
// cached_file_sha256 blocks while it reads a file (never under the cache lock);
// download_missing_audio runs on the task that holds the engine's run lock and takes the
// Database lock only for its query.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "store/settings.hpp"
#include "sync/sync_engine.hpp"

namespace kesa::sync {

// Past this many entries the cache is emptied before the next store.
inline constexpr size_t kFileHashCacheLimit = 2048;

// The file's SHA-256, reused while its size and modification time are unchanged; none when its
// metadata or content cannot be read.
std::optional<std::string> cached_file_sha256(SyncEngine& engine,
                                              const std::filesystem::path& path);

// Fetches by SHA-256 every live, finished attachment's audio whose file is missing (the hash
// of the row, else of its sync_state row), one 401 retry with a new token; reports the notes
// that gained audio once. Failures only leave a file for the next call.
void download_missing_audio(SyncEngine& engine, const store::LocalSettings& settings);

}  // namespace kesa::sync
