#include "engage/sched.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "support/engine_harness.hpp"

namespace orvinex::engage {
namespace {

using namespace std::chrono_literals;
using core::GroupCfg;
using core::LoopTask;
using test::EngineHarness;

constexpr int64_t kGroup = 100;
constexpr int64_t kOwner = 20001;
constexpr int64_t kMember = 20003;

// The harness's clock starts at 08:30:00 local time.
TEST(ParseTrailNum, PositiveDecimalsOnly) {
    const std::pair<std::string, std::optional<int64_t>> cases[] = {
        {" 3 ", 3},          {"12", 12},          {"0", std::nullopt}, {"-1", std::nullopt}, {"+2", std::nullopt},
        {"abc", std::nullopt}, {"", std::nullopt}, {"99999999999999999999", std::nullopt},
        // Full-width digits, as phones type them.
        {"３", 3}, {" １２ ", 12}, {"０", std::nullopt}, {"１a", std::nullopt}};
    for (const auto& [text, n] : cases) EXPECT_EQ(parseTrailNum(text), n) << text;
}

TEST(GroupKeyNumber, OnlyCanonicalGroupNumbers) {
    const std::pair<std::string, std::optional<int64_t>> cases[] = {
        {"824315907", 824315907}, {"speech_stats", std::nullopt}, {"offi", std::nullopt},
        {"0", std::nullopt},      {"0123", std::nullopt},         {"-5", std::nullopt},
        {"12a", std::nullopt},    {"99999999999999999999", std::nullopt}};
    for (const auto& [key, n] : cases) EXPECT_EQ(groupKeyNumber(key), n) << key;
}

TEST(Sched, CommandsManageBothLists) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.expectReplies(kGroup, {
        {kMember, "member", "查定时任务列表", "定时任务列表\n暂无任务，添加：添加定时任务 小时 分钟 内容"},
        {kMember, "member", "查循环任务列表", "循环任务列表\n暂无任务，添加：添加循环任务 间隔 内容"},
        {kMember, "member", "添加定时任务 8 30 早安", "权限不足：需要群主或全局主人身份"},
        {kOwner, "owner", "添加定时任务 8 30", "用法：添加定时任务 小时 分钟 内容\n如：添加定时任务 8 30 早安"},
        {kOwner, "owner", "添加定时任务 24 0 x", "时间无效：小时 0-23，分钟 0-59\n如：添加定时任务 8 30 早安"},
        {kOwner, "owner", "添加定时任务 8 60 x", "时间无效：小时 0-23，分钟 0-59\n如：添加定时任务 8 30 早安"},
        {kOwner, "owner", "添加定时任务 99999999999999999999 0 x", "时间无效：小时 0-23，分钟 0-59\n如：添加定时任务 8 30 早安"},
        {kOwner, "owner", "添加定时任务 7 5 早安  各位   今天", "已添加定时任务1：每天 07:05\n内容：早安 各位 今天"},
        {kOwner, "owner", "添加循环任务 x", "用法：添加循环任务 间隔 内容\n如：添加循环任务 10分钟 检查群公告\n间隔支持：30秒 / 10分钟 / 2小时 / 1天，纯数字按分钟"},
        {kOwner, "owner", "添加循环任务 5秒 x", "间隔太短，最小 10 秒"},
        {kOwner, "owner", "添加循环任务 abc x", "间隔无效：如 30秒 / 10分钟 / 2小时 / 1天，纯数字按分钟"},
        {kOwner, "owner", "添加循环任务 10 看公告", "已添加循环任务1：每10分0秒\n内容：看公告\n下次执行：08:40:00"},
        {kMember, "member", "查定时任务列表", "定时任务列表（共 1 个）\n1. 07:05 早安 各位 今天"},
        {kMember, "member", "查循环任务列表", "循环任务列表（共 1 个）\n1. 每10分0秒 看公告"},
        {kMember, "member", "查定时任务 1", "定时任务1\n时间：每天 07:05\n内容：早安 各位 今天"},
        {kMember, "member", "查定时任务 2", "定时任务 2 不存在（共 1 个）"},
        {kMember, "member", "查循环任务1", "循环任务1\n间隔：每10分0秒\n内容：看公告\n下次执行：08:40:00"},
        {kOwner, "owner", "开定时任务", "已开定时任务（共 1 个）"},
        {kOwner, "owner", "开定时任务", "定时任务当前已开"},
        {kOwner, "owner", "关循环任务", "循环任务当前已关"},
        {kMember, "member", "删定时任务 1", "权限不足：需要群主或全局主人身份"},
        {kOwner, "owner", "删定时任务 3", "定时任务 3 不存在（共 1 个）"},
        {kOwner, "owner", "删定时任务 1", "已删除定时任务1（07:05 早安 各位 今天）"},
        {kOwner, "owner", "删循环任务 1", "已删除循环任务1（每10分0秒 看公告）"},
    });
    // An argument that does not parse gets the usage line (the owner meant the command).
    const std::pair<const char*, const char*> unparsed[] = {
        {"删定时任务abc", "用法：删定时任务序号（如：删定时任务1；查定时任务列表 可看序号）"},
        {"查循环任务 x", "用法：查循环任务序号（如：查循环任务1），或 查循环任务列表"},
        {"删循环任务 0", "用法：删循环任务序号（如：删循环任务1；查循环任务列表 可看序号）"},
    };
    for (const auto& [text, usage] : unparsed) {
        h.say(kGroup, kOwner, text, "owner");
        EXPECT_EQ(h.nextReplyText(), usage) << text;
    }
    EXPECT_TRUE(h.noMoreSends());
    auto g = h.groups().find(kGroup);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->sched_on);
    EXPECT_TRUE(g->sched_tasks.empty());
    EXPECT_TRUE(g->loop_tasks.empty());
}

