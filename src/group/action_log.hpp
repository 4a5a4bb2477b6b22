#pragma once
// The record of what the engine did to groups and members, kept in the account's database
// (group/action_store). Every entry has a number of its own group, counted on across
// restarts; the result of an action that waits for the peer's answer is filled in later.
// Recording costs the acting thread (the event worker) no disk access: entries and results
// are queued in memory and a writer thread writes them in batches. Until an entry is
// written, the record answers from the queue, so a reader always sees what was recorded.
// Memory holds only the queue and one number per group, whatever the record's size.
// Entries older than the retention setting (`action_days`) are dropped. The JSON-lines
// files of earlier versions ("操作记录.jsonl" and its rotated ".1", ".2" …) are imported
// once when the account's record is first opened, and then renamed aside.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "group/act.hpp"
#include "group/action_entry.hpp"
#include "onebot/bot.hpp"
#include "platform/clock.hpp"
#include "platform/writer_thread.hpp"

namespace orvinex::group {

struct ActionLogOptions {
    // Days an entry is kept (the `action_days` setting); 0 or less, or none given: the default.
    std::function<int64_t()> keepDays;
    // Entries held in memory while the database cannot be written; past it the oldest go.
    // (While it can, the queue holds only what came since the writer's last batch.)
    std::size_t maxUnwritten = 100'000;
    // The writer gathers entries this long before a batch: during a burst most results come
    // in time to be written with their entry, and one transaction takes many entries.
    std::chrono::milliseconds gather{50};
};

class ActionStore;

class ActionLog {
public:
    // `folder` gives the account folder at the time of each use (it follows account switches).
    ActionLog(std::function<std::filesystem::path()> folder, const platform::Clock& clock,
              ActionLogOptions options = {});
    ~ActionLog();
    ActionLog(const ActionLog&) = delete;
    ActionLog& operator=(const ActionLog&) = delete;

    // Records an action as it leaves and returns `done` wrapped to record its result. The
    // bot's self-recall of its own messages is not recorded.
    onebot::ApiDone track(const Act& a, std::string targetName, onebot::ApiDone done);
    // Records a finished action that does not go through the link (a list change); returns
    // its number.
    int64_t note(LogEntry e);
    // Records a member added to or removed from a list ("blacklist", "target" …).
    int64_t noteList(int64_t group, int64_t target, std::string targetName, std::string_view list, bool added,
                     const ActReason& why, int64_t undoes = 0);

    std::optional<LogEntry> entry(int64_t group, int64_t n);
    // Whether an undo of entry `n` is waiting for the peer's answer.
    bool undoPending(int64_t group, int64_t n);
    struct Page {
        std::vector<LogEntry> entries;  // newest first
        std::size_t total = 0;          // of the group (or the member)
        bool more = false;
    };
    // The newest entries of a group (of one member when `target` is set) numbered below
    // `before` (0: from the newest).
    Page page(int64_t group, std::optional<int64_t> target, int64_t before, std::size_t limit);
    // Opens the account's record now (start-up, account switch: the import of old files
    // and the retention run here), so the first action does not wait.
    void preload();
    // Lines of the old files that could not be read when they were imported.
    std::size_t skippedLines();
    // Waits until everything recorded so far is in the database (shutdown).
    void flush();
    // Drops the entries older than the retention; returns how many went.
    std::size_t dropExpired();

private:
    using Key = std::pair<int64_t, int64_t>;  // group, number
    // Entries and results recorded and not yet in the database.
    struct Batch {
        std::map<Key, LogEntry> entries;
        std::deque<Key> order;  // the entries in the order they came
        std::map<Key, ActionResult> results;  // of entries of earlier batches
        bool empty() const { return entries.empty() && results.empty(); }
    };

    void ensureLoaded();  // no lock held
    void load(const std::filesystem::path& folder);  // dbMu_ held
    void writeRound();  // on the writer thread
    bool writeBatch();  // dbMu_ held: writes what is queued; false when nothing was written
    int64_t add(LogEntry& e);  // mu_ held: numbers, stamps and queues the entry
    void limitQueue();  // mu_ held
    void requeue();     // mu_ held: a batch that could not be written goes back to the queue
    void finish(uint64_t generation, ActionResult r);
    // mu_ held: the entry with the results and undo marks of the queue applied.
    void applyQueued(LogEntry& e) const;
    const LogEntry* queuedEntry(const Key& k) const;
    int64_t keepDays() const;

    std::function<std::filesystem::path()> folder_;
    const platform::Clock& clock_;
    ActionLogOptions opts_;

    // Taken before mu_. Guards the database connection and the step from writing_ to the
    // database, so a reader holding it sees each entry either in the queue or in the database.
    std::mutex dbMu_;
    std::unique_ptr<ActionStore> store_;
    bool writeFailing_ = false;  // the last batch could not be written (logged once)
    // No database, or the last batch failed: the queue is held to maxUnwritten.
    std::atomic<bool> unwritable_{false};

    std::mutex mu_;
    std::filesystem::path loaded_;  // the account folder whose record is open ("" before the first use)
    uint64_t generation_ = 0;       // counts the loads: a result of an earlier account is dropped
    std::size_t skipped_ = 0;
    std::map<int64_t, int64_t> last_;  // the last number given, per group
    Batch queued_;   // recorded, not yet taken by the writer
    Batch writing_;  // taken by the writer, not yet committed (read without mu_ by the writer)
    std::size_t dropped_ = 0;  // entries dropped from a full queue, not yet logged

    std::unique_ptr<platform::WriterThread> writer_;
};

}  // namespace orvinex::group
