// BackupSnapshot: the document library.json inside an encrypted backup — the whole library as
// eight arrays of records (folders, notes, texts, events, exceptions, commands, receipts,
// attachments) under a format version. Records are held as JSON values: the writer builds them
// with their keys in ascending byte order, and the restore reads them key by key.
//
// Pure values and functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace kesa::backup {

inline constexpr int32_t kBackupSnapshotVersion = 6;
inline constexpr int32_t kOldestBackupSnapshotVersion = 1;

struct BackupSnapshot {
    int32_t version = kBackupSnapshotVersion;
    std::vector<Json> folders;
    std::vector<Json> notes;
    std::vector<Json> texts;
    std::vector<Json> events;
    std::vector<Json> exceptions;
    std::vector<Json> commands;
    std::vector<Json> receipts;
    std::vector<Json> attachments;
};

// The compact document, top-level keys in declared order.
std::string backup_snapshot_to_json(const BackupSnapshot& snapshot);

// Parses the whole text: an object (version and the five arrays up to exceptions required,
// commands, receipts and attachments optional, other keys ignored, no key twice) or the same
// nine values as one array. The version is not range-checked here.
JsonResult<BackupSnapshot> parse_backup_snapshot(std::string_view text);

// A record object from key-value pairs, the keys put in ascending byte order.
Json sorted_record(std::vector<std::pair<std::string, Json>> members);

}  // namespace kesa::backup
