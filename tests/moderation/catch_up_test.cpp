#include "moderation/catch_up.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "support/engine_harness.hpp"

namespace orvinex::moderation {
namespace {

using namespace std::chrono_literals;
using test::ApiCall;
using test::EngineHarness;
using test::Reply;

constexpr int64_t kGroup = 100;
constexpr int64_t kQuiet = 300;  // neither audit nor verification
constexpr int64_t kApplicant = 40001;
constexpr int64_t kNewcomer = 40002;

Json memberList(const std::vector<int64_t>& ids) {
    Json list = Json::array();
    for (int64_t id : ids) list.push_back({{"user_id", id}, {"card", ""}, {"role", "member"}});
    return list;
}

void setUp(EngineHarness& h) {
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.verify_on = true;
        g.join_black_on = true;
        g.blacklist = {kApplicant};
    });
    h.switchOn(kQuiet);
}

// Lets the periodic member snapshot run and waits until it is in pending.json.
void keepMembers(EngineHarness& h) {
    h.advance(301s);
    ASSERT_TRUE(test::waitUntil(
        [&] {
            Json doc = Json::parse(h.dir().read("雾橙数据/测试/pending.json"), nullptr, false);
            return doc.is_object() && doc.contains("members") && doc["members"].contains(std::to_string(kGroup));
        },
        5s))
        << h.dir().read("雾橙数据/测试/pending.json");
}

void outage(EngineHarness& h, std::chrono::seconds length) {
    h.app().bot()->link().DisconnectBot();
    ASSERT_TRUE(test::waitUntil([&] { return !h.bot().link().online(); }, 5s));
    h.clock().advance(length);
    ASSERT_TRUE(h.app().bot()->link().ConnectBot().success);
}

TEST(CatchUp, ARequestLeftOpenAndAMemberWhoJoinedMeanwhileAreHandled) {
    EngineHarness h;
    setUp(h);
    h.server().script("get_group_member_list", Reply::ok(memberList({1, 2})));
    keepMembers(h);

    // While the link is down a request comes in and a member joins. The bot's own number in
    // the list (some peers list it) is never a newcomer to challenge.
    h.server().script("get_group_member_list", Reply::ok(memberList({1, 2, kNewcomer, test::kSelf})));
    Json requests{{"invited_requests", Json::array()},
                  {"join_requests",
                   Json::array({
                       // go-cqhttp's names, still open: audited (the applicant is black-listed).
                       {{"request_id", 7001}, {"requester_uin", kApplicant}, {"message", "hi"}, {"group_id", kGroup},
                        {"checked", false}},
                       // already decided at the peer: left alone
                       {{"request_id", 7002}, {"requester_uin", 40003}, {"group_id", kGroup}, {"checked", true}},
                       // a group without join audit: left alone
                       {{"request_id", 7003}, {"invitor_uin", 40004}, {"group_id", kQuiet}, {"checked", false}},
                       // the fields given as strings are read all the same
                       {{"request_id", "7004"}, {"requester_uin", std::to_string(kApplicant)},
                        {"group_id", std::to_string(kGroup)}, {"checked", false}},
                   })}};
    h.server().script("get_group_system_msg", Reply::ok(requests));
    outage(h, 2min);

    EXPECT_TRUE(h.waitLogged("[补课] 离线期间：入群申请 2 条已处理，新成员 1 人已发起验证"));
    ASSERT_TRUE(h.server().waitForCall("set_group_add_request", 5s, 1));
    std::set<std::string> flags;
    for (const auto& d : h.server().calls("set_group_add_request")) {
        flags.insert(d.params["flag"].get<std::string>());
        EXPECT_EQ(d.params["approve"], false);
    }
    EXPECT_EQ(flags, (std::set<std::string>{"7001", "7004"}));
    auto challenge = h.nextSend();
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->params["message"][0], (Json{{"type", "at"}, {"data", {{"qq", std::to_string(kNewcomer)}}}}));
    EXPECT_NE(EngineHarness::textOf(challenge->params["message"]).find("入群验证"), std::string::npos);
    // The newcomer now counts as known: a second long outage challenges nobody again.
    h.server().script("get_group_system_msg", Reply::ok(Json{{"join_requests", Json::array()}}));
    const std::size_t lists = h.server().callCount("get_group_member_list");
    outage(h, 2min);
    ASSERT_TRUE(test::waitUntil([&] { return h.server().callCount("get_group_member_list") > lists; }, 5s));
    EXPECT_TRUE(h.noMoreSends());
    EXPECT_EQ(h.server().callCount("set_group_add_request"), 2u);
}

