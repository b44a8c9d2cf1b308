#include "store/database.hpp"

#include <sqlite3.h>

#include <utility>

namespace kesa::store {

namespace {

DbError error_of(sqlite3* db, int rc) {
    if (db != nullptr && sqlite3_errcode(db) == rc)
        return DbError{sqlite3_errmsg(db)};
    return DbError{sqlite3_errstr(rc)};
}

}  // namespace

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        bind_error_ = std::move(other.bind_error_);
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

DbError Statement::error() const {
    return DbError{sqlite3_errmsg(db_)};
}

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
        if (!*row)
            return {};
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_error_.reset();
}

bool Statement::is_null(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
int64_t Statement::int64(int col) const {
    return sqlite3_column_int64(stmt_, col);
}
double Statement::real(int col) const {
    return sqlite3_column_double(stmt_, col);
}

std::string Statement::text(int col) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (p == nullptr)
        return {};
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::opt_text(int col) const {
    if (is_null(col))
        return std::nullopt;
    return text(col);
}

std::optional<int64_t> Statement::opt_int64(int col) const {
    if (is_null(col))
        return std::nullopt;
    return int64(col);
}

DbResult<void> Connection::exec(const std::string& sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    if (rc == SQLITE_OK)
        return {};
    DbError err{msg != nullptr ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return std::unexpected(std::move(err));
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(error_of(db_, rc));
    }
    return Statement(db_, stmt);
}

int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}
DbError Connection::last_error() const {
    return DbError{sqlite3_errmsg(db_)};
}

DbResult<Transaction> Transaction::begin(Connection& conn) {
    auto r = conn.exec("BEGIN DEFERRED");
    if (!r)
        return std::unexpected(r.error());
    return Transaction(conn);
}

Transaction::~Transaction() {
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
    if (rc != SQLITE_OK) {
        DbError err = error_of(db, rc);
        sqlite3_close(db);
        return std::unexpected(std::move(err));
    }
    sqlite3_extended_result_codes(db, 0);
    return std::shared_ptr<Database>(new Database(db, std::move(files_dir)));
}

Database::~Database() {
    sqlite3_close_v2(db_);
}

Database::Guard Database::lock() {
    return Guard(mutex_, db_);
}

}  // namespace kesa::store
