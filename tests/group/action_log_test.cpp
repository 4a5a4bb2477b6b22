#include "group/action_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/clock.hpp"
#include "support/temp_dir.hpp"

namespace orvinex::group {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

Act mute(int64_t group, int64_t user) { return muteAct(group, user, 600, {"模糊词", "广告", 0}); }

std::size_t lines(const fs::path& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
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
        Act undo = muteAct(1, 11, 0, {"撤销操作", "1", 9});
        undo.undoes = 1;
        log.track(undo, "", {})(Json::object());
        log.track(mute(1, 12), "", {});  // never answered: stays pending
        // Undos whose result says they did not happen leave their entries as they were:
        // refused by the peer, or answered "ok" and found without effect.
        for (int64_t group : {3, 4}) {
            log.track(mute(group, 33), "", {})(Json::object());
            Act failed = muteAct(group, 33, 0, {"撤销操作", "1", 9});
            failed.undoes = 1;
            int64_t n = 0;
            auto answered = log.track(failed, "", {}, &n);
            if (group == 3) {
                answered(fail("retcode=1200 x"));
            } else {
                answered(Json::object());
                EXPECT_TRUE(log.entry(group, 1)->undone);
                log.setResult(group, n, kResultUnconfirmed);
            }
            EXPECT_FALSE(log.entry(group, 1)->undone) << group;
        }
    }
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
    for (int64_t group : {3, 4}) EXPECT_FALSE(again.entry(group, 1)->undone) << group;
    EXPECT_EQ(again.entry(4, 2)->result, kResultUnconfirmed);
    // Numbers are per group and go on from the file.
    again.track(mute(1, 13), "", {});
    again.track(mute(2, 23), "", {});
    EXPECT_EQ(again.entry(1, 4)->target, 13);
    EXPECT_EQ(again.entry(2, 2)->target, 23);
    EXPECT_EQ(again.skippedLines(), 0u);
}

TEST(ActionLogFile, DamagedLinesAreSkippedAndCountedTheRestIsRead) {
    TempDir dir;
    platform::VirtualClock clock;
    {
        ActionLog log([&] { return dir.path(); }, clock);
        log.track(mute(1, 11), "", {})(Json::object());
        log.track(mute(1, 12), "", {})(Json::object());
    }
    {
        std::ofstream out(dir / std::string(kActionLogFile), std::ios::app | std::ios::binary);
        out << "not json\n" << "[1,2]\n" << "{\"n\":\"x\",\"group\":1}\n";
        out << "{\"n\":3,\"time\":\"2027-01-02 13:05:09\",\"group\":1,\"kind\":\"mute\",\"tar";  // cut short
    }
    ActionLog again([&] { return dir.path(); }, clock);
    EXPECT_EQ(again.skippedLines(), 4u);
    EXPECT_EQ(again.page(1, std::nullopt, 0, 10).total, 2u);
    EXPECT_TRUE(again.entry(1, 2)->ok());
    // The next entry starts on a line of its own and is read back.
    again.note([] {
        LogEntry e;
        e.group = 1;
        e.kind = std::string(kKindListAdd);
        e.list = "blacklist";
        e.target = 5;
        return e;
    }());
    ActionLog third([&] { return dir.path(); }, clock);
    ASSERT_TRUE(third.entry(1, 3));
    EXPECT_EQ(third.entry(1, 3)->kind, "list_add");
}

TEST(ActionLogFile, RotatesAtTheLimitKeepingThreeFilesAndPagesNewestFirst) {
    TempDir dir;
    platform::VirtualClock clock;
    const fs::path file = dir / std::string(kActionLogFile);
    ActionLogOptions small;
    small.maxBytes = 2000;
    {
        ActionLog log([&] { return dir.path(); }, clock, small);
        for (int i = 0; i < 60; ++i) log.track(mute(1, 100 + i), "", {})(Json::object());
        EXPECT_LE(fs::file_size(file), small.maxBytes);
        EXPECT_TRUE(fs::exists(file.string() + ".1"));
        EXPECT_TRUE(fs::exists(file.string() + ".2"));
        EXPECT_FALSE(fs::exists(file.string() + ".3"));
        EXPECT_GT(lines(file), 0u);
    }
    ActionLog again([&] { return dir.path(); }, clock, small);
    // An entry kept only in the rotated file is found after the restart.
    std::ifstream current(file);
    std::string firstLine;
    std::getline(current, firstLine);
    const int64_t firstKept = Json::parse(firstLine)["n"].get<int64_t>();
    ASSERT_GT(firstKept, 1);
    ASSERT_TRUE(again.entry(1, firstKept - 1));
    EXPECT_EQ(again.entry(1, firstKept - 1)->target, 100 + firstKept - 2);
    auto page = again.page(1, std::nullopt, 0, 5);
    ASSERT_EQ(page.entries.size(), 5u);
    EXPECT_EQ(page.entries.front().n, 60);  // the newest survive the rotation
    EXPECT_TRUE(page.more);
    EXPECT_LT(page.total, 60u);  // the oldest went with the file dropped
    auto older = again.page(1, std::nullopt, 56, 5);
    EXPECT_EQ(older.entries.front().n, 55);
    EXPECT_EQ(again.page(1, 160, 0, 5).total, 0u);
    EXPECT_EQ(again.page(1, 159, 0, 5).total, 1u);
    EXPECT_EQ(again.skippedLines(), 0u);
}

TEST(ActionLogFile, AFailedWriteKeepsTheActionGoing) {
    TempDir dir;
    platform::VirtualClock clock;
    // The account folder is a file: nothing can be written below it.
    const fs::path blocked = dir.write("blocked", "x");
    ActionLog log([&] { return blocked; }, clock);
    bool answered = false;
    auto done = log.track(mute(1, 11), "", [&](Result<Json> r) { answered = r.has_value(); });
    done(Json::object());
    EXPECT_TRUE(answered);
    EXPECT_TRUE(log.entry(1, 1));  // still known while the program runs
}

}  // namespace
}  // namespace orvinex::group
