#include "group/action_log.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/account_db.hpp"
#include "platform/clock.hpp"
#include "support/temp_dir.hpp"

namespace orvinex::group {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

Act mute(int64_t group, int64_t user) { return muteAct(group, user, 600, {"模糊词", "广告", 0}); }

Act undoOf(int64_t group, int64_t user, int64_t n) {
    Act undo = muteAct(group, user, 0, {"撤销操作", std::to_string(n), 9});
    undo.undoes = n;
    return undo;
}

std::vector<int64_t> numbers(const ActionLog::Page& p) {
    std::vector<int64_t> out;
    for (const auto& e : p.entries) out.push_back(e.n);
    return out;
}

TEST(ActionLogFile, ResultsAndUndoneMarksAreReadBackAndNumbersGoOn) {
    TempDir dir;
    platform::VirtualClock clock;
    {
        ActionLog log([&] { return dir.path(); }, clock);
        auto done1 = log.track(mute(1, 11), "小美", {});
        done1(Json::object());
        auto done2 = log.track(mute(2, 22), "", {});
        done2(fail("retcode=100 no"));
        log.track(undoOf(1, 11, 1), "", {})(Json::object());
        log.track(mute(1, 12), "", {});  // never answered: stays pending
    }
    EXPECT_TRUE(fs::exists(dir / std::string(core::kAccountDbFile)));
    EXPECT_FALSE(fs::exists(dir / std::string(kActionLogFile)));  // no lines file any more
    ActionLog again([&] { return dir.path(); }, clock);
    auto first = again.entry(1, 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->targetName, "小美");
    EXPECT_EQ(first->value, "600");
    EXPECT_EQ(first->reason, "模糊词「广告」");
    EXPECT_TRUE(first->ok());
    EXPECT_TRUE(first->undone);
    EXPECT_EQ(again.entry(1, 2)->targetName, "小美");  // the undo names the member as the entry did
    EXPECT_EQ(again.entry(1, 3)->result, "pending");
    EXPECT_EQ(again.entry(2, 1)->result, "retcode=100 no");
    EXPECT_FALSE(again.entry(2, 2));
    // Numbers are per group and go on from the database.
    again.track(mute(1, 13), "", {});
    again.track(mute(2, 23), "", {});
    EXPECT_EQ(again.entry(1, 4)->target, 13);
    EXPECT_EQ(again.entry(2, 2)->target, 23);
    EXPECT_EQ(again.skippedLines(), 0u);
}

// The files of an earlier version: three of them, a result whose entry went with a file no
// longer there, an undo that succeeded, and four lines that cannot be read.
struct OldFiles {
    TempDir dir;
    fs::path main = dir / std::string(kActionLogFile);
    std::string oldest, older, newest;
    OldFiles() {
        auto entry = [](int64_t group, int64_t n, int64_t target, std::string_view result, int64_t undoes = 0) {
            LogEntry e;
            e.group = group;
            e.n = n;
            e.at = 1797294600 + n;
            e.time = "2026-12-15 08:30:00";
            e.kind = undoes != 0 ? "unmute" : "mute";
            e.target = target;
            e.targetName = "成员" + std::to_string(target);
            e.value = "600";
            e.reason = "模糊词「广告」";
            e.result = std::string(result);
            e.undoes = undoes;
            return toJson(e).dump() + "\n";
        };
        auto result = [](int64_t group, int64_t n, std::string_view r) {
            return OrderedJson{{"n", n}, {"group", group}, {"result", r}}.dump() + "\n";
        };
        oldest = result(1, 3, "ok") + entry(1, 7, 70, "pending") + entry(2, 40, 400, "ok") + "not json\n";
        older = entry(1, 8, 80, "pending") + result(1, 7, "ok") + "[1,2]\n" + entry(1, 9, 70, "pending", 7) +
                R"({"n":"x","group":1})" "\n";
        newest = result(1, 9, "ok") + result(1, 8, "retcode=100 消息不存在") + entry(2, 41, 401, "pending") +
                 R"({"n":42,"time":"2027-01-02 13:05:09","group":2,"kind":"mute","tar)";  // cut short
        dir.write(std::string(kActionLogFile) + ".2", oldest);
        dir.write(std::string(kActionLogFile) + ".1", older);
        dir.write(std::string(kActionLogFile), newest);
    }
};

