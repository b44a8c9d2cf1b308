// Database: the program's one SQLite connection behind one blocking, non-re-entrant lock.
//
// Every operation takes the lock once (Database::lock) and holds it to its end, reads too; code
// that holds it passes the Connection& on to helpers that expect it held. SQLite's own mutex is
// off (NOMUTEX), so the lock is the connection's only protection. A multi-statement change is
// one Transaction ("BEGIN IMMEDIATE" ... "COMMIT") that rolls back unless committed; it takes the
// write lock at its start, waiting out the busy time-out while another connection writes.
//
// Statement and Transaction are not thread-safe; they live only while the lock is held.
// Prepared statements are kept on the connection and handed out again for the same SQL text
// (reset, bindings cleared); nothing depends on it but speed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace kesa::store {

// A database failure; text is what sql_error_message gives and what a command answers.
struct DbError {
    std::string text;
    int code = 0;  // SQLite's primary result code; 0 for a failure that is not SQLite's own
};

template <class T>
using DbResult = std::expected<T, DbError>;

inline const std::string& sql_error_message(const DbError& e) {
    return e.text;
}

// A failure of a store operation that is not SQLite's own ("Note not found").
inline std::unexpected<DbError> db_failure(std::string text) {
    return std::unexpected(DbError{std::move(text)});
}

class StatementCache;

class Statement {
  public:
    Statement() = default;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    // A statement lent by the cache; in_use is cleared when it goes back.
    Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use)
        : db_(db), stmt_(stmt), cached_in_use_(in_use) {}
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1.
    Statement& bind(int index, int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
    Statement& bind(int index, bool value) {
        return bind(index, static_cast<int64_t>(value ? 1 : 0));
    }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) {
        return bind(index, std::string_view(value));
    }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, std::nullopt_t);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, std::nullopt);
    }

    // Binds every argument in order, from parameter 1.
    template <class... Args>
    Statement& bind_all(const Args&... args) {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    // Advances one row: true when a row is ready, false when done.
    DbResult<bool> step();
    // Runs to completion, ignoring rows.
    DbResult<void> run();
    // Steps to the first row of a query that must give one: "Query returned no rows" if none.
    DbResult<void> expect_row();
    void reset();

    bool is_null(int col) const;
    // Whether the column holds an integer as stored (no conversion of a text or real).
    bool is_integer(int col) const;
    bool is_blob(int col) const;
    bool is_text(int col) const;
    int64_t int64(int col) const;
    // The integer as stored; none for NULL, a real, a text or a blob.
    std::optional<int64_t> stored_integer(int col) const;
    // Column text as stored (may not be valid UTF-8); "" for NULL.
    std::string text(int col) const;
    // The same without a copy; valid until the next step, reset or column read of this column.
    std::string_view text_view(int col) const;
    std::optional<std::string> opt_text(int col) const;
    std::optional<int64_t> opt_int64(int col) const;

  private:
    DbError error() const;
    void release();
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool* cached_in_use_ = nullptr;
    // The first bind failure, reported by the next step.
    std::optional<DbError> bind_error_;
};

class Connection {
  public:
    explicit Connection(sqlite3* db, StatementCache* cache = nullptr) : db_(db), cache_(cache) {}
    sqlite3* raw() const { return db_; }

    DbResult<void> exec(const std::string& sql);
    DbResult<Statement> prepare(std::string_view sql);

    // Prepares, binds and runs a statement that returns no rows.
    template <class... Args>
    DbResult<void> run(std::string_view sql, const Args&... args) {
        auto stmt = prepare(sql);
        if (!stmt)
            return std::unexpected(stmt.error());
        stmt->bind_all(args...);
        return stmt->run();
    }

    // Rows changed by the last INSERT, UPDATE or DELETE.
    int64_t changes() const;

    DbError last_error() const;

  private:
    sqlite3* db_;
    StatementCache* cache_;
};

// Rolls back in its destructor unless commit() succeeded.
class Transaction {
  public:
    static DbResult<Transaction> begin(Connection& conn);
    Transaction(Transaction&& other) noexcept : conn_(other.conn_), open_(other.open_) {
        other.open_ = false;
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    DbResult<void> commit();

  private:
    explicit Transaction(Connection& conn) : conn_(&conn), open_(true) {}
    Connection* conn_;
    bool open_;
};

class Database {
  public:
    // Opens (or creates) the SQLite file with READWRITE | CREATE | URI | NOMUTEX; no schema work.
    static DbResult<std::shared_ptr<Database>> open_connection(const std::filesystem::path& db_path,
                                                               std::filesystem::path files_dir);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The lock held for one operation; gives the connection while alive.
    class Guard {
      public:
        Connection& conn() { return conn_; }
        Connection* operator->() { return &conn_; }

      private:
        friend class Database;
        Guard(std::mutex& m, sqlite3* db, StatementCache* cache) : lock_(m), conn_(db, cache) {}
        std::unique_lock<std::mutex> lock_;
        Connection conn_;
    };

    // Blocks until the lock is free. Never call while holding it.
    Guard lock();

    const std::filesystem::path& files_dir() const { return files_dir_; }

  private:
    Database(sqlite3* db, std::filesystem::path files_dir);
    std::mutex mutex_;
    sqlite3* db_;
    std::unique_ptr<StatementCache> cache_;
    std::filesystem::path files_dir_;
};

}  // namespace kesa::store
