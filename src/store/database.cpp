/*
 * Wraps a SQLite connection: it opens it, lends out prepared statements, binds and reads values,
 * runs transactions and waits while another connection holds the database. Database::lock gives a
 * Guard whose Connection prepares Statements, mostly from a cache that belongs to the Database. A
 * Statement writes to its cache entry when it is released, so it must be gone before the Database
 * is. The waiting state is shared by the connections of the whole process, so giving up affects
 * them all.
 */
#include "store/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "store/busy_wait.hpp"
#include "store/revision.hpp"
#include "util/error.hpp"
#include "util/string_map.hpp"

namespace kesa::store {

namespace {

// sqlite3_errmsg describes the connection's latest recorded error, so it is used only when that
// error's code is rc; otherwise the general text for rc is given. db may be null when opening
// failed.
DbError error_of(sqlite3* db, int rc) {
    if (db != nullptr && sqlite3_errcode(db) == rc)
        return DbError{sqlite3_errmsg(db), rc};
    return DbError{sqlite3_errstr(rc), rc};
}

// next_revision(x) in SQL. Values that are no integer are raised as "x+1" would raise them.
void next_revision_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    sqlite3_value* value = argv[0];
    // Text that looks like a number is classed as one, so '7' is handled as the integer 7. Other
    // text reaches the default case, where sqlite3_value_int64 reads it as 0.
    switch (sqlite3_value_numeric_type(value)) {
        case SQLITE_NULL:
            sqlite3_result_null(ctx);
            return;
        case SQLITE_FLOAT:
            sqlite3_result_double(ctx, sqlite3_value_double(value) + 1);
            return;
        default:
            sqlite3_result_int64(ctx, next_revision(sqlite3_value_int64(value)));
            return;
    }
}

// SQLite's own busy time-out cannot be cut short from another thread (sqlite3_interrupt does not
// reach it), so the wait is ours: the same growing pauses, on a condition give_up_waiting ends.
struct BusyWaits {
    std::mutex mutex;
    std::condition_variable ended;
    bool given_up = false;  // under mutex
    // Atomic, so that waiting_for_another_connection can read it without taking the mutex.
    std::atomic<int> waiting{0};
};

// One instance for the process, built on first use; C++ makes that first call safe when several
// threads race for it.
BusyWaits& busy_waits() {
    static BusyWaits waits;
    return waits;
}

// SQLite passes how often it has already called for this lock; 0 makes the statement fail, 1 makes
// it try again. The time waited is worked out from count, not measured. The twelve pauses add up
// to 328 ms, so count 108 gives 328 + 96 * 100 = 9928 and a last pause of 72 ms, and count 109
// gives up.
int busy_wait(void*, int count) {
    static constexpr int kPauses[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    constexpr int kSteps = static_cast<int>(std::size(kPauses));
    int waited = 0;
    for (int i = 0; i < std::min(count, kSteps); ++i) waited += kPauses[i];
    if (count > kSteps)
        waited += (count - kSteps) * kPauses[kSteps - 1];
    if (waited >= kBusyWaitMs)
        return 0;
    const int pause = std::min(kPauses[std::min(count, kSteps - 1)], kBusyWaitMs - waited);
    BusyWaits& waits = busy_waits();
    std::unique_lock lock(waits.mutex);
    // Checked under the mutex that give_up_waiting takes to set the flag, so the flag cannot be
    // set unnoticed between this test and the wait.
    if (waits.given_up)
        return 0;
    waits.waiting.fetch_add(1);
    // The mutex is released during the pause, so other connections can wait at the same time. The
    // predicate keeps a spurious wake-up from ending the pause early, and its value is the result:
    // true means given up, false means the pause ran out.
    bool given_up = waits.ended.wait_for(lock, std::chrono::milliseconds(pause),
                                         [&waits] { return waits.given_up; });
    waits.waiting.fetch_sub(1);
    return given_up ? 0 : 1;
}

}  // namespace

void give_up_waiting() {
    BusyWaits& waits = busy_waits();
    {
        std::lock_guard lock(waits.mutex);
        waits.given_up = true;
    }
    // Several connections may be waiting, so all are woken. The flag is never cleared, so later
    // waits end at once as well.
    waits.ended.notify_all();
}

// True only during a pause: between two pauses, while SQLite tries again, the statement is not
// counted.
bool waiting_for_another_connection() {
    return busy_waits().waiting.load() > 0;
}

// Statements by SQL text, each lent to one user at a time.
class StatementCache {
  public:
    struct Entry {
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
    };
    // Text built at run time (varying lists of parameters) must not grow it without bound.
    static constexpr size_t kMaxEntries = 256;

    ~StatementCache() {
        for (auto& [sql, entry] : entries) sqlite3_finalize(entry->stmt);
    }