TEST(CatchUp, AMemberWhoJoinedWhileOnlineIsNotTakenForANewcomerOfTheOutage) {
    EngineHarness h;
    setUp(h);
    h.server().script("get_group_member_list", Reply::ok(memberList({1, 2})));
    keepMembers(h);
    // After the last kept list, a member joins while the link is up and passes (skipped here
    // by a manager): they are no longer a verification in progress.
    Json join = test::FakeOneBot::fixture("event-notice-group_increase.json");
    join["group_id"] = kGroup;
    join["user_id"] = kNewcomer;
    h.push(join);
    ASSERT_TRUE(h.nextSend());  // the live challenge
    h.say(kGroup, test::kMaster, fmt::format("跳验证@{}", kNewcomer));
    EXPECT_EQ(h.nextReplyText(), fmt::format("已跳过 {} 的入群验证", kNewcomer));
    ASSERT_TRUE(test::waitUntil(
        [&] {
            Json doc = Json::parse(h.dir().read("雾橙数据/测试/pending.json"), nullptr, false);
            return doc.is_object() && doc["members"][std::to_string(kGroup)].dump().find(std::to_string(kNewcomer)) !=
                                          std::string::npos;
        },
        5s))
        << h.dir().read("雾橙数据/测试/pending.json");
    // The outage begins before the next kept list: the member is not challenged again.
    h.server().script("get_group_member_list", Reply::ok(memberList({1, 2, kNewcomer})));
    h.server().script("get_group_system_msg", Reply::ok(Json{{"join_requests", Json::array()}}));
    outage(h, 2min);
    // The catch-up after the outage (the second, after the one at start-up) counts the
    // challenges it starts: none.
    std::vector<std::string> lines;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            lines.clear();
            for (const auto& e : h.app().log().Snapshot())
                if (e.text.find("离线期间：") != std::string::npos) lines.push_back(e.text);
            return lines.size() == 2;
        },
        5s));
    EXPECT_EQ(lines.back(), "[补课] 离线期间：入群申请 0 条已处理，新成员 0 人已发起验证");
}

TEST(CatchUp, ARequestOfAGroupWithOnlyADefaultActionIsDecidedByIt) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) { g.join_default_act = "agree"; });
    h.switchOn(kQuiet, [](core::GroupCfg& g) { g.join_default_act = "ignore"; });
    Json requests{{"join_requests",
                   Json::array({
                       {{"request_id", 7101}, {"requester_uin", kApplicant}, {"group_id", kGroup}, {"checked", false}},
                       {{"request_id", 7102}, {"requester_uin", 40005}, {"group_id", kQuiet}, {"checked", false}},
                   })}};
    h.server().script("get_group_system_msg", Reply::ok(requests));
    outage(h, 2min);
    EXPECT_TRUE(h.waitLogged("[补课] 离线期间：入群申请 1 条已处理"));
    auto decision = h.server().waitForCall("set_group_add_request");
    ASSERT_TRUE(decision);
    EXPECT_EQ(decision->params, (Json{{"flag", "7101"}, {"sub_type", "add"}, {"approve", true}}));
    h.drain();
    EXPECT_EQ(h.callsSoFar("set_group_add_request"), 1u) << "a group that ignores requests is left alone";
}

TEST(CatchUp, AShortOutageIsNotLookedAt) {
    EngineHarness h;
    setUp(h);
    h.server().script("get_group_member_list", Reply::ok(memberList({1})));
    keepMembers(h);
    // The engine reads the lists once for the members' names; those reads are not the catch-up's.
    const std::size_t before = h.server().callCount("get_group_member_list");
    h.engine().memberNames().readAll({kGroup, kQuiet});
    ASSERT_TRUE(h.server().waitForCall("get_group_member_list", 5s, before + 1));
    const std::size_t asked = h.server().callCount("get_group_system_msg");
    const std::size_t lists = h.server().callCount("get_group_member_list");
    // Outages of the minimum (a minute) and shorter: once the work of the link coming up is
    // over (its last step logs the bot's roles), nothing was asked.
    auto upsDone = [&] { return h.timesLogged("[权限] 已取得机器人在"); };
    for (auto length : {30s, 60s}) {
        const std::size_t before = upsDone();
        outage(h, length);
        ASSERT_TRUE(test::waitUntil([&] { return upsDone() > before; }, 5s));
        EXPECT_EQ(h.server().callCount("get_group_system_msg"), asked) << length.count() << " s";
    }
    // Sentinel: the next long outage is looked at; the short one before it was not.
    outage(h, 61s);
    ASSERT_TRUE(test::waitUntil([&] { return h.server().callCount("get_group_system_msg") > asked; }, 5s));
    EXPECT_EQ(h.server().callCount("get_group_system_msg"), asked + 1);
    EXPECT_TRUE(test::waitUntil([&] { return h.server().callCount("get_group_member_list") == lists + 1; }, 5s));
}

TEST(CatchUp, AnUnknownCallIsLoggedOnceAndAListThatCannotBeFetchedSkipsItsGroup) {
    EngineHarness h;
    setUp(h);
    h.server().script("get_group_member_list", Reply::ok(memberList({1})));
    keepMembers(h);
    h.server().script("get_group_system_msg", Reply::failed(1404, "不支持的API get_group_system_msg"));
    h.server().script("get_group_member_list", Reply::failed(1200, "timeout"));
    outage(h, 2min);
    EXPECT_TRUE(h.waitLogged("[补课] 当前 OneBot 实现不支持 get_group_system_msg"));
    EXPECT_TRUE(h.waitLogged("[补课] 群 100 成员列表获取失败"));
    const std::size_t asked = h.server().callCount("get_group_system_msg");
    outage(h, 2min);
    ASSERT_TRUE(test::waitUntil([&] { return h.server().callCount("get_group_member_list") >= 3; }, 5s));
    EXPECT_TRUE(test::waitUntil(
        [&] {
            std::size_t n = 0;
            for (const auto& e : h.app().log().Snapshot())
                if (e.text.find("离线期间：") != std::string::npos) ++n;
            return n == 3;  // start-up and the two outages
        },
        5s));
    EXPECT_EQ(h.server().callCount("get_group_system_msg"), asked) << "not asked again";
    std::size_t unknownLines = 0;
    for (const auto& e : h.app().log().Snapshot())
        if (e.text.find("不支持 get_group_system_msg") != std::string::npos) ++unknownLines;
    EXPECT_EQ(unknownLines, 1u);
    EXPECT_FALSE(h.server().waitForCall("set_group_add_request", 200ms));
}

}  // namespace
}  // namespace orvinex::moderation