TEST(Sched, TimedMessagePostsOnceInItsMinute) {
    EngineHarness h;
    h.switchOn(kGroup);
    for (int i = 0; i < 2; ++i) {  // the same time and text twice post once
        h.say(kGroup, kOwner, "添加定时任务 8 31 早安", "owner");
        h.nextReplyText();
    }
    h.say(kGroup, kOwner, "开定时任务", "owner");
    EXPECT_EQ(h.nextReplyText(), "已开定时任务（共 2 个）");
    h.advance(59s);  // 08:30:59
    EXPECT_TRUE(h.noMoreSends());
    // Second by second through 08:31:00–08:31:59 and beyond (each send is answered before the
    // clock moves on, as it would be in real time).
    for (int i = 0; i < 70; ++i) h.advance(1s);
    auto send = h.nextSend();
    ASSERT_TRUE(send);
    EXPECT_EQ(send->params["group_id"], kGroup);
    EXPECT_EQ(EngineHarness::textOf(send->params["message"]), "早安");
    EXPECT_TRUE(h.noMoreSends());
    EXPECT_TRUE(h.waitLogged("[群事件] 定时任务触发 群 100：早安"));
}

TEST(Sched, LoopingMessagePostsEveryIntervalAndMovesOnWhileOff) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.say(kGroup, kOwner, "添加循环任务 10秒 喝水", "owner");
    EXPECT_EQ(h.nextReplyText(), "已添加循环任务1：每10秒\n内容：喝水\n下次执行：08:30:10");
    h.say(kGroup, kOwner, "开循环任务", "owner");
    EXPECT_EQ(h.nextReplyText(), "已开循环任务（共 1 个）");
    for (int round = 0; round < 3; ++round) {
        h.advance(9s);
        EXPECT_TRUE(h.noMoreSends()) << round;
        h.advance(1s);
        EXPECT_EQ(h.nextReplyText(), "喝水") << round;
    }
    // Off: a due task posts nothing, but its next time moves on and is kept.
    h.say(kGroup, kOwner, "关循环任务", "owner");
    EXPECT_EQ(h.nextReplyText(), "已关循环任务（共 1 个）");
    h.advance(25s);
    EXPECT_TRUE(h.noMoreSends());
    const int64_t now = h.clock().unixSeconds();
    auto g = h.groups().find(kGroup);
    ASSERT_TRUE(g);
    ASSERT_EQ(g->loop_tasks.size(), 1u);
    EXPECT_GT(g->loop_tasks[0].next, now);
    EXPECT_LE(g->loop_tasks[0].next, now + 10);
}

