// Folders: user folders and the system folder of birthdays; the operations behind the commands
// list_folders, create_folder, rename_folder and delete_folder, and the Folder record.
//
// Names are trimmed of White_Space and must then hold 1 to 120 characters. Deletion sets
// deleted_at and detaches the folder's active notes; nothing removes a row. Each operation
// takes the Database lock itself; the row mappers run under a lock their caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/database.hpp"
#include "util/json.hpp"

namespace kesa::store {

inline constexpr size_t kMaxFolderNameChars = 120;

struct Folder {
    std::string id;
    std::string name;
    std::optional<std::string> system_kind;  // "BIRTHDAYS" for the birthdays folder
    int64_t revision = 1;
    int64_t updated_at = 0;
    std::optional<int64_t> deleted_at;

    bool operator==(const Folder&) const = default;
};

Json folder_to_json(const Folder& folder);

// The trimmed name when it is valid, else nullopt.
std::optional<std::string> normalize_folder_name(std::string_view name);

// A system folder has a system_kind or the birthdays folder's fixed id.
bool is_system_folder(const Folder& folder);

// Row of: id, name, system_kind, revision, updated_at, deleted_at.
Folder map_folder_row(const Statement& row);
// Columns 0 and 1 as texts.
std::pair<std::string, std::string> map_string_pair_row(const Statement& row);

// Live folders (birthdays folder first, then by name and id), or every folder by name and id.
DbResult<std::vector<Folder>> list_folders(Database& db, bool include_deleted);

// Fails with "Invalid folder name".
DbResult<Folder> create_folder(Database& db, std::string_view name);

// rename_folder. Fails with "Invalid folder name", "Folder not found", "System folder cannot be
// renamed". A deleted folder can be renamed and stays deleted.
DbResult<Folder> update_folder_name(Database& db, std::string_view id, std::string_view name);

// Fails with "Folder not found", "System folder cannot be deleted", "Folder is used by calendar
// events" (checked in this order).
DbResult<void> delete_folder(Database& db, std::string_view id);

}  // namespace kesa::store
