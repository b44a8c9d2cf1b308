// Birthdays: the fixed birthdays folder, the person key of a birthday's title and its display
// title in the interface language. The text functions are pure and thread-safe;
// ensure_birthdays_folder runs on the caller's connection inside the caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

namespace kesa::calendar {

using kesa::birthdays_folder_id;

// One folder row changed for a command's undo record: table "folder", the id, the row before
// the change as compact JSON (none when the folder was created) and its revision after it.
struct FolderChange {
    std::string table;
    std::string id;
    std::optional<std::string> before;
    int64_t afterRevision = 0;
};

// Makes sure the birthdays folder exists and is live; appends the change it made, if any.
// The caller holds the lock and has begun the transaction.
store::DbResult<std::string> ensure_birthdays_folder(store::Connection& conn, int64_t now,
                                                     std::vector<FolderChange>& changes);

std::string birthday_person_key(std::string_view title);
// Russian for exactly "ru", English for every other code.
std::string birthday_display_title(std::string_view title, std::string_view language);
std::string strip_birthday_prefix(std::string_view text);
std::string strip_birthday_suffix(std::string_view text);
std::vector<std::string> genitive_name_words(std::string_view name);

}  // namespace kesa::calendar
