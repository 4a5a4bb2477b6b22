#include "platform/sqlite_db.hpp"

#include <sqlite3.h>

#include <utility>

namespace orvinex::platform {

namespace {

// How long a writer waits for another connection's write before it gives up.
constexpr int kBusyTimeoutMs = 5000;

std::unexpected<Error> sqliteError(sqlite3* db, int rc, std::string_view what) {
    const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return fail("数据库{}失败: {}", what, msg != nullptr ? msg : sqlite3_errstr(rc));
}

}  // namespace

// --- SqliteStatement ---

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bindError_(std::exchange(other.bindError_, 0)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        bindError_ = std::exchange(other.bindError_, 0);
    }
    return *this;
}

void SqliteStatement::noteBind(int rc) {
    if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
}

SqliteStatement& SqliteStatement::bind(int index, int64_t value) {
    noteBind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
    noteBind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
    return *this;
}

SqliteStatement& SqliteStatement::bindNull(int index) {
    noteBind(sqlite3_bind_null(stmt_, index));
    return *this;
}

Result<bool> SqliteStatement::step() {
    if (bindError_ != 0) {
        const int rc = std::exchange(bindError_, 0);
        return fail("数据库绑定参数失败: {}", sqlite3_errstr(rc));
    }
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    auto err = sqliteError(db_, rc, "执行");
    sqlite3_reset(stmt_);
    return err;
}

Result<> SqliteStatement::run() {
    Result<bool> r;
    do r = step();
    while (r && *r);
    reset();
    if (!r) return std::unexpected(r.error());
    return {};
}

int64_t SqliteStatement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string_view SqliteStatement::textView(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (p == nullptr) return {};
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::string SqliteStatement::text(int column) const { return std::string(textView(column)); }

bool SqliteStatement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

void SqliteStatement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bindError_ = 0;
}

// --- SqliteDb ---

SqliteDb::~SqliteDb() { sqlite3_close_v2(db_); }

SqliteDb::SqliteDb(SqliteDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), file_(std::move(other.file_)) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        file_ = std::move(other.file_);
    }
    return *this;
}

Result<SqliteDb> SqliteDb::open(const std::filesystem::path& file) {
    SqliteDb db;
    db.file_ = file;
    const int rc = sqlite3_open_v2(file.c_str(), &db.db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return sqliteError(db.db_, rc, "打开 " + file.filename().string() + " ");
    sqlite3_busy_timeout(db.db_, kBusyTimeoutMs);
    // WAL: readers see the last commit while a write goes on; NORMAL: a commit is not synced
    // on its own (a power cut may lose the last commits, never the file's consistency).
    if (auto r = db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !r) return std::unexpected(r.error());
    return db;
}

Result<> SqliteDb::exec(std::string_view sql) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return fail("数据库执行失败: {}", text);
}

Result<SqliteStatement> SqliteDb::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, nullptr);
    if (rc != SQLITE_OK) return sqliteError(db_, rc, "准备语句");
    return SqliteStatement(db_, stmt);
}

int64_t SqliteDb::changes() const { return sqlite3_changes64(db_); }

// --- SqliteTransaction ---

Result<SqliteTransaction> SqliteTransaction::begin(SqliteDb& db) {
    if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
    return SqliteTransaction(db);
}

SqliteTransaction::SqliteTransaction(SqliteTransaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteTransaction::~SqliteTransaction() {
    if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

Result<> SqliteTransaction::commit() {
    SqliteDb* db = std::exchange(db_, nullptr);
    if (db == nullptr) return {};
    if (auto r = db->exec("COMMIT"); !r) {
        (void)db->exec("ROLLBACK");
        return r;
    }
    return {};
}

// --- migrateSchema ---

Result<> migrateSchema(SqliteDb& db, std::string_view store, std::span<const std::string_view> steps) {
    auto txn = SqliteTransaction::begin(db);
    if (!txn) return std::unexpected(txn.error());
    if (auto r = db.exec("CREATE TABLE IF NOT EXISTS schema_versions (store TEXT PRIMARY KEY, version INTEGER NOT NULL)");
        !r)
        return r;
    auto read = db.prepare("SELECT version FROM schema_versions WHERE store = ?1");
    if (!read) return std::unexpected(read.error());
    read->bind(1, store);
    auto row = read->step();
    if (!row) return std::unexpected(row.error());
    const int64_t have = *row ? read->int64(0) : 0;
    read->reset();
    if (have > static_cast<int64_t>(steps.size()))
        return fail("数据库中 {} 的版本 {} 比本程序认识的 {} 新", store, have, steps.size());
    for (std::size_t i = static_cast<std::size_t>(have); i < steps.size(); ++i)
        if (auto r = db.exec(steps[i]); !r) return wrap(r.error(), "升级 {} 到版本 {} 失败: {}", store, i + 1);
    if (have < static_cast<int64_t>(steps.size())) {
        auto write = db.prepare(
            "INSERT INTO schema_versions (store, version) VALUES (?1, ?2) "
            "ON CONFLICT (store) DO UPDATE SET version = excluded.version");
        if (!write) return std::unexpected(write.error());
        write->bind(1, store).bind(2, static_cast<int64_t>(steps.size()));
        if (auto r = write->run(); !r) return r;
    }
    return txn->commit();
}

}  // namespace orvinex::platform
