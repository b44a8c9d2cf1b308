// The birthdays system folder as proposal application needs it: created or revived on demand,
// with the change recorded for the command's receipt.
//
// Runs on the caller's connection inside the caller's transaction, with the lock held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "actions/receipt.hpp"
#include "store/database.hpp"

namespace kesa::actions {

// The folder's fixed id. A missing folder is inserted as "Дни рождения"; a deleted one is
// revived under the name it has. Appends the "folder" change it made, if any.
store::DbResult<std::string> ensure_birthdays_folder(store::Connection& conn, int64_t now,
                                                     std::vector<ReceiptChange>& changes);

}  // namespace kesa::actions