TEST(ActionLogImport, OldFilesAreImportedOnceKeepingEveryNumberAndKeptAside) {
    OldFiles old;
    platform::VirtualClock clock;
    {
        ActionLog log([&] { return old.dir.path(); }, clock);
        EXPECT_EQ(log.skippedLines(), 4u);
        EXPECT_EQ(numbers(log.page(1, std::nullopt, 0, 10)), (std::vector<int64_t>{9, 8, 7}));
        EXPECT_EQ(numbers(log.page(2, std::nullopt, 0, 10)), (std::vector<int64_t>{41, 40}));
        auto seven = log.entry(1, 7);
        ASSERT_TRUE(seven);
        EXPECT_TRUE(seven->ok());     // its result line came in the next file
        EXPECT_TRUE(seven->undone);   // and entry 9 undid it
        EXPECT_EQ(seven->targetName, "成员70");
        EXPECT_EQ(seven->time, "2026-12-15 08:30:00");
        EXPECT_EQ(log.entry(1, 8)->result, "retcode=100 消息不存在");
        EXPECT_EQ(log.entry(2, 41)->result, "pending");
        EXPECT_FALSE(log.entry(1, 3));  // its entry went with a file dropped long ago
        // The files are kept aside, byte for byte, and are not read again.
        EXPECT_FALSE(fs::exists(old.main));
        EXPECT_FALSE(fs::exists(old.main.string() + ".1"));
        EXPECT_EQ(old.dir.read(std::string(kActionLogFile) + ".2.imported"), old.oldest);
        EXPECT_EQ(old.dir.read(std::string(kActionLogFile) + ".1.imported"), old.older);
        EXPECT_EQ(old.dir.read(std::string(kActionLogFile) + ".imported"), old.newest);
        // Numbers go on from the highest imported.
        log.track(mute(1, 90), "", {});
        log.track(mute(3, 91), "", {});
        EXPECT_EQ(log.entry(1, 10)->target, 90);
        EXPECT_EQ(log.entry(3, 1)->target, 91);
    }
    // A file of that name written again (an older version run once more) is imported too, and
    // the first copy kept aside stays as it was.
    old.dir.write(std::string(kActionLogFile), R"({"n":11,"at":1797294600,"group":1,"kind":"kick","target":5,"result":"ok"})" "\n");
    ActionLog again([&] { return old.dir.path(); }, clock);
    EXPECT_EQ(again.skippedLines(), 0u);
    EXPECT_EQ(numbers(again.page(1, std::nullopt, 0, 10)), (std::vector<int64_t>{11, 10, 9, 8, 7}));
    EXPECT_EQ(old.dir.read(std::string(kActionLogFile) + ".imported"), old.newest);
    EXPECT_TRUE(fs::exists(old.main.string() + ".imported-2"));
}

// A record whose writer writes only when asked to (flush), so a test knows what is in the
// database and what still waits in the queue.
ActionLogOptions writtenOnFlush() {
    ActionLogOptions o;
    o.gather = std::chrono::hours(1);
    return o;
}

TEST(ActionLogFile, ResultsAndUndoesWaitingInTheQueueAreSeenBeforeTheyAreWritten) {
    TempDir dir;
    platform::VirtualClock clock;
    {
        ActionLog log([&] { return dir.path(); }, clock, writtenOnFlush());
        log.track(mute(1, 11), "小美", {})(Json::object());
        auto undo = log.track(undoOf(1, 11, 1), "", {});
        log.flush();  // both written, the undo still pending
        EXPECT_TRUE(log.undoPending(1, 1));
        EXPECT_FALSE(log.entry(1, 1)->undone);
        undo(Json::object());  // its result waits in the queue
        EXPECT_FALSE(log.undoPending(1, 1));
        EXPECT_TRUE(log.entry(1, 1)->undone);
        EXPECT_TRUE(log.entry(1, 2)->ok());
        auto p = log.page(1, std::nullopt, 0, 10);
        ASSERT_EQ(p.entries.size(), 2u);
        EXPECT_TRUE(p.entries[0].ok());
        EXPECT_TRUE(p.entries[1].undone);
        // A result for an entry that is itself still queued.
        auto late = log.track(mute(1, 12), "", {});
        late(fail("retcode=100 no"));
        EXPECT_EQ(log.entry(1, 3)->result, "retcode=100 no");
    }
    ActionLog again([&] { return dir.path(); }, clock, writtenOnFlush());
    EXPECT_TRUE(again.entry(1, 1)->undone);
    EXPECT_FALSE(again.undoPending(1, 1));
    EXPECT_EQ(again.entry(1, 3)->result, "retcode=100 no");
}