TEST(Sched, LoopTimesAreArmedRaisedAndReArmedAfterTheClockWentBack) {
    EngineHarness h;
    const int64_t start = h.clock().unixSeconds();
    h.switchOn(kGroup, [&](GroupCfg& g) {
        g.loop_on = true;
        g.loop_tasks = {
            LoopTask{60, "未启动", 0},
            LoopTask{3, "太短", start + 2},
            // Far beyond one interval ahead, as after the clock was set back a day.
            LoopTask{30, "回拨", start + 86400},
        };
    });
    h.advance(1s);
    auto g = h.groups().find(kGroup);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->loop_tasks[0].next, start + 1 + 60);
    EXPECT_EQ(g->loop_tasks[1].interval, kMinLoopInterval);
    EXPECT_EQ(g->loop_tasks[2].next, start + 1 + 30);
    // A far-off time from a hand-edited file is shown without overflowing.
    h.updateGroup(kGroup, [](GroupCfg& g) { g.loop_tasks.push_back(LoopTask{std::numeric_limits<int64_t>::max(), "远", 1LL << 62}); });
    h.say(kGroup, 20003, "查循环任务 4");
    EXPECT_EQ(h.nextReplyText(), "循环任务4\n间隔：每106751991167300天15小时30分7秒\n内容：远\n下次执行：--:--:--");
    h.updateGroup(kGroup, [](GroupCfg& g) { g.loop_tasks.pop_back(); });
    h.advance(1s);  // the raised task falls due at start + 2
    EXPECT_EQ(h.nextReplyText(), "太短");
    h.advance(29s);  // start + 31: the re-armed task posts instead of waiting a day
    std::vector<std::string> texts;
    while (auto send = h.nextSend(1s)) texts.push_back(EngineHarness::textOf(send->params["message"]));
    EXPECT_EQ(texts, (std::vector<std::string>{"太短", "太短", "回拨"}));
}

TEST(Sched, WalksOnlyRealGroupRecords) {
    EngineHarness h;
    h.switchOn(kGroup, [&](GroupCfg& g) {
        g.loop_on = true;
        g.loop_tasks = {LoopTask{10, "真群", 1}};
    });
    // A counter file in the same folder that happens to read as a record with a due task.
    const auto dir = h.groups().dir();
    const std::string lookalike =
        R"({"script_on":true,"loop_on":true,"loop_tasks":[{"interval":10,"text":"假群","next":1}]})";
    for (const char* name : {"speech_stats.json", "0123.json"}) {
        std::ofstream(dir / name) << lookalike;
    }
    h.groups().flush();
    ASSERT_TRUE(h.groups().load());
    // The store loads only files named by a group number; neither lookalike is a record.
    EXPECT_FALSE(h.groups().all().contains("speech_stats"));
    EXPECT_FALSE(h.groups().all().contains("0123"));
    h.advance(2s);
    auto send = h.nextSend();
    ASSERT_TRUE(send);
    EXPECT_EQ(send->params["group_id"], kGroup);
    EXPECT_EQ(EngineHarness::textOf(send->params["message"]), "真群");
    EXPECT_TRUE(h.noMoreSends());
    h.groups().flush();
    EXPECT_FALSE(std::filesystem::exists(dir / "0.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "123.json"));
}

}  // namespace
}  // namespace orvinex::engage
