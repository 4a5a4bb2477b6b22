#include "moderation/lurkers.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/strings.hpp"
#include "support/engine_harness.hpp"

namespace orvinex::moderation {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::Reply;

constexpr int64_t kGroup = 100;
constexpr int64_t kOwner = 20003;
constexpr int64_t kDay = 86400;

Json member(int64_t id, int64_t joined, int64_t lastSent, std::string role = "member") {
    return {{"group_id", kGroup}, {"user_id", id},       {"nickname", fmt::format("昵称{}", id)},
            {"card", ""},         {"role", role},        {"join_time", joined},
            {"last_sent_time", lastSent}};
}

TEST(Lurkers, WhoIsListedAndWhoNever) {
    const int64_t now = 1'800'000'000;
    LurkRule rule;
    rule.days = 30;
    rule.graceDays = 7;
    rule.now = now;
    rule.exempt = [](int64_t id) { return id == 9; };
    rule.countedUntil = [&](int64_t id) -> std::optional<int64_t> {
        if (id == 8) return now - 2 * kDay;  // silent for the peer, but counted by the statistics
        return std::nullopt;
    };
    Json members = Json::array({
        member(1, now - 100 * kDay, now - 30 * kDay),      // exactly 30 days: listed
        member(2, now - 100 * kDay, now - 30 * kDay + 1),  // a second short of it: not
        member(3, now - 100 * kDay, 0),                     // never spoke since joining 100 days ago
        member(4, now - 100 * kDay, now - 100 * kDay),      // the join time given as the last speech
        member(5, now - 6 * kDay, 0),                       // joined within the grace days
        member(6, now - 100 * kDay, 0, "admin"),
        member(7, now - 100 * kDay, 0, "owner"),
        member(8, now - 100 * kDay, 0),
        member(9, now - 100 * kDay, 0),                     // white-listed
        member(10, now - 29 * kDay, 0),                     // never spoke, joined 29 days ago
    });
    members[0]["card"] = "小美";
    members.push_back("not a member");
    const auto lurkers = findLurkers(members, rule);
    std::vector<int64_t> ids;
    for (const auto& l : lurkers) ids.push_back(l.id);
    EXPECT_EQ(ids, (std::vector<int64_t>{3, 4, 1})) << "never spoken first, then the longest silent";
    EXPECT_EQ(lurkers.back().name, "小美");
    EXPECT_EQ(lurkers.front().name, "昵称3");
}

// A group of 2,000 members: the first 1,200 silent for 60 days, the rest spoke yesterday.
Json bigGroup(int64_t now) {
    Json list = Json::array();
    for (int64_t i = 0; i < 2000; ++i)
        list.push_back(member(60000 + i, now - 400 * kDay, i < 1200 ? now - 60 * kDay : now - kDay));
    list[0]["role"] = "owner";
    list[1]["role"] = "admin";
    return list;
}

std::set<int64_t> kicked(EngineHarness& h) {
    std::set<int64_t> out;
    for (const auto& c : h.server().calls("set_group_kick")) out.insert(c.params["user_id"].get<int64_t>());
    return out;
}

std::string codeOf(const std::string& text) {
    const std::string mark = "确认清理";
    const auto at = text.rfind(mark);
    return at == std::string::npos ? std::string() : text.substr(at + mark.size(), 4);
}

TEST(Lurkers, AListOfABigGroupAndAConfirmedCleanUpThatKicksExactlyThoseListed) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) { g.whitelist = {60002}; });
    const int64_t now = h.clock().unixSeconds();
    h.server().script("get_group_member_list", Reply::ok(bigGroup(now)));
    // The engine reads the list once for the members' names; that read is not the command's.
    h.engine().memberNames().readAll({kGroup});
    ASSERT_TRUE(h.server().waitForCall("get_group_member_list"));
    ASSERT_TRUE(test::waitUntil([&] { return !h.engine().memberNames().find(kGroup, 60003).empty(); }, 5s));
    const std::size_t lists = h.server().callCount("get_group_member_list");
    h.expectReplies(kGroup, {
        {20004, "admin", "查潜水 30天", "权限不足：需要群主或全局主人身份"},
        {kOwner, "owner", "查潜水", "用法：查潜水 30天 / 清理潜水 30天（天数为1-3650）"},
        {kOwner, "owner", "清理潜水 0天", "用法：查潜水 30天 / 清理潜水 30天（天数为1-3650）"},
    });
    h.say(kGroup, kOwner, "查潜水 30天", "owner");
    const std::string list = h.nextReplyText();
    // 1,200 silent, less the owner, the admin and the white-listed member.
    EXPECT_TRUE(startsWith(list, "潜水超过30天的成员共1197人：\n1. 昵称60003（60003） 最后发言 ")) << list;
    EXPECT_NE(list.find("\n50. 昵称60052（60052）"), std::string::npos);
    EXPECT_EQ(list.find("\n51. "), std::string::npos);
    EXPECT_TRUE(endsWith(list, "\n……及另外1147人")) << list;
    EXPECT_EQ(h.server().callCount("get_group_member_list"), lists + 1) << "one call for the whole group";

    h.say(kGroup, kOwner, "清理潜水 30天", "owner");
    const std::string warning = h.nextReplyText();
    const std::string code = codeOf(warning);
    ASSERT_EQ(code.size(), 4u) << warning;
    EXPECT_NE(warning.find("⚠️ 以上1197人将被移出本群，确认请在10分钟内发送：确认清理" + code), std::string::npos);
    h.say(kGroup, 20004, "确认清理" + code, "admin");
    EXPECT_EQ(h.nextReplyText(), "权限不足：需要群主或全局主人身份");
    h.say(kGroup, kOwner, "确认清理" + std::string(code == "0000" ? "0001" : "0000"), "owner");
    EXPECT_EQ(h.nextReplyText(), "确认码错误或已过期，请重新发送「清理潜水 N天」");
    h.say(kGroup, kOwner, "确认清理" + code, "owner");
    EXPECT_EQ(h.nextReplyText(), "开始清理潜水成员，共1197人");
    EXPECT_EQ(h.nextReplyText(), "清理潜水完成：已踢出1197人");
    std::set<int64_t> expected;
    for (int64_t id = 60003; id < 61200; ++id) expected.insert(id);
    EXPECT_EQ(kicked(h), expected);
    EXPECT_EQ(h.server().callCount("set_group_kick"), 1197u);
    h.say(kGroup, kOwner, "确认清理" + code, "owner");
    EXPECT_EQ(h.nextReplyText(), "确认码错误或已过期，请重新发送「清理潜水 N天」") << "a code is used once";
}