TEST(ActionLogPage, PagesNewestFirstByNumberAndByMember) {
    TempDir dir;
    platform::VirtualClock clock;
    ActionLog log([&] { return dir.path(); }, clock, writtenOnFlush());
    // 25 entries in group 1 (members 100, 101, 102 in turn), 3 in group 2.
    for (int i = 0; i < 25; ++i) log.track(mute(1, 100 + i % 3), "", {})(Json::object());
    log.flush();
    for (int i = 0; i < 3; ++i) log.track(mute(2, 100), "", {});
    auto first = log.page(1, std::nullopt, 0, 10);
    EXPECT_EQ(first.total, 25u);
    EXPECT_EQ(numbers(first), (std::vector<int64_t>{25, 24, 23, 22, 21, 20, 19, 18, 17, 16}));
    EXPECT_TRUE(first.more);
    // The page below a number: exactly `limit` left is not "more", one past it is.
    struct Case {
        int64_t before;
        std::size_t limit;
        int64_t newest;
        std::size_t count;
        bool more;
    } cases[] = {{16, 10, 15, 10, true}, {11, 10, 10, 10, false}, {12, 10, 11, 10, true},
                 {2, 10, 1, 1, false},   {1, 10, 0, 0, false},    {999, 1, 25, 1, true}};
    for (const auto& c : cases) {
        auto p = log.page(1, std::nullopt, c.before, c.limit);
        ASSERT_EQ(p.entries.size(), c.count) << "before " << c.before;
        if (c.count > 0) EXPECT_EQ(p.entries.front().n, c.newest) << "before " << c.before;
        EXPECT_EQ(p.more, c.more) << "before " << c.before;
        EXPECT_EQ(p.total, 25u);
    }
    // One member: entries 2, 5, 8 … 23 are member 101's.
    auto member = log.page(1, 101, 0, 3);
    EXPECT_EQ(member.total, 8u);
    EXPECT_EQ(numbers(member), (std::vector<int64_t>{23, 20, 17}));
    EXPECT_EQ(numbers(log.page(1, 101, 17, 3)), (std::vector<int64_t>{14, 11, 8}));
    EXPECT_EQ(log.page(1, 999, 0, 3).total, 0u);
    // Entries still in the queue are counted and listed with those written.
    EXPECT_EQ(log.page(2, 100, 0, 10).total, 3u);
    EXPECT_EQ(log.page(2, std::nullopt, 0, 10).entries.front().result, "pending");
    log.flush();
    EXPECT_EQ(numbers(log.page(2, std::nullopt, 0, 10)), (std::vector<int64_t>{3, 2, 1}));
}

TEST(ActionLogRetention, EntriesOlderThanTheSettingGoAndNumbersGoOn) {
    TempDir dir;
    platform::VirtualClock clock;
    int64_t days = 0;  // the default, 90
    ActionLogOptions opts;
    opts.keepDays = [&] { return days; };
    ActionLog log([&] { return dir.path(); }, clock, opts);
    log.track(mute(1, 11), "", {})(Json::object());
    clock.advance(1s);
    log.track(mute(1, 12), "", {})(Json::object());
    log.track(mute(2, 21), "", {})(Json::object());
    log.flush();
    // 90 days after the first: still kept at the bound, gone one second past it.
    clock.advance(std::chrono::hours(24 * 90) - 1s);
    EXPECT_EQ(log.dropExpired(), 0u);
    clock.advance(1s);
    EXPECT_EQ(log.dropExpired(), 1u);
    EXPECT_FALSE(log.entry(1, 1));
    EXPECT_TRUE(log.entry(1, 2));
    EXPECT_EQ(log.page(1, std::nullopt, 0, 10).total, 1u);
    // A shorter setting takes the rest; the numbers still go on.
    days = 1;
    clock.advance(std::chrono::hours(24));
    log.track(mute(1, 13), "", {})(Json::object());
    log.flush();
    EXPECT_EQ(log.dropExpired(), 2u);
    EXPECT_EQ(numbers(log.page(1, std::nullopt, 0, 10)), (std::vector<int64_t>{3}));
    EXPECT_EQ(log.page(2, std::nullopt, 0, 10).total, 0u);
    log.track(mute(2, 22), "", {});
    EXPECT_EQ(log.entry(2, 2)->target, 22);
}

