// The newcomer sandbox end to end: the engine against the fake OneBot server on the virtual
// clock, across a restart and an outage.

#include "moderation/sandbox.hpp"

#include <gtest/gtest.h>

#include "support/engine_harness.hpp"

namespace orvinex::moderation {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::FakeOneBot;
using test::Reply;

constexpr int64_t kGroup = 100;
constexpr int64_t kNewcomer = 40001;
constexpr int64_t kOldTimer = 40002;
const std::string kNotice = " 新成员入群24小时内暂不能发送链接/图片";

void sandboxOn(core::GroupCfg& g) { g.sandbox_on = true; }

void join(EngineHarness& h, int64_t member) {
    Json j = FakeOneBot::fixture("event-notice-group_increase.json");
    j["group_id"] = kGroup;
    j["user_id"] = member;
    h.push(j);
}

// A message of the given segments from a member; its id.
int64_t post(EngineHarness& h, int64_t member, Json segments) {
    Json e = EngineHarness::messageEvent(kGroup, member, "", "member", 0);
    static int64_t next = 9000;
    e["message_id"] = ++next;
    e["message"] = std::move(segments);
    e["raw_message"] = "";
    h.push(e);
    return next;
}

Json seg(const std::string& type, Json data) { return Json::array({{{"type", type}, {"data", std::move(data)}}}); }

bool wasRecalled(EngineHarness& h, int64_t id) {
    h.drain();
    for (const auto& c : h.server().calls("delete_msg"))
        if (c.params["message_id"] == id) return true;
    return false;
}

TEST(Sandbox, CommandsAndTheirRights) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.expectReplies(kGroup, {
        {20002, "admin", "开新人沙盒", "权限不足：需要群主或全局主人身份"},
        {20003, "owner", "开新人沙盒",
         "已开启新人沙盒\n之后入群的新成员在入群24小时内且发言满5条前，发送的链接、二维码、图片、卡片、合并转发和@全体将被撤回"},
        {20003, "owner", "开新人沙盒", "新人沙盒当前已开"},
        {40005, "member", "放行@40001", "权限不足：需要群主/管理员/授权成员身份"},
        {20002, "admin", "放行@40001", "40001 不在新人沙盒中"},
        {20002, "admin", "放行@abc", "用法：放行@x（让新成员提前离开新人沙盒）"},
        {test::kMaster, "member", "关新人沙盒", "已关闭新人沙盒"},
    });
}

TEST(Sandbox, ANewcomersLinkIsRecalledAndTheirTextIsNot) {
    EngineHarness h;
    h.switchOn(kGroup, sandboxOn);
    join(h, kNewcomer);
    const int64_t link = h.say(kGroup, kNewcomer, "看这里 https://a.example.cn/x");
    EXPECT_TRUE(wasRecalled(h, link));
    auto notice = h.takeSends();
    ASSERT_EQ(notice.size(), 1u);
    EXPECT_EQ(notice[0].params["message"][0]["data"]["qq"], std::to_string(kNewcomer));
    EXPECT_EQ(EngineHarness::textOf(notice[0].params["message"]), kNotice);
    EXPECT_FALSE(wasRecalled(h, h.say(kGroup, kNewcomer, "大家好，我是新来的")));
    // Every kind a newcomer may not send yet, and the ones they may.
    struct Case {
        const char* what;
        Json segments;
        bool recalled;
    } cases[] = {
        {"a picture", seg("image", {{"file", "abc.jpg"}}), true},
        {"a card", seg("json", {{"data", "{\"app\":\"com.tencent.miniapp\"}"}}), true},
        {"a forward", seg("forward", {{"id", "123"}}), true},
        {"@全体", seg("at", {{"qq", "all"}}), true},
        {"an at of a member", seg("at", {{"qq", "20002"}}), false},
        {"a face", seg("face", {{"id", "14"}}), false},
    };
    for (const auto& c : cases) {
        h.advance(11s);  // apart, so each breach is a strike of its own
        EXPECT_EQ(wasRecalled(h, post(h, kNewcomer, c.segments)), c.recalled) << c.what;
    }
    // A member who was there before is no newcomer.
    EXPECT_FALSE(wasRecalled(h, h.say(kGroup, kOldTimer, "看这里 https://a.example.cn/x")));
    // The first breach costs no strike, the next four do.
    h.drain();
    (void)h.takeSends();
    h.say(kGroup, 20002, "查违规@40001", "admin");
    const std::string listed = h.nextReplyText();
    EXPECT_TRUE(listed.starts_with("用户40001（40001） 30天内违规 4 次：\n1. 12-15 08:30 新人沙盒（图片）")) << listed;
}

