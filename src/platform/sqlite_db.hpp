#pragma once
// A thin layer over SQLite 3: a connection, its prepared statements and its transactions as
// values that close, finalize and roll back by themselves. Failures come back as Result with
// SQLite's message. Input never becomes SQL text: every value is bound to a statement.
//
// A connection is used by one thread at a time (the caller serialises); several connections
// (of one process or several) may share a file: it is opened in WAL mode, so readers never
// wait for a writer, and a writer waits a few seconds for another one before it fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvinex::platform {

class SqliteStatement {
public:
    SqliteStatement() = default;
    ~SqliteStatement();
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Binds parameter `index` (from 1). Bound text is not copied: it must stay unchanged
    // until the statement is stepped to its end or reset.
    SqliteStatement& bind(int index, int64_t value);
    SqliteStatement& bind(int index, std::string_view text);
    SqliteStatement& bindNull(int index);
    // The next row: true while there is one, false at the end.
    Result<bool> step();
    // Steps to the end (a statement without rows), then resets.
    Result<> run();
    // Columns of the current row (from 0).
    int64_t int64(int column) const;
    std::string text(int column) const;
    std::string_view textView(int column) const;  // valid until the next step or reset
    bool isNull(int column) const;
    // Ready to run again, bindings cleared.
    void reset();

private:
    friend class SqliteDb;
    SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    void noteBind(int rc);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    int bindError_ = 0;
};

class SqliteDb {
public:
    SqliteDb() = default;
    ~SqliteDb();
    SqliteDb(SqliteDb&& other) noexcept;
    SqliteDb& operator=(SqliteDb&& other) noexcept;
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    // Opens (creating it when missing) a database file in WAL mode.
    static Result<SqliteDb> open(const std::filesystem::path& file);

    // Runs SQL text of our own (one or more statements without parameters).
    Result<> exec(std::string_view sql);
    Result<SqliteStatement> prepare(std::string_view sql);
    // Rows changed by the last statement.
    int64_t changes() const;
    bool isOpen() const { return db_ != nullptr; }
    const std::filesystem::path& file() const { return file_; }

private:
    sqlite3* db_ = nullptr;
    std::filesystem::path file_;
};

// BEGIN IMMEDIATE … COMMIT; rolled back when it ends without commit().
class SqliteTransaction {
public:
    static Result<SqliteTransaction> begin(SqliteDb& db);
    ~SqliteTransaction();
    SqliteTransaction(SqliteTransaction&& other) noexcept;
    SqliteTransaction& operator=(SqliteTransaction&&) = delete;
    Result<> commit();

private:
    explicit SqliteTransaction(SqliteDb& db) : db_(&db) {}
    SqliteDb* db_ = nullptr;
};

// Brings one store's tables in a shared database up to date: `steps[i]` is the SQL that takes
// the store's schema from version i to i + 1. The version reached is kept per store in the
// table `schema_versions`, and the steps still missing run in one transaction, so a store
// adds a table or a column by appending a step (never by changing one that shipped).
Result<> migrateSchema(SqliteDb& db, std::string_view store, std::span<const std::string_view> steps);

}  // namespace orvinex::platform
