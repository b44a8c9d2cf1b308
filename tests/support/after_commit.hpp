// Another writer that commits right after one of the library's own commits, before the code that
// committed goes on: for tests of what an operation answers once it has committed.
//
// SQLite calls a connection's WAL hook once a transaction of it has committed and the write lock
// is released, on the committing thread. AfterNextCommit runs `then` there, once, for the next
// commit of the Database's connection; `then` writes through a second connection of its own (the
// Database lock is held by the committing operation meanwhile). The connection's automatic
// checkpoints, which use the same hook, are back when the object goes.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <utility>

#include "store/database.hpp"

namespace kesa::test {

class AfterNextCommit {
  public:
    AfterNextCommit(store::Database& db, std::function<void()> then)
        : db_(db), then_(std::move(then)) {
        auto guard = db_.lock();
        sqlite3_wal_hook(guard->raw(), &AfterNextCommit::hook, this);
    }
    ~AfterNextCommit() {
        auto guard = db_.lock();
        sqlite3_wal_autocheckpoint(guard->raw(), kAutoCheckpointPages);
    }
    AfterNextCommit(const AfterNextCommit&) = delete;
    AfterNextCommit& operator=(const AfterNextCommit&) = delete;

    bool ran() const { return ran_; }

  private:
    // SQLite's default, which the library keeps.
    static constexpr int kAutoCheckpointPages = 1000;

    static int hook(void* self_ptr, sqlite3*, const char*, int) {
        auto* self = static_cast<AfterNextCommit*>(self_ptr);
        if (!self->ran_) {
            self->ran_ = true;
            self->then_();
        }
        return SQLITE_OK;
    }

    store::Database& db_;
    std::function<void()> then_;
    bool ran_ = false;
};

}  // namespace kesa::test
