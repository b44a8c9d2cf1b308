// The snapshot collection: reads the whole library into a BackupSnapshot and the list of audio
// files the backup archive must hold. Numbers are clamped, records that point nowhere are
// dropped, older receipts are converted, archived memos with a transcript get a "MEMO" command
// record, and live memos without their audio file stop the backup.
//
// collect_backup_snapshot takes the library lock three times (folders, events, the rest) and
// never holds it while it builds event records. Blocking; run it off the interface thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/backup_snapshot.hpp"
#include "backup/legacy_receipt_upgrade.hpp"
#include "store/database.hpp"

namespace kesa::backup {

struct BackupAudioFile {
    // store::audio_file_path of the id, or its second_audio_file_path for a memo whose id and
    // extension an older note's own (other) audio file already named
    std::string archiveName;
    std::filesystem::path sourcePath;  // the stored path resolved against the files folder
};

struct CollectedSnapshot {
    BackupSnapshot snapshot;
    std::vector<BackupAudioFile> audio;  // no two with the same archive name
};

struct SnapshotRows {
    std::vector<Json> notes;
    std::vector<Json> texts;
    std::vector<Json> attachments;
    std::vector<Json> commands;
    std::vector<Json> receipts;
};

// The error is the database's text, or "Missing local audio for {n} voice attachment(s). Sync
// your library before creating a backup.".
std::expected<CollectedSnapshot, std::string> collect_backup_snapshot(store::Database& db);

// The rows read under the lock the caller holds; appends the audio files to audio.
store::DbResult<SnapshotRows> collect_snapshot_rows(store::Connection& conn,
                                                    const std::filesystem::path& files_dir,
                                                    const IdSet& folder_ids, const IdSet& event_ids,
                                                    std::vector<BackupAudioFile>& audio);

}  // namespace kesa::backup
