// The sync_meta table: text values under fixed keys (cursor, last_sync_at, account_binding,
// local_prefs_updated_at), and the account binding that ties sync_state to one server and
// account. Each function takes the Database lock itself; never call them while holding it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/database.hpp"

namespace kesa::sync {

inline constexpr std::string_view kMetaCursor = "cursor";
inline constexpr std::string_view kMetaLastSyncAt = "last_sync_at";
inline constexpr std::string_view kMetaAccountBinding = "account_binding";
inline constexpr std::string_view kMetaLocalPrefsUpdatedAt = "local_prefs_updated_at";

// The stored value, nullopt when no row has the key.
store::DbResult<std::optional<std::string>> get_sync_meta(store::Database& db,
                                                          std::string_view key);
// The same on the connection of a caller that holds the Database lock.
store::DbResult<std::optional<std::string>> get_sync_meta(store::Connection& conn,
                                                          std::string_view key);
// Inserts or replaces the value.
store::DbResult<void> set_sync_meta(store::Database& db, std::string_view key,
                                    std::string_view value);

// When "serverUrl|accountId" differs from the stored binding (or it cannot be read), deletes
// every sync_state row and every sync_meta row but local_prefs_updated_at, and stores the new
// binding with cursor "0", in one transaction. A failed reset is returned: the state left belongs
// to another account, so nothing may be pulled or pushed on it.
store::DbResult<void> check_account_binding(store::Database& db, std::string_view server_url,
                                            std::string_view account_id);

// True when the stored binding is that of serverUrl and accountId; false also when it cannot
// be read.
bool account_binding_matches(store::Database& db, std::string_view server_url,
                             std::string_view account_id);

}  // namespace kesa::sync