    // Entries are held by pointer because a lent Statement keeps the address of in_use, which must
    // not move when the map grows.
    StringMap<std::unique_ptr<Entry>> entries;
};

// The source is left with null pointers, so its destructor finalizes nothing and does not mark a
// cache entry free that the new object still uses.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cached_in_use_(std::exchange(other.cached_in_use_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far goes back, or is finalized, before its pointers are
        // overwritten; otherwise it would leak or stay marked as lent.
        release();
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        cached_in_use_ = std::exchange(other.cached_in_use_, nullptr);
        bind_error_ = std::move(other.bind_error_);
    }
    return *this;
}

Statement::~Statement() {
    release();
}

void Statement::release() {
    // The flag pointer tells who owns the statement: set, the cache does and it is only handed
    // back; null, this object does and finalizes it.
    if (cached_in_use_ != nullptr) {
        // Back to the cache, ready for the next user; this also ends any read it left open.
        sqlite3_reset(stmt_);
        // sqlite3_reset keeps bound values, so without this the next user could run with
        // parameters left over from this one.
        sqlite3_clear_bindings(stmt_);
        *cached_in_use_ = false;
        cached_in_use_ = nullptr;
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
}

DbError Statement::error() const {
    return DbError{sqlite3_errmsg(db_), sqlite3_errcode(db_)};
}

// A failure is kept, not returned, so that calls can be chained. Later failures do not replace the
// first, which names the real cause.
Statement& Statement::bind(int index, int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK && !bind_error_)
        bind_error_ = error_of(db_, rc);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    int rc = sqlite3_bind_double(stmt_, index, value);
    if (rc != SQLITE_OK && !bind_error_)
        bind_error_ = error_of(db_, rc);
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go away right
    // after the call. The length is passed, so the text needs no terminating NUL.
    int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    if (rc != SQLITE_OK && !bind_error_)
        bind_error_ = error_of(db_, rc);
    return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK && !bind_error_)
        bind_error_ = error_of(db_, rc);
    return *this;
}

DbResult<bool> Statement::step() {
    // A statement with a failed bind is never run, since the parameter would count as NULL. The
    // error stays until reset.
    if (bind_error_)
        return std::unexpected(*bind_error_);
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return std::unexpected(error_of(db_, rc));
}

DbResult<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row)
            return std::unexpected(row.error());
        // Rows are stepped past, because a statement that gives rows is complete only when step
        // answers false.
        if (!*row)
            return {};
    }
}

// Makes the statement ready for another round, for example in a loop. Every parameter is NULL
// afterwards and has to be bound again.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_error_.reset();
}

// Ask for the type before reading the column as text or as a number: SQLite leaves the reported
// type undefined once a read has converted the value.
bool Statement::is_null(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

bool Statement::is_integer(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_INTEGER;
}

bool Statement::is_blob(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_BLOB;
}

bool Statement::is_text(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_TEXT;
}

// Converts what it finds: NULL gives 0 and the text '12' gives 12. Where that difference matters,
// use opt_int64 or stored_integer.
int64_t Statement::int64(int col) const {
    return sqlite3_column_int64(stmt_, col);
}

namespace {

// A column's text through its value: each sqlite3_column_* call looks the column up afresh, and
// a row of many columns read that way cost more than stepping to it.
std::string_view value_text(sqlite3_value* v) {
    // The text is asked for before the size, because this call may convert the value and
    // sqlite3_value_bytes must count the converted form. NULL gives a null pointer and so an empty
    // view.
    auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    if (p == nullptr)
        return {};
    return std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v)));
}

}  // namespace

std::string Statement::text(int col) const {
    return std::string(text_view(col));
}

std::string_view Statement::text_view(int col) const {
    return value_text(sqlite3_column_value(stmt_, col));
}

// Stricter than opt_int64, which converts whatever is not NULL: the text 'x' is 0 there and none
// here.
std::optional<int64_t> Statement::stored_integer(int col) const {
    sqlite3_value* v = sqlite3_column_value(stmt_, col);
    if (sqlite3_value_type(v) != SQLITE_INTEGER)
        return std::nullopt;
    return sqlite3_value_int64(v);
}

DbResult<void> Statement::expect_row() {
    auto row = step();
    if (!row)
        return std::unexpected(row.error());
    // On success the statement stands on its first row, ready to be read. The "no rows" error
    // keeps code 0, which tells it from a failure of SQLite itself.
    if (!*row)
        return std::unexpected(DbError{"Query returned no rows"});
    return {};
}

std::optional<std::string> Statement::opt_text(int col) const {
    sqlite3_value* v = sqlite3_column_value(stmt_, col);
    if (sqlite3_value_type(v) == SQLITE_NULL)
        return std::nullopt;
    return std::string(value_text(v));
}

