// The restore of a parsed BackupSnapshot into the library: every record written in one
// transaction, key by key with fixed defaults for absent or ill-typed keys, the note audio of
// version-1 snapshots turned into memo rows, memo hashes taken from the archived bytes, commands
// without their note dropped, every restored note's search row rebuilt and all sync state
// forgotten. Any failing statement rolls the whole transaction back.
//
// restore_snapshot_locked takes the library lock; restore_snapshot_rows runs under it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "backup/backup_snapshot.hpp"
#include "store/database.hpp"

namespace kesa::backup {

// Archive entry name ("audio/<id>.<ext>") to its bytes.
using AudioEntries = std::map<std::string, std::string>;
// Attachment id to the transcript of its "MEMO" command.
using MemoTranscripts = std::unordered_map<std::string, std::string>;

// restored_count rises by one for every folder, note and event record written.
store::DbResult<void> restore_snapshot_rows(store::Connection& conn, const BackupSnapshot& snapshot,
                                            const AudioEntries& audio_entries,
                                            const MemoTranscripts& memo_transcripts,
                                            uint64_t& restored_count);

store::DbResult<void> restore_snapshot_locked(store::Database& db, const BackupSnapshot& snapshot,
                                              const AudioEntries& audio_entries,
                                              const MemoTranscripts& memo_transcripts,
                                              uint64_t& restored_count);

}  // namespace kesa::backup