TEST(Lurkers, ACodeExpiresAfterTenMinutesAndACleanUpOverTheDaysBudgetGoesOnTheNextDay) {
    test::HarnessOptions options;
    core::PaceConfig pace = test::generousPaceConfig();
    pace.punish_per_day = 3;
    options.config["pace"] = Json::parse(core::toJson(pace).dump());
    EngineHarness h(options);
    h.switchOn(kGroup);
    const int64_t now = h.clock().unixSeconds();
    Json list = Json::array();
    for (int64_t i = 0; i < 5; ++i) list.push_back(member(70000 + i, now - 400 * kDay, 0));
    h.server().script("get_group_member_list", Reply::ok(list));
    h.say(kGroup, kOwner, "清理潜水 30天", "owner");
    std::string code = codeOf(h.nextReplyText());
    h.advance(10min + 1s);
    h.say(kGroup, kOwner, "确认清理" + code, "owner");
    EXPECT_EQ(h.nextReplyText(), "确认码错误或已过期，请重新发送「清理潜水 N天」");

    h.say(kGroup, kOwner, "清理潜水 30天", "owner");
    code = codeOf(h.nextReplyText());
    h.advance(10min);
    h.say(kGroup, kOwner, "确认清理" + code, "owner");
    EXPECT_EQ(h.nextReplyText(), "开始清理潜水成员，共5人\n超出每日踢人上限3人，其余2人将于次日继续");
    h.drain();
    EXPECT_EQ(h.callsSoFar("set_group_kick"), 3u);
    h.advance(24h);
    EXPECT_EQ(h.nextReplyText(), "清理潜水完成：已踢出5人");
    EXPECT_EQ(kicked(h).size(), 5u);
}

}  // namespace
}  // namespace orvinex::moderation
