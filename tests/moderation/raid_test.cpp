// The anti-raid mode end to end: the engine against the fake OneBot server on the virtual
// clock.

#include <gtest/gtest.h>

#include "support/engine_harness.hpp"

namespace orvinex {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::FakeOneBot;
using test::Reply;

const Json kJoin = FakeOneBot::fixture("event-notice-group_increase.json");
const int64_t kGroup = kJoin["group_id"];
constexpr int64_t kOwner = 20003;

Json joinOf(int64_t member) {
    Json j = kJoin;
    j["user_id"] = member;
    return j;
}

// The first send (from the nth on) whose text contains the words; null after the timeout.
std::optional<test::ApiCall> sendContaining(EngineHarness& h, const std::string& words,
                                            std::chrono::milliseconds timeout = 5s) {
    std::optional<test::ApiCall> found;
    test::waitUntil(
        [&] {
            for (const auto& c : h.server().calls("send_group_msg"))
                if (EngineHarness::textOf(c.params["message"]).find(words) != std::string::npos) {
                    found = c;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

std::size_t sendsContaining(EngineHarness& h, const std::string& words) {
    std::size_t n = 0;
    for (const auto& c : h.server().calls("send_group_msg"))
        if (EngineHarness::textOf(c.params["message"]).find(words) != std::string::npos) ++n;
    return n;
}

// Whether the member was sent the join challenge (a message starting with an at of them).
bool challenged(EngineHarness& h, int64_t member) {
    return test::waitUntil([&] {
        for (const auto& c : h.server().calls("send_group_msg")) {
            const Json& m = c.params["message"];
            if (!m.empty() && m[0].value("type", "") == "at" && m[0]["data"].value("qq", "") == std::to_string(member) &&
                EngineHarness::textOf(m).find("验证") != std::string::npos)
                return true;
        }
        return false;
    }, 5s);
}

std::size_t wholeBans(EngineHarness& h, bool enable) {
    std::size_t n = 0;
    for (const auto& c : h.server().calls("set_group_whole_ban"))
        if (c.params.value("enable", !enable) == enable) ++n;
    return n;
}

const std::string kUsage =
    "用法：设置防炸群 入群数 违规数 分钟（入群数、违规数为1-1000，分钟为1-1440），如：设置防炸群 10 20 10";

TEST(RaidMode, CommandsAndTheirBadInput) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.expectReplies(kGroup, {
        {20002, "member", "开防炸群", "权限不足：需要群主或全局主人身份"},
        {kOwner, "owner", "开防炸群", "已开启防炸群\n1分钟内入群达到10人或违规达到20条时自动进入防护"},
        {kOwner, "owner", "开防炸群", "防炸群当前已开"},
        {kOwner, "owner", "设置防炸群 0 20 10", kUsage},
        {kOwner, "owner", "设置防炸群 -1 20 10", kUsage},
        {kOwner, "owner", "设置防炸群 10 1001 10", kUsage},
        {kOwner, "owner", "设置防炸群 10 20 1441", kUsage},
        {kOwner, "owner", "设置防炸群 10 20 0", kUsage},
        {kOwner, "owner", "设置防炸群 10 20", kUsage},
        {kOwner, "owner", "设置防炸群 a b c", kUsage},
        {kOwner, "owner", "设置防炸群 1000 1 1440", "防炸群已设置：1分钟内入群1000人或违规1条，防护1440分钟"},
        {20002, "member", "解除防护", "权限不足：需要群主/管理员/授权成员身份"},
        {20004, "admin", "解除防护", "当前未处于防炸群防护中"},
        {test::kMaster, "member", "关防炸群", "已关闭防炸群"},
        {kOwner, "owner", "关防炸群", "防炸群当前已关"},
    });
}

// Ten joins within a minute (every 5 seconds) with the mode on and verification off.
void raid(EngineHarness& h) {
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.raid_on = true;
        g.verify_on = false;
    });
    for (int64_t i = 1; i <= 9; ++i) {
        h.push(joinOf(30000 + i));
        h.advance(5s);
    }
    EXPECT_EQ(wholeBans(h, true), 0u) << "nine joins are below the threshold";
    EXPECT_EQ(h.server().callCount("send_group_msg"), 0u) << "no verification before the protection";
    h.push(joinOf(30010));
    ASSERT_TRUE(h.server().waitForCall("set_group_whole_ban"));
    EXPECT_EQ(h.server().calls("set_group_whole_ban")[0].params["enable"], true);
    EXPECT_TRUE(sendContaining(h, "检测到疑似炸群（1分钟内入群10人），已开启全员禁言10分钟，新成员需完成入群验证"));
    EXPECT_TRUE(h.waitLogged(fmt::format("[防护] 群 {} 进入防炸群模式：1分钟内入群10人", kGroup)));
    EXPECT_TRUE(challenged(h, 30010)) << "the join that started the protection is verified";
}

TEST(RaidMode, TenJoinsInAMinuteMuteTheGroupVerifyNewcomersAndEndOnTime) {
    EngineHarness h;
    raid(h);
    h.push(joinOf(30011));
    EXPECT_TRUE(challenged(h, 30011));
    EXPECT_EQ(sendsContaining(h, "检测到疑似炸群"), 1u);
    h.advance(9min);
    EXPECT_EQ(wholeBans(h, false), 0u);
    h.advance(61s);
    ASSERT_TRUE(test::waitUntil([&] { return wholeBans(h, false) == 1; }, 5s));
    EXPECT_TRUE(sendContaining(h, "防炸群防护已解除"));
    // After the protection, a newcomer is not verified (verification is off).
    while (h.nextSend(300ms)) {
    }
    h.push(joinOf(30020));
    EXPECT_TRUE(h.noMoreSends());
}

TEST(RaidMode, AProtectionSurvivesARestartAndEndsOnTime) {
    EngineHarness h;
    raid(h);
    h.restart([&] { h.clock().advance(4min); });
    h.push(joinOf(30012));
    EXPECT_TRUE(challenged(h, 30012)) << "the protection holds after the restart";
    h.advance(5min);
    EXPECT_EQ(wholeBans(h, false), 0u);
    h.advance(61s);
    ASSERT_TRUE(test::waitUntil([&] { return wholeBans(h, false) == 1; }, 5s));
    EXPECT_TRUE(sendContaining(h, "防炸群防护已解除"));
}

TEST(RaidMode, AProtectionThatEndsWhileTheLinkIsDownIsLiftedOnceItIsBack) {
    EngineHarness h;
    raid(h);
    h.app().bot()->link().DisconnectBot();
    ASSERT_TRUE(test::waitUntil([&] { return !h.bot().link().online(); }, 5s));
    h.advance(11min);
    EXPECT_EQ(wholeBans(h, false), 0u);
    ASSERT_TRUE(h.app().bot()->link().ConnectBot().success);
    ASSERT_TRUE(test::waitUntil([&] { return h.bot().link().online(); }, 5s));
    h.advance(5s);
    ASSERT_TRUE(test::waitUntil([&] { return wholeBans(h, false) == 1; }, 5s));
    ASSERT_TRUE(test::waitUntil([&] { return h.bot().quiet(); }, 5s));
    // On record: the mute and one unmute that was done, none failed for want of a link.
    auto page = h.engine().actions().page(kGroup, 0, 0, 10);
    ASSERT_EQ(page.entries.size(), 2u);
    EXPECT_EQ(page.entries[0].kind, "whole_unmute");
    EXPECT_EQ(page.entries[0].result, "ok");
    // The mute ended by itself: its undo says so and does nothing.
    ASSERT_TRUE(sendContaining(h, "防炸群防护已解除"));
    h.takeSends();
    h.say(kGroup, kOwner, fmt::format("撤销操作{}", page.entries[1].n), "owner");
    EXPECT_EQ(h.nextReplyText(), fmt::format("操作{}的效果已结束", page.entries[1].n));
    EXPECT_EQ(wholeBans(h, false), 1u);
}

TEST(RaidMode, AManagerEndsTheProtectionEarly) {
    EngineHarness h;
    raid(h);
    h.say(kGroup, 20004, "解除防护", "admin");
    ASSERT_TRUE(test::waitUntil([&] { return wholeBans(h, false) == 1; }, 5s));
    EXPECT_TRUE(sendContaining(h, "防炸群防护已解除"));
    h.advance(11min);
    EXPECT_EQ(wholeBans(h, false), 1u) << "the ended protection's timer does nothing";
}

TEST(RaidMode, AFailedWholeMuteIsReportedAndNewcomersAreStillVerified) {
    EngineHarness h;
    h.server().script("set_group_whole_ban", Reply::failed(102, "not admin"));
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.raid_on = true;
        g.raid_joins = 2;
    });
    h.push(joinOf(30001));
    h.push(joinOf(30002));
    auto report = sendContaining(h, "开启全员禁言失败");
    ASSERT_TRUE(report);
    EXPECT_NE(EngineHarness::textOf(report->params["message"]).find("1分钟内入群2人"), std::string::npos);
    EXPECT_TRUE(h.waitLogged(fmt::format("群 {} 开启全员禁言失败", kGroup)));
    h.push(joinOf(30003));
    EXPECT_TRUE(challenged(h, 30003));
}

