/*
 * Stores small text values by key in one table and empties that table when the server or account
 * changes. The Connection overload of get_sync_meta holds the one SELECT, and the Database
 * overload locks and passes it the guarded connection. check_account_binding compares the stored
 * binding first, so a matching account costs one read and changes nothing. The comparison and the
 * reset lock separately, and run_sync_now calls them with the engine's run lock held.
 */
#include "sync/sync_meta.hpp"

#include "store/schema.hpp"
#include "util/error.hpp"

namespace kesa::sync {

store::DbResult<std::optional<std::string>> get_sync_meta(store::Database& db,
                                                          std::string_view key) {
    auto guard = db.lock();
    return get_sync_meta(guard.conn(), key);
}

store::DbResult<std::optional<std::string>> get_sync_meta(store::Connection& conn,
                                                          std::string_view key) {
    auto stmt = TRY(conn.prepare("SELECT value FROM sync_meta WHERE key=?1"));
    stmt.bind(1, key);
    // A missing row is a success holding nullopt, so callers test twice: the result for a database
    // failure, the optional for an absent key.
    if (!TRY(stmt.step()))
        return std::optional<std::string>{};
    return std::optional<std::string>{stmt.text(0)};
}

store::DbResult<void> set_sync_meta(store::Database& db, std::string_view key,
                                    std::string_view value) {
    auto guard = db.lock();
    auto stmt = TRY(guard.conn().prepare(
        "INSERT INTO sync_meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
        "value=excluded.value"));
    stmt.bind_all(key, value);
    return stmt.run();
}

namespace {

std::string binding_text(std::string_view server_url, std::string_view account_id) {
    // The bar keeps the two parts apart: "s1" with "23" gives "s1|23" and "s12" with "3" gives
    // "s12|3", where plain joining would make both "s123".
    std::string binding(server_url);
    binding.push_back('|');
    binding.append(account_id);
    return binding;
}

store::DbResult<void> reset_sync_binding(store::Database& db, std::string_view binding) {
    auto guard = db.lock();
    auto& conn = guard.conn();
    // The steps take effect together at commit. A new binding stored beside the old cursor would
    // pass the next account_binding_matches, and the old position would then be used for the new
    // account.
    auto tx = TRY(store::Transaction::begin(conn));
    TRY_VOID(store::clear_sync_exchange(conn));
    // The mark of a local preferences change says what this device changed, not what the old
    // account holds: kept, so that preferences chosen before a sign-in still go out with it.
    TRY_VOID(conn.run("DELETE FROM sync_meta WHERE key<>?1", kMetaLocalPrefsUpdatedAt));
    // A plain INSERT is enough here, since the DELETE above has just removed both keys inside the
    // same transaction.
    TRY_VOID(conn.run("INSERT INTO sync_meta(key,value) VALUES(?1,?2)", kMetaAccountBinding,
                      binding));
    TRY_VOID(conn.run("INSERT INTO sync_meta(key,value) VALUES(?1,'0')", kMetaCursor));
    return tx.commit();
}

}  // namespace

bool account_binding_matches(store::Database& db, std::string_view server_url,
                             std::string_view account_id) {
    auto stored = get_sync_meta(db, kMetaAccountBinding);
    return stored && *stored && **stored == binding_text(server_url, account_id);
}

store::DbResult<void> check_account_binding(store::Database& db, std::string_view server_url,
                                            std::string_view account_id) {
    if (account_binding_matches(db, server_url, account_id))
        return {};
    return reset_sync_binding(db, binding_text(server_url, account_id));
}

}  // namespace kesa::sync
