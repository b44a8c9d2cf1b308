#include "sync/sync_meta.hpp"

#include "util/error.hpp"

namespace kesa::sync {

store::DbResult<std::optional<std::string>> get_sync_meta(store::Database& db,
                                                          std::string_view key) {
    auto guard = db.lock();
    auto stmt = TRY(guard.conn().prepare("SELECT value FROM sync_meta WHERE key=?1"));
    stmt.bind(1, key);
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

}  // namespace kesa::sync
