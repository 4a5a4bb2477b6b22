#include "moderation/curfew.hpp"

#include <gtest/gtest.h>

#include "core/curfew_schedule.hpp"
#include "support/engine_harness.hpp"

namespace orvinex::moderation {

using core::activeCurfew;
using core::CurfewPeriod;
using core::curfewPeriodText;
using core::kEveryDay;
using core::nextCurfewChange;
using core::parseCurfewPeriod;
using core::parseCurfewPeriods;
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::FakeOneBot;

constexpr int64_t kGroup = 100;
constexpr int64_t kOwner = 20003;
constexpr int64_t kAdmin = 20004;

TEST(CurfewPeriods, ParsedAsTypedAndWrittenInOneForm) {
    struct Case {
        std::string typed;
        std::optional<std::string> written;  // nothing: refused
        uint8_t days;
    } cases[] = {
        {"23:00-07:00", "23:00-07:00", kEveryDay},
        {"7:05-9:30", "07:05-09:30", kEveryDay},
        {"22:00-24:00", "22:00-00:00", kEveryDay},
        {"23：00～07：00", "23:00-07:00", kEveryDay},
        {"周一至周五 23:30-06:30", "周一至周五 23:30-06:30", 0x3e},
        {"星期一 星期三 10:00-11:00", "周一、周三 10:00-11:00", 0x0a},
        {"周六、周日 22:00-08:00", "周六、周日 22:00-08:00", 0x41},
        {"周末 22:00-08:00", "周六、周日 22:00-08:00", 0x41},
        {"工作日 12:00-13:00", "周一至周五 12:00-13:00", 0x3e},
        {"周五至周一 01:00-02:00", "周一、周五、周六、周日 01:00-02:00", 0x63},
        {"每天 00:00-00:01", "00:00-00:01", kEveryDay},
        {"23:00-23:00", std::nullopt, 0},
        {"24:00-07:00", std::nullopt, 0},
        {"23:60-07:00", std::nullopt, 0},
        {"23:00", std::nullopt, 0},
        {"23-07", std::nullopt, 0},
        {"周八 23:00-07:00", std::nullopt, 0},
        {"周一至 23:00-07:00", std::nullopt, 0},
        {"", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto p = parseCurfewPeriod(c.typed);
        ASSERT_EQ(p.has_value(), c.written.has_value()) << c.typed;
        if (!p) continue;
        EXPECT_EQ(curfewPeriodText(*p), *c.written) << c.typed;
        EXPECT_EQ(p->days, c.days) << c.typed;
        EXPECT_EQ(parseCurfewPeriod(curfewPeriodText(*p)), p) << "the written form reads back the same";
    }
}

// Local wall-clock time of the fixed zone UTC+8 on 2026-12-15 (a Tuesday) plus `days`.
platform::TimePoint local(int days, int hour, int minute) {
    // 2026-12-15 00:00 at UTC+8 is 2026-12-14 16:00 UTC.
    return platform::TimePoint{} + std::chrono::seconds(1797264000) + std::chrono::hours(24 * days + hour) +
           std::chrono::minutes(minute);
}

TEST(CurfewPeriods, ARunHoldsFromItsStartUpToItsEndAcrossMidnightOnItsOwnDays) {
    const auto zone = platform::TimeZone::fixed(8h, "UTC+8");
    const std::vector<CurfewPeriod> nightly{*parseCurfewPeriod("23:00-07:00")};
    struct Case {
        platform::TimePoint at;
        bool active;
        platform::TimePoint next;
    } cases[] = {
        {local(0, 22, 59), false, local(0, 23, 0)},
        {local(0, 23, 0), true, local(1, 7, 0)},
        {local(1, 0, 0), true, local(1, 7, 0)},
        {local(1, 6, 59), true, local(1, 7, 0)},
        {local(1, 7, 0), false, local(1, 23, 0)},
    };
    for (const auto& c : cases) {
        auto span = activeCurfew(nightly, c.at, *zone);
        EXPECT_EQ(span.has_value(), c.active) << platform::formatDateTime(c.at);
        EXPECT_EQ(nextCurfewChange(nightly, c.at, *zone), c.next) << platform::formatDateTime(c.at);
    }
    // Friday night only: Saturday early morning is inside, Saturday night is not.
    const std::vector<CurfewPeriod> friday{*parseCurfewPeriod("周五 23:00-07:00")};
    EXPECT_TRUE(activeCurfew(friday, local(4, 6, 0), *zone));   // Saturday 06:00
    EXPECT_FALSE(activeCurfew(friday, local(4, 23, 30), *zone));  // Saturday 23:30
    EXPECT_FALSE(activeCurfew(friday, local(1, 0, 30), *zone));   // Wednesday 00:30
    EXPECT_EQ(nextCurfewChange(friday, local(0, 12, 0), *zone), local(3, 23, 0));
}

std::size_t wholeBans(EngineHarness& h, bool enable) {
    std::size_t n = 0;
    for (const auto& c : h.server().calls("set_group_whole_ban"))
        if (c.params.value("enable", !enable) == enable) ++n;
    return n;
}

bool waitWholeBans(EngineHarness& h, bool enable, std::size_t n) {
    return test::waitUntil([&] { return wholeBans(h, enable) == n; }, 5s);
}

// A manager's own whole-group mute (or its lifting), as the platform reports it.
Json wholeBanNotice(bool on, int64_t operatorId) {
    Json j = FakeOneBot::fixture("event-notice-group_ban-whole.json");
    j["group_id"] = kGroup;
    j["operator_id"] = operatorId;
    j["sub_type"] = on ? "ban" : "lift_ban";
    j["duration"] = on ? -1 : 0;
    return j;
}

// The harness's clock starts at 08:30 local time on a Tuesday; a nightly curfew is set.
void nightly(EngineHarness& h) {
    h.switchOn(kGroup);
    h.expectReplies(kGroup, {
        {kOwner, "owner", "设置宵禁 23:00-07:00", "已添加宵禁时段1：23:00-07:00\n发送「开宵禁」后按时段全员禁言"},
        {kOwner, "owner", "开宵禁", "已开启宵禁\n共1个时段，发送「查宵禁」查看"},
    });
}

TEST(Curfew, CommandsAndTheirBadInput) {
    EngineHarness h;
    h.switchOn(kGroup);
    const std::string usage =
        "用法：设置宵禁 23:00-07:00\n或：设置宵禁 周一至周五 23:30-06:30\n（按时段全员禁言，最多4个时段）";
    h.expectReplies(kGroup, {
        {kAdmin, "admin", "设置宵禁 23:00-07:00", "权限不足：需要群主或全局主人身份"},
        {kOwner, "owner", "查宵禁", "尚未设置宵禁时段\n" + usage},
        {kOwner, "owner", "设置宵禁", usage},
        {kOwner, "owner", "设置宵禁 23:00-23:00", usage},
        {kOwner, "owner", "设置宵禁 周八 23:00-07:00", usage},
        {kOwner, "owner", "设置宵禁 23:00-07:00", "已添加宵禁时段1：23:00-07:00\n发送「开宵禁」后按时段全员禁言"},
        {kOwner, "owner", "设置宵禁 23:00-07:00", "该宵禁时段已存在：23:00-07:00"},
        {kOwner, "owner", "设置宵禁 周一至周五 12:00-13:00", "已添加宵禁时段2：周一至周五 12:00-13:00\n发送「开宵禁」后按时段全员禁言"},
        {kOwner, "owner", "设置宵禁 周六 12:00-13:00", "已添加宵禁时段3：周六 12:00-13:00\n发送「开宵禁」后按时段全员禁言"},
        {test::kMaster, "member", "设置宵禁 周日 12:00-13:00", "已添加宵禁时段4：周日 12:00-13:00\n发送「开宵禁」后按时段全员禁言"},
        {kOwner, "owner", "设置宵禁 周日 14:00-15:00", "宵禁时段最多4个，请先发送「删宵禁N」删除一个"},
        {kOwner, "owner", "删宵禁5", "宵禁时段5不存在，发送「查宵禁」查看"},
        {kOwner, "owner", "删宵禁0", "宵禁时段0不存在，发送「查宵禁」查看"},
        {kOwner, "owner", "删宵禁3", "已删除宵禁时段3：周六 12:00-13:00"},
        {kOwner, "owner", "查宵禁",
         "宵禁：已关闭（发送「开宵禁」开启）\n1. 23:00-07:00\n2. 周一至周五 12:00-13:00\n3. 周日 12:00-13:00"},
        {kOwner, "owner", "开宵禁", "已开启宵禁\n共3个时段，发送「查宵禁」查看"},
        {kOwner, "owner", "开宵禁", "宵禁当前已开"},
    });
    EXPECT_EQ(h.groups().find(kGroup)->curfew_periods,
              (std::vector<std::string>{"23:00-07:00", "周一至周五 12:00-13:00", "周日 12:00-13:00"}));
    EXPECT_EQ(h.server().callCount("set_group_whole_ban"), 0u) << "08:30 is outside every period";
}

TEST(Curfew, AcrossMidnightTheGroupIsMutedAtTheStartAndLiftedAtTheEnd) {
    EngineHarness h;
    nightly(h);
    h.advance(14h + 29min);  // 22:59
    EXPECT_EQ(h.callsSoFar("set_group_whole_ban"), 0u);
    h.advance(1min);  // 23:00
    ASSERT_TRUE(waitWholeBans(h, true, 1));
    EXPECT_EQ(h.nextReplyText(), "宵禁时间到，已开启全员禁言，07:00 解除");
    h.say(kGroup, kOwner, "查宵禁", "owner");
    EXPECT_EQ(h.nextReplyText(), "宵禁：已开启\n1. 23:00-07:00\n当前处于宵禁中，07:00 结束");
    h.advance(7h + 59min);  // 06:59
    EXPECT_EQ(wholeBans(h, false), 0u);
    h.advance(1min);  // 07:00
    ASSERT_TRUE(waitWholeBans(h, false, 1));
    EXPECT_EQ(h.nextReplyText(), "宵禁结束，已解除全员禁言");
    // And the next night again.
    h.advance(16h);
    ASSERT_TRUE(waitWholeBans(h, true, 2));
}

TEST(Curfew, ARestartInsideThePeriodPutsTheMuteBackAndLiftsItOnTime) {
    EngineHarness h;
    nightly(h);
    h.advance(14h + 30min);  // 23:00
    ASSERT_TRUE(waitWholeBans(h, true, 1));
    h.restart([&] { h.clock().advance(4h); });  // up again at 03:00
    ASSERT_TRUE(waitWholeBans(h, true, 2)) << "the mute is put back at start-up";
    EXPECT_EQ(wholeBans(h, false), 0u);
    h.advance(4h);  // 07:00
    ASSERT_TRUE(waitWholeBans(h, false, 1));
}

TEST(Curfew, AnOutageOverThePeriodsEndLiftsTheMuteAtTheReconnect) {
    EngineHarness h;
    nightly(h);
    h.advance(14h + 30min);  // 23:00
    ASSERT_TRUE(waitWholeBans(h, true, 1));
    h.restart([&] { h.clock().advance(9h); });  // up again at 08:00
    ASSERT_TRUE(waitWholeBans(h, false, 1)) << "the mute the schedule set is lifted";
    EXPECT_EQ(wholeBans(h, true), 1u);
}

TEST(Curfew, AWholeGroupMuteSetByHandIsLeftAlone) {
    EngineHarness h;
    nightly(h);
    h.advance(13h);  // 21:30
    h.push(wholeBanNotice(true, kAdmin));
    h.advance(1h + 30min);  // 23:00
    h.drain();
    EXPECT_EQ(h.callsSoFar("set_group_whole_ban"), 0u) << "the group is muted already, by a manager";
    h.advance(8h);  // 07:00
    h.drain();
    EXPECT_EQ(h.callsSoFar("set_group_whole_ban"), 0u) << "the manager's mute is not lifted";
    // Once the manager lifted it, the next night is the schedule's again.
    h.push(wholeBanNotice(false, kAdmin));
    h.advance(16h);
    ASSERT_TRUE(waitWholeBans(h, true, 1));
}

TEST(Curfew, AManagerWhoLiftsTheCurfewsMuteIsObeyedUntilTheNextPeriod) {
    EngineHarness h;
    nightly(h);
    h.advance(14h + 30min);  // 23:00
    ASSERT_TRUE(waitWholeBans(h, true, 1));
    h.push(wholeBanNotice(true, test::kSelf));  // the platform's notice of the schedule's own mute
    h.advance(1h);
    h.push(wholeBanNotice(false, kAdmin));  // 00:00: a manager lifts it
    h.restart([&] { h.clock().advance(1h); });  // a restart at 01:00 does not put it back
    h.advance(6h);  // 07:00
    h.drain();
    EXPECT_EQ(h.callsSoFar("set_group_whole_ban"), 1u) << "neither put back nor lifted again";
    h.advance(16h);  // 23:00 of the next night
    ASSERT_TRUE(waitWholeBans(h, true, 2));
}

TEST(Curfew, SwitchingItOffDuringAPeriodLiftsTheMuteItSet) {
    EngineHarness h;
    nightly(h);
    h.advance(14h + 30min);
    ASSERT_TRUE(waitWholeBans(h, true, 1));
    h.say(kGroup, kOwner, "关宵禁", "owner");
    ASSERT_TRUE(waitWholeBans(h, false, 1));
    h.advance(24h);
    h.drain();
    EXPECT_EQ(h.callsSoFar("set_group_whole_ban"), 2u);
}

}  // namespace
}  // namespace orvinex::moderation
