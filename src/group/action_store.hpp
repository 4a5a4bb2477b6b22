#pragma once
// The action record's tables in the account's database (core/account_db):
//   actions        one row per entry, in the order written: its group and number, time, target, the
//                  entry it undoes, its result, whether an undo of it succeeded (set by a
//                  trigger), and the entry itself as its JSON object (so a field added to
//                  the entry needs no new column). Indexed by group and number, by group,
//                  member and number, by the entry an undo undoes, and by time.
//   action_groups  per group: the last number given and the number of entries kept, kept
//                  up to date by triggers (numbers go on after entries are dropped).
// One connection; the caller serialises its use.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "group/action_entry.hpp"
#include "platform/sqlite_db.hpp"

namespace orvinex::group {

class ActionStore {
public:
    // Opens the account folder's database and brings the record's tables up to date.
    static Result<std::unique_ptr<ActionStore>> open(const std::filesystem::path& accountFolder);

    // The last number given, per group.
    Result<std::map<int64_t, int64_t>> lastNumbers();
    // Writes new entries, then results of entries written before, in one transaction. With
    // `keepExisting` an entry whose number is taken already is left out (a second import).
    Result<> write(std::span<const LogEntry* const> entries, std::span<const ActionResult* const> results,
                   bool keepExisting = false);
    // The same one at a time, inside a transaction of the caller's (an import).
    Result<> insert(const LogEntry& e, bool keepExisting);
    Result<> setResult(int64_t group, int64_t n, std::string_view result);
    Result<std::optional<LogEntry>> entry(int64_t group, int64_t n);
    // The newest entries of a group (of a member) numbered below `before` (0: any), with
    // their undo marks.
    Result<std::vector<LogEntry>> newest(int64_t group, std::optional<int64_t> target, int64_t before,
                                         std::size_t limit);
    Result<std::size_t> count(int64_t group, std::optional<int64_t> target);
    // The numbers of the undos of entry `n` still waiting for their result.
    Result<std::vector<int64_t>> pendingUndos(int64_t group, int64_t n);
    // Drops up to `limit` of the oldest entries recorded before `at` (Unix seconds), in one
    // transaction; returns how many went.
    Result<std::size_t> dropBefore(int64_t at, std::size_t limit);

    platform::SqliteDb& db() { return db_; }

private:
    explicit ActionStore(platform::SqliteDb db) : db_(std::move(db)) {}
    Result<> prepare();
    Result<std::vector<LogEntry>> rows(platform::SqliteStatement& q);

    platform::SqliteDb db_;
    platform::SqliteStatement insert_, insertKeep_, setResult_, entry_, newest_, newestOf_, total_, totalOf_,
        pending_, last_, drop_;
};

}  // namespace orvinex::group