TEST(ActionLogFile, ACrashBetweenTheEntryAndItsResultLeavesItPendingAndNumbersGoOn) {
    TempDir dir;
    platform::VirtualClock clock;
    const pid_t child = fork();
    if (child == 0) {
        // The program dies with the second action on its way: no destructor runs.
        auto* log = new ActionLog([&] { return dir.path(); }, clock);
        log->track(mute(1, 11), "", {})(Json::object());
        log->track(mute(1, 12), "", {});
        log->flush();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ActionLog again([&] { return dir.path(); }, clock);
    EXPECT_TRUE(again.entry(1, 1)->ok());
    ASSERT_TRUE(again.entry(1, 2));
    EXPECT_EQ(again.entry(1, 2)->result, "pending");
    EXPECT_FALSE(again.undoPending(1, 1));
    again.track(mute(1, 13), "", {});
    EXPECT_EQ(again.entry(1, 3)->target, 13);
}

TEST(ActionLogFile, AFailedWriteKeepsTheActionGoingAndTheRecentEntriesKnown) {
    TempDir dir;
    platform::VirtualClock clock;
    // The account folder is a file: nothing can be written below it.
    const fs::path blocked = dir.write("blocked", "x");
    ActionLogOptions opts;
    opts.maxUnwritten = 3;
    ActionLog log([&] { return blocked; }, clock, opts);
    bool answered = false;
    auto done = log.track(mute(1, 11), "", [&](Result<Json> r) { answered = r.has_value(); });
    done(Json::object());
    EXPECT_TRUE(answered);
    EXPECT_TRUE(log.entry(1, 1));  // still known while the program runs
    auto undo = log.track(undoOf(1, 11, 1), "", {});
    EXPECT_TRUE(log.undoPending(1, 1));
    undo(Json::object());
    EXPECT_FALSE(log.undoPending(1, 1));
    EXPECT_TRUE(log.entry(1, 1)->undone);
    log.track(mute(1, 12), "", {});
    EXPECT_EQ(numbers(log.page(1, std::nullopt, 0, 10)), (std::vector<int64_t>{3, 2, 1}));  // at the bound
    log.track(mute(1, 13), "", {});
    EXPECT_EQ(numbers(log.page(1, std::nullopt, 0, 10)), (std::vector<int64_t>{4, 3, 2}));  // the oldest went
}

TEST(ActionLogFile, ABatchThatCannotBeWrittenStaysQueuedAndIsWrittenLater) {
    TempDir dir;
    platform::VirtualClock clock;
    ActionLog log([&] { return dir.path(); }, clock, writtenOnFlush());
    log.track(mute(1, 11), "", {})(Json::object());
    log.flush();
    {
        // Another connection holds the write lock past the wait of a writer (a few seconds).
        auto other = core::openAccountDb(dir.path());
        ASSERT_TRUE(other);
        auto busy = platform::SqliteTransaction::begin(*other);
        ASSERT_TRUE(busy);
        auto pending = log.track(mute(1, 12), "", {});
        log.flush();  // fails: the batch goes back to the queue
        pending(Json::object());
        EXPECT_TRUE(log.entry(1, 2)->ok());
        EXPECT_EQ(log.page(1, std::nullopt, 0, 10).total, 2u);
    }
    log.track(mute(1, 13), "", {});
    log.flush();
    ActionLog again([&] { return dir.path(); }, clock);
    EXPECT_EQ(numbers(again.page(1, std::nullopt, 0, 10)), (std::vector<int64_t>{3, 2, 1}));
    EXPECT_TRUE(again.entry(1, 2)->ok());
}

TEST(ActionLogFile, EachAccountHasItsOwnRecord) {
    TempDir dir;
    platform::VirtualClock clock;
    fs::path account = dir / "a";
    ActionLog log([&] { return account; }, clock);
    auto late = log.track(mute(1, 11), "", {});
    log.track(mute(1, 12), "", {});
    account = dir / "b";
    log.track(mute(1, 21), "", {});
    late(Json::object());  // the answer of the first account's action: not put on the second's
    EXPECT_EQ(numbers(log.page(1, std::nullopt, 0, 10)), (std::vector<int64_t>{1}));
    EXPECT_EQ(log.entry(1, 1)->target, 21);
    EXPECT_EQ(log.entry(1, 1)->result, "pending");
    account = dir / "a";
    EXPECT_EQ(numbers(log.page(1, std::nullopt, 0, 10)), (std::vector<int64_t>{2, 1}));
    EXPECT_EQ(log.entry(1, 1)->result, "pending");
}

}  // namespace
}  // namespace orvinex::group
