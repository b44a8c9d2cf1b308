// The restore of an encrypted backup into an empty library: the file is read and decrypted, the
// archive inside is checked against fixed limits, library.json is parsed, the audio entries are
// staged in ".restore-stage-<uuid>" inside the files folder, every snapshot row is written in
// one transaction, and only after it commits are the audio files moved into place (a start after
// a kill finishes that move: finish_interrupted_restores).
//
// Blocking. The library lock is taken twice: for the emptiness check and for the transaction.
// The caller gives the wakes (reminders, then sync) after a success.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backup/snapshot_restore.hpp"
#include "backup/zip_archive.hpp"
#include "store/database.hpp"

namespace kesa::backup {

inline constexpr uint64_t kMaxBackupEntries = 10000;
inline constexpr uint64_t kMaxMetadataBytes = 33554432;
inline constexpr uint64_t kMaxAudioEntryBytes = 33554432;
inline constexpr uint64_t kMaxTotalUncompressedBytes = 536870912;

struct StagedAudioFile {
    std::filesystem::path staged;  // staging folder / entry name
    std::filesystem::path final;   // files folder / entry name
};

// Whether the library has no folder, note or event row at all (deleted ones count).
store::DbResult<bool> library_is_empty(store::Database& db);

// Every entry other than library.json, which must each be a valid audio entry; total starts at
// the byte length of the library.json text.
std::expected<AudioEntries, std::string> read_backup_audio_entries(ZipReader& zip,
                                                                   uint64_t metadata_bytes);

// Writes each entry below the staging folder, in the map's order. On failure the staging folder
// is removed and the I/O text returned.
std::expected<std::vector<StagedAudioFile>, std::string> stage_restored_audio(
    const AudioEntries& audio_entries, const std::filesystem::path& staging_dir,
    const std::filesystem::path& files_dir);

// Copies the staged file over the final path; failures are ignored.
void copy_after_failed_rename(const std::filesystem::path& staged,
                              const std::filesystem::path& final);

// What a decrypted archive holds once it has passed every check: the snapshot, the audio entries
// and the memo transcripts of its commands.
struct BackupContents {
    BackupSnapshot snapshot;
    AudioEntries audio_entries;
    MemoTranscripts memo_transcripts;
};

// Reads and checks a decrypted archive: entry count, library.json (size, UTF-8, snapshot and its
// version) and the audio entries. Touches neither the library nor the disk.
std::expected<BackupContents, std::string> read_backup_archive(std::string_view archive);

// The number of folder, note and event records written, or the error text.
std::expected<uint64_t, std::string> restore_encrypted_backup(store::Database& db,
                                                              const std::filesystem::path& path,
                                                              std::string_view passphrase);

// At start-up, before any command: what killed restores left in the files folder. A restore
// whose rows committed may not have moved all its audio yet: every staged file that a row of
// the library names is moved into place as the restore would have done. Then every staging
// folder is removed (a restore killed before its commit left nothing the library needs).
// Errors are ignored, as those of the restore's own moves are.
void finish_interrupted_restores(store::Database& db);

}  // namespace kesa::backup