TEST(RaidMode, HitsOfTheDetectionStartTheProtection) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.raid_on = true;
        g.raid_hits = 3;
        g.raid_minutes = 2;
        g.detect_on = true;
        g.fuzzy = {"广告词"};
    });
    for (int i = 0; i < 3; ++i) h.say(kGroup, 40001 + i, "看广告词");
    EXPECT_TRUE(sendContaining(h, "检测到疑似炸群（1分钟内违规3条），已开启全员禁言2分钟"));
}

TEST(RaidMode, JoinsSpreadOverMoreThanAMinuteDoNotCount) {
    struct Case {
        const char* name;
        int64_t limit;
        std::chrono::seconds gap;
        int joins;
        bool offAndOnBetween;  // "关防炸群" then "开防炸群" after the first join
        bool starts;
    } cases[] = {
        {"joins 31 s apart", 3, 31s, 6, false, false},
        {"two joins exactly a minute apart", 2, 60s, 2, false, false},
        {"two joins a second less apart", 2, 59s, 2, false, true},
        {"a join counted before the mode was switched off and on", 2, 1s, 2, true, false},
    };
    for (const auto& c : cases) {
        EngineHarness h;
        h.switchOn(kGroup, [&](core::GroupCfg& g) {
            g.raid_on = true;
            g.raid_joins = c.limit;
        });
        for (int64_t i = 1; i <= c.joins; ++i) {
            if (i > 1) h.advance(c.gap);
            h.push(joinOf(30000 + i));
            if (i == 1 && c.offAndOnBetween) {
                h.say(kGroup, kOwner, "关防炸群", "owner");
                h.say(kGroup, kOwner, "开防炸群", "owner");
            }
        }
        EXPECT_EQ(h.callsSoFar("set_group_whole_ban"), c.starts ? 1u : 0u) << c.name;
    }
}

TEST(RaidMode, AFailedUnmuteAtTheEndIsTriedAgain) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.raid_on = true;
        g.raid_joins = 2;
        g.raid_minutes = 1;
    });
    h.push(joinOf(30001));
    h.push(joinOf(30002));
    ASSERT_TRUE(h.server().waitForCall("set_group_whole_ban"));
    h.server().scriptOnce("set_group_whole_ban", Reply::failed(1200, "timeout"));
    h.advance(61s);
    ASSERT_TRUE(test::waitUntil([&] { return wholeBans(h, false) == 1; }, 5s));
    EXPECT_TRUE(h.waitLogged(fmt::format("[防护] 群 {} 关闭全员禁言失败（第 1 次）", kGroup)));
    h.advance(28s);
    EXPECT_EQ(h.callsSoFar("set_group_whole_ban"), 2u) << "not before the pause (30 s after the failure)";
    h.advance(2s);
    ASSERT_TRUE(test::waitUntil([&] { return wholeBans(h, false) == 2; }, 5s));
    h.advance(5min);
    EXPECT_EQ(wholeBans(h, false), 2u) << "done: not tried again";
}

}  // namespace
}  // namespace orvinex
