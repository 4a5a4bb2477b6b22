#include "platform/sqlite_db.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace orvinex::platform {
namespace {

using test::TempDir;

SqliteDb openOrDie(const std::filesystem::path& file) {
    auto db = SqliteDb::open(file);
    EXPECT_TRUE(db) << (db ? "" : db.error().message());
    return std::move(*db);
}

int64_t one(SqliteDb& db, std::string_view sql) {
    auto q = db.prepare(sql);
    if (!q) {
        ADD_FAILURE() << q.error().message();
        return -1;
    }
    auto row = q->step();
    EXPECT_TRUE(row && *row);
    return q->int64(0);
}

// The version kept for a store; 0 when none (or no table of versions at all).
int64_t version(SqliteDb& db, std::string_view store) {
    auto q = db.prepare("SELECT version FROM schema_versions WHERE store = ?1");
    if (!q) return 0;
    q->bind(1, store);
    auto row = q->step();
    return row && *row ? q->int64(0) : 0;
}

TEST(SqliteSchema, EachStoreRunsItsMissingStepsOnceInTheSharedFile) {
    TempDir dir;
    const auto file = dir / "shared.db";
    constexpr std::array<std::string_view, 1> kV1 = {"CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)"};
    constexpr std::array<std::string_view, 2> kV2 = {kV1[0], "ALTER TABLE notes ADD COLUMN at INTEGER"};
    constexpr std::array<std::string_view, 1> kOther = {"CREATE TABLE hashes (hash TEXT PRIMARY KEY)"};
    {
        SqliteDb db = openOrDie(file);
        ASSERT_TRUE(migrateSchema(db, "notes", kV1));
        ASSERT_TRUE(migrateSchema(db, "notes", kV1));  // nothing left to do: no error
        ASSERT_TRUE(migrateSchema(db, "hashes", kOther));
    }
    SqliteDb db = openOrDie(file);
    // A later version appends a step; only that one runs.
    ASSERT_TRUE(migrateSchema(db, "notes", kV2));
    EXPECT_EQ(version(db, "notes"), 2);
    EXPECT_EQ(version(db, "hashes"), 1);
    ASSERT_TRUE(db.exec("INSERT INTO notes (text, at) VALUES ('a', 5)"));
    // A file written by a newer program is not touched by an older one.
    auto older = migrateSchema(db, "notes", kV1);
    ASSERT_FALSE(older);
    EXPECT_NE(older.error().message().find("notes"), std::string::npos);
    EXPECT_EQ(version(db, "notes"), 2);
}

TEST(SqliteSchema, AFailingStepLeavesTheFileAsItWas) {
    TempDir dir;
    SqliteDb db = openOrDie(dir / "s.db");
    constexpr std::array<std::string_view, 2> kBroken = {"CREATE TABLE kept (id INTEGER)", "CREATE TABLE oops ("};
    ASSERT_FALSE(migrateSchema(db, "broken", kBroken));
    EXPECT_EQ(version(db, "broken"), 0);
    EXPECT_EQ(one(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'kept'"), 0);
}

TEST(SqliteStatement, InputIsBoundAsDataAndErrorsComeBackAsValues) {
    TempDir dir;
    SqliteDb db = openOrDie(dir / "s.db");
    ASSERT_TRUE(db.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
    auto insert = db.prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
    ASSERT_TRUE(insert);
    const std::string hostile = "x'); DROP TABLE t; --";
    insert->bind(1, int64_t{1}).bind(2, hostile);
    ASSERT_TRUE(insert->run());
    insert->bind(1, int64_t{1}).bind(2, "again");  // the key is taken
    auto dup = insert->run();
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().message().find("UNIQUE"), std::string::npos) << dup.error().message();
    insert->bind(1, int64_t{2}).bindNull(2);  // NOT NULL
    EXPECT_FALSE(insert->run());
    auto read = db.prepare("SELECT v FROM t WHERE k = ?1");
    read->bind(1, int64_t{1});
    ASSERT_TRUE(read->step().value_or(false));
    EXPECT_EQ(read->text(0), hostile);
    EXPECT_FALSE(db.prepare("SELECT nothing FROM nowhere"));
    EXPECT_FALSE(db.exec("NOT SQL"));
}

TEST(SqliteTransaction, WithoutCommitNothingStaysAndReadersSeeOnlyCommits) {
    TempDir dir;
    SqliteDb writer = openOrDie(dir / "s.db");
    SqliteDb reader = openOrDie(dir / "s.db");
    ASSERT_TRUE(writer.exec("CREATE TABLE t (v INTEGER)"));
    {
        auto txn = SqliteTransaction::begin(writer);
        ASSERT_TRUE(txn);
        ASSERT_TRUE(writer.exec("INSERT INTO t VALUES (1)"));
        // Another connection reads while the write is open (WAL): it sees the last commit.
        EXPECT_EQ(one(reader, "SELECT COUNT(*) FROM t"), 0);
    }  // rolled back
    EXPECT_EQ(one(writer, "SELECT COUNT(*) FROM t"), 0);
    auto txn = SqliteTransaction::begin(writer);
    ASSERT_TRUE(writer.exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(txn->commit());
    EXPECT_EQ(one(reader, "SELECT v FROM t"), 2);
    auto mode = reader.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode->step().value_or(false));
    EXPECT_EQ(mode->text(0), "wal");
}

TEST(SqliteDb, AFileThatCannotBeOpenedIsAnError) {
    TempDir dir;
    const auto blocked = dir.write("blocked", "x");
    auto db = SqliteDb::open(blocked / "s.db");
    ASSERT_FALSE(db);
    EXPECT_NE(db.error().message().find("s.db"), std::string::npos) << db.error().message();
}

}  // namespace
}  // namespace orvinex::platform
