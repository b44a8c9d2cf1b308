// Undo of an applied command generation: every change its receipt lists is reverted in one
// transaction, only when none of the rows has changed since, and the receipt is marked undone.
// Receipts of the legacy form are undone by their own rules and rewritten in that form.
//
// undo_command takes the Database lock for its whole transaction; it must not be called with
// the lock held. The caller wakes the reminder and sync loops after a true answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"

namespace kesa::actions {

// True when the changes were undone; false when nothing was (no receipt, an unreadable or
// already undone one, a row changed or gone since, an event with occurrence edits).
store::DbResult<bool> undo_command(store::Database& db, std::string_view command_id,
                                   int32_t generation);

// Inside `tx`, which it commits on success; any other way out leaves it to roll back.
store::DbResult<bool> undo_legacy_receipt(store::Connection& conn, store::Transaction& tx,
                                          std::string_view command_id, int32_t generation,
                                          std::string_view payload);

// A live event or a live note (of any kind) lies in the folder.
store::DbResult<bool> folder_has_items(store::Connection& conn, std::string_view folder_id);

// The compact JSON array of an event's additional reminders ("[]" when empty).
std::string reminder_minutes_to_json(const std::vector<int32_t>& minutes);

}  // namespace kesa::actions