std::optional<int64_t> Statement::opt_int64(int col) const {
    sqlite3_value* v = sqlite3_column_value(stmt_, col);
    if (sqlite3_value_type(v) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_value_int64(v);
}

DbResult<void> Connection::exec(const std::string& sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    if (rc == SQLITE_OK)
        return {};
    // The message is copied into err before sqlite3_free releases it; SQLite may also leave msg
    // null, and then the general text is used.
    DbError err{msg != nullptr ? msg : sqlite3_errstr(rc), rc};
    sqlite3_free(msg);
    return std::unexpected(std::move(err));
}

// Looks the exact SQL text up in the cache and lends the statement found if it is free. A new text
// is compiled into a new entry while there is room. When the entry is lent already or the cache
// holds 256 texts, entry stays null and the caller gets a private statement; nothing is evicted.
DbResult<Statement> Connection::prepare(std::string_view sql) {
    StatementCache::Entry* entry = nullptr;
    if (cache_ != nullptr) {
        auto it = cache_->entries.find(sql);
        if (it != cache_->entries.end()) {
            if (!it->second->in_use) {
                it->second->in_use = true;
                return Statement(db_, it->second->stmt, &it->second->in_use);
            }
            // Already lent (the same text used twice at once): a private one below.
        } else if (cache_->entries.size() < StatementCache::kMaxEntries) {
            entry =
                cache_->entries.emplace(std::string(sql), std::make_unique<StatementCache::Entry>())
                    .first->second.get();
        }
    }
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in sql is compiled: no tail pointer is passed, so anything after it
    // is ignored. The persistent flag tells SQLite that a cached statement will be kept for long.
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                entry != nullptr ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
    if (rc != SQLITE_OK || stmt == nullptr) {
        sqlite3_finalize(stmt);
        // The entry was added before compiling. Left in place, it would look free and the next
        // call with this text would be lent a null statement.
        if (entry != nullptr)
            cache_->entries.erase(cache_->entries.find(sql));
        if (rc == SQLITE_OK)
            return Statement(db_, nullptr);  // empty text: a statement of no rows
        return std::unexpected(error_of(db_, rc));
    }
    if (entry == nullptr)
        return Statement(db_, stmt);
    entry->stmt = stmt;
    entry->in_use = true;
    return Statement(db_, stmt, &entry->in_use);
}

// An UPDATE that matches no row gives 0. Statements of other kinds, such as a SELECT, leave the
// earlier count standing.
int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}
DbError Connection::last_error() const {
    return DbError{sqlite3_errmsg(db_), sqlite3_errcode(db_)};
}

DbResult<Transaction> Transaction::begin(Connection& conn) {
    // Every transaction here writes. One begun deferred that reads first and must then take the
    // write lock fails at once with "database is locked" while another connection writes (the
    // busy time-out does not apply to that upgrade); begun immediate, it waits its time-out.
    auto r = conn.exec("BEGIN IMMEDIATE");
    if (!r)
        return std::unexpected(r.error());
    // The transaction keeps a pointer to conn, so the Guard that holds the connection must outlive
    // it.
    return Transaction(conn);
}

Transaction::~Transaction() {
    // The result is ignored because a destructor has nobody to report to, and after some errors
    // SQLite has already rolled back by itself. A moved-from transaction has open_ false and does
    // nothing.
    if (open_)
        sqlite3_exec(conn_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

DbResult<void> Transaction::commit() {
    auto r = conn_->exec("COMMIT");
    if (!r)
        return r;  // still open: the destructor rolls back
    open_ = false;
    return {};
}

DbResult<std::shared_ptr<Database>> Database::open_connection(const std::filesystem::path& db_path,
                                                              std::filesystem::path files_dir) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(
        db_path.c_str(), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    // SQLite usually hands out a connection even when opening fails, so the error is read from it
    // first and it is closed afterwards.
    if (rc != SQLITE_OK) {
        DbError err = error_of(db, rc);
        sqlite3_close(db);
        return std::unexpected(std::move(err));
    }
    // With extended codes off, the codes kept in DbError stay primary ones.
    sqlite3_extended_result_codes(db, 0);
    // Registered on each connection, since SQL functions are not stored in the file.
    // SQLITE_INNOCUOUS lets triggers and views of the schema call it too.
    rc = sqlite3_create_function_v2(db, "next_revision", 1,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    next_revision_function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        DbError err = error_of(db, rc);
        sqlite3_close(db);
        return std::unexpected(std::move(err));
    }
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<Database>(new Database(db, std::move(files_dir)));
}

Database::Database(sqlite3* db, std::filesystem::path files_dir)
    : db_(db), cache_(std::make_unique<StatementCache>()), files_dir_(std::move(files_dir)) {
    sqlite3_busy_handler(db_, busy_wait, nullptr);
}

Database::~Database() {
    // Members are destroyed only after this body. Without the reset the cached statements would
    // still exist at the close, and sqlite3_close_v2 would put off the real closing until they
    // were finalized.
    cache_.reset();
    sqlite3_close_v2(db_);
}

Database::Guard Database::lock() {
    // Each Guard builds a new Connection over the same handle and cache, so prepared statements
    // outlast the single lock.
    return Guard(mutex_, db_, cache_.get());
}

}  // namespace kesa::store