TEST(Sandbox, MembersBeforeTheSwitchAreNoNewcomersAndAReleaseEndsIt) {
    EngineHarness h;
    h.switchOn(kGroup);
    join(h, kOldTimer);  // joined while the sandbox was off
    h.say(kGroup, 20003, "开新人沙盒", "owner");
    EXPECT_TRUE(h.nextReplyText().starts_with("已开启新人沙盒"));
    EXPECT_FALSE(wasRecalled(h, h.say(kGroup, kOldTimer, "www.example.com")));
    join(h, kNewcomer);
    EXPECT_TRUE(wasRecalled(h, h.say(kGroup, kNewcomer, "www.example.com")));
    (void)h.takeSends();
    h.say(kGroup, 20002, "放行@40001", "admin");
    EXPECT_EQ(h.nextReplyText(), "已放行 40001，不再受新人沙盒限制");
    EXPECT_FALSE(wasRecalled(h, h.say(kGroup, kNewcomer, "www.example.com")));
    auto entry = h.engine().actions().page(kGroup, kNewcomer, 0, 10).entries;
    ASSERT_FALSE(entry.empty());
    EXPECT_EQ(entry[0].kind, "sandbox_release");
}

TEST(Sandbox, TheSandboxEndsOnTimeAcrossARestart) {
    EngineHarness h;
    h.switchOn(kGroup, sandboxOn);
    join(h, kNewcomer);   // t0
    join(h, kNewcomer + 1);
    for (int i = 0; i < 5; ++i) h.say(kGroup, kNewcomer, fmt::format("第{}句", i));
    for (int i = 0; i < 4; ++i) h.say(kGroup, kNewcomer + 1, fmt::format("第{}句", i));
    h.drain();
    h.restart();
    h.advance(24h - 1s);
    EXPECT_TRUE(wasRecalled(h, h.say(kGroup, kNewcomer, "www.example.com"))) << "a second before the hours end";
    h.advance(1s);
    EXPECT_FALSE(wasRecalled(h, h.say(kGroup, kNewcomer, "www.example.com"))) << "24 hours and 5 messages";
    // The hours are over, but four messages are not five: whichever ends later.
    EXPECT_TRUE(wasRecalled(h, h.say(kGroup, kNewcomer + 1, "www.example.com")));
    h.say(kGroup, kNewcomer + 1, "第五句");
    EXPECT_FALSE(wasRecalled(h, h.say(kGroup, kNewcomer + 1, "www.example.com")));
}

TEST(Sandbox, ANewcomerOfAnOutageGoesIntoTheSandbox) {
    EngineHarness h;
    h.switchOn(kGroup, sandboxOn);
    auto members = [](std::vector<int64_t> ids) {
        Json list = Json::array();
        for (int64_t id : ids) list.push_back({{"user_id", id}, {"role", "member"}, {"join_time", 0}});
        return list;
    };
    h.server().script("get_group_member_list", Reply::ok(members({1, kOldTimer})));
    h.advance(301s);  // the member list is kept
    ASSERT_TRUE(test::waitUntil([&] { return h.dir().read("雾橙数据/测试/pending.json").find("40002") != std::string::npos; }, 5s));
    h.server().script("get_group_member_list", Reply::ok(members({1, kOldTimer, kNewcomer})));
    h.app().bot()->link().DisconnectBot();
    ASSERT_TRUE(test::waitUntil([&] { return !h.bot().link().online(); }, 5s));
    h.clock().advance(2min);
    ASSERT_TRUE(h.app().bot()->link().ConnectBot().success);
    ASSERT_TRUE(h.waitLogged("[补课] 离线期间新成员 1 人已进入新人沙盒"));
    EXPECT_TRUE(wasRecalled(h, h.say(kGroup, kNewcomer, "www.example.com")));
    EXPECT_FALSE(wasRecalled(h, h.say(kGroup, kOldTimer, "www.example.com")));
}

}  // namespace
}  // namespace orvinex::moderation
