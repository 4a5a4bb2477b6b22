// What the peer answered "ok" is confirmed by its notice or a read-back, and what had no
// effect is said so; what the bot's own role cannot do is refused before any call. End to
// end through the fake server acting like a real peer.

#include "group/confirm.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "group/action_log.hpp"
#include "support/engine_harness.hpp"

namespace orvinex::group {
namespace {

using namespace std::chrono_literals;
using test::ApiCall;
using test::EngineHarness;
using test::Reply;

constexpr int64_t kGroup = 100;
constexpr int64_t kOwner = 20001;
constexpr int64_t kFirstSpammer = 50001;

// Keyword detection that recalls and mutes, with its notice off (only reports are said).
void adsAreMuted(EngineHarness& h) {
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.detect_on = true;
        g.punish_on = true;
        g.mode = "mute";
        g.mute_seconds = 600;
        g.fuzzy = {"广告"};
    });
}

// Moves the engine's clock in steps of a second, everything handed on done before each.
void run(EngineHarness& h, std::chrono::seconds total) {
    for (auto t = 0s; t < total; t += 1s) {
        h.drain();
        h.advance(1s);
    }
    h.drain();
}

std::vector<std::string> sentTexts(EngineHarness& h) {
    std::vector<std::string> out;
    for (const auto& c : h.takeSends()) out.push_back(EngineHarness::textOf(c.params["message"]));
    return out;
}

// The group's reports, one line each.
std::multiset<std::string> reportLines(const std::vector<std::string>& texts) {
    std::multiset<std::string> lines;
    for (const auto& t : texts) {
        std::size_t from = 0;
        while (from <= t.size()) {
            const std::size_t nl = t.find('\n', from);
            const std::string line = t.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
            if (line.find("未生效（平台未执行）") != std::string::npos) lines.insert(line);
            if (nl == std::string::npos) break;
            from = nl + 1;
        }
    }
    return lines;
}

std::size_t entriesWithResult(EngineHarness& h, std::string_view result) {
    std::size_t n = 0;
    for (const auto& e : h.engine().actions().page(kGroup, std::nullopt, 0, 1000).entries) n += e.result == result;
    return n;
}

TEST(Confirmation, WhereTheNoticesArriveNoCallIsAdded) {
    EngineHarness h;
    adsAreMuted(h);
    for (int64_t i = 0; i < 10; ++i) h.say(kGroup, kFirstSpammer + i, "看广告");
    h.say(kGroup, kOwner, "踢@60001", "owner");
    run(h, 12s);
    EXPECT_EQ(h.callsSoFar("delete_msg"), 10u);
    EXPECT_EQ(h.callsSoFar("set_group_ban"), 10u);
    EXPECT_EQ(h.callsSoFar("set_group_kick"), 1u);
    EXPECT_EQ(h.callsSoFar("get_group_member_info"), 0u) << "no read-back";
    EXPECT_EQ(h.engine().confirmations().confirmed(), 21);
    EXPECT_EQ(h.engine().confirmations().unconfirmed(), 0);
    EXPECT_EQ(h.engine().confirmations().waiting(), 0u);
    EXPECT_TRUE(reportLines(sentTexts(h)).empty());
}

TEST(Confirmation, WithAFifthDroppedEveryDroppedOneIsReportedInTenSecondsAndNoneThatWasDone) {
    EngineHarness h;
    adsAreMuted(h);
    h.server().peer().dropShare(0.2);
    std::map<int64_t, int64_t> senderOf;  // message id -> sender
    for (int64_t i = 0; i < 20; ++i) senderOf[h.say(kGroup, kFirstSpammer + i, "看广告")] = kFirstSpammer + i;
    run(h, 10s);

    // What the peer left undone, every try of it.
    std::multiset<std::string> want;
    std::set<std::string> droppedTargets;
    for (const ApiCall& c : h.server().peer().dropped()) {
        const bool recall = c.action == "delete_msg";
        const int64_t who = recall ? senderOf.at(c.params["message_id"].get<int64_t>()) : c.params["user_id"].get<int64_t>();
        const std::string line = fmt::format("{}未生效（平台未执行）：用户{}（{}）", recall ? "撤回" : "禁言", who, who);
        if (droppedTargets.insert(line).second) want.insert(line);
    }
    ASSERT_EQ(want.size(), 8u) << "a fifth of the 40 actions";
    EXPECT_EQ(reportLines(sentTexts(h)), want);
    EXPECT_EQ(entriesWithResult(h, kResultUnconfirmed), 8u);
    EXPECT_EQ(h.engine().confirmations().unconfirmed(), 8);
    EXPECT_EQ(h.engine().confirmations().confirmed(), 32);
    // Each dropped action was tried once more, and nothing else was called twice.
    EXPECT_EQ(h.callsSoFar("delete_msg") + h.callsSoFar("set_group_ban"), 48u);
    // The masters hear of it once, with the count.
    auto note = h.server().waitForCall("send_private_msg");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->params["message"],
              fmt::format("[雾橙] 账号 {} 有 8 项操作未生效（平台未执行），详见操作记录", test::kSelf));
    run(h, 70s);
    EXPECT_EQ(h.callsSoFar("send_private_msg"), 1u);
}

TEST(Confirmation, WithoutNoticesReadBacksJudgeAndRecallsStandOnTheirAnswer) {
    test::HarnessOptions o;
    o.peerNotices = false;
    EngineHarness h(o);
    adsAreMuted(h);
    // The platform carries out the mutes of all but one member.
    constexpr int64_t kUntouched = kFirstSpammer + 2;
    h.server().script("get_group_member_info", test::Responder([&](const ApiCall& c) {
                          const int64_t user = c.params["user_id"];
                          const int64_t until = user == kUntouched ? 0 : h.clock().unixSeconds() + 600;
                          return Reply::ok(Json{{"user_id", user}, {"card", ""}, {"shut_up_timestamp", until}});
                      }));
    h.say(kGroup, kFirstSpammer, "看广告");
    run(h, 61s);
    EXPECT_TRUE(h.logged("[核实] OneBot 实现在操作后不发送通知"));
    for (int64_t i = 1; i <= 2; ++i) h.say(kGroup, kFirstSpammer + i, "看广告");
    run(h, 10s);
    // Three read-backs, no second try; the recalls were never checked and never reported.
    EXPECT_EQ(h.callsSoFar("get_group_member_info"), 3u);
    EXPECT_EQ(h.callsSoFar("set_group_ban"), 3u);
    EXPECT_EQ(h.callsSoFar("delete_msg"), 3u);
    EXPECT_EQ(reportLines(sentTexts(h)),
              (std::multiset<std::string>{fmt::format("禁言未生效（平台未执行）：用户{}（{}）", kUntouched, kUntouched)}));
    EXPECT_EQ(h.timesLogged("不发送通知"), 1u) << "said once";
}

TEST(Confirmation, AReadBackThatFindsTheActionUndoneBringsASecondTryWhoseNoticeConfirmsIt) {
    EngineHarness h;
    adsAreMuted(h);
    // The first mute is lost; the second try is carried out (and its notice sent).
    h.server().peer().dropWhen([n = std::make_shared<int>(0)](const ApiCall& c) {
        return c.action == "set_group_ban" && (*n)++ == 0;
    });
    h.say(kGroup, kFirstSpammer, "看广告");
    run(h, 10s);
    EXPECT_EQ(h.callsSoFar("set_group_ban"), 2u);
    EXPECT_EQ(h.callsSoFar("get_group_member_info"), 1u);
    EXPECT_EQ(h.engine().confirmations().confirmed(), 2);  // the recall and the mute
    EXPECT_TRUE(reportLines(sentTexts(h)).empty());
    EXPECT_EQ(entriesWithResult(h, kResultUnconfirmed), 0u);
}

// ---- the bot's own role ----

TEST(SelfRole, WhatTheRoleCannotDoIsRefusedWithoutACall) {
    EngineHarness h;
    h.server().peer().setRole(kGroup, test::kSelf, "admin");
    h.say(kGroup, test::kMaster, "开雾橙");
    ASSERT_EQ(h.nextReplyText(), "雾橙来啦！发送「雾橙菜单」查看功能吧～");
    ASSERT_TRUE(test::waitUntil([&] { return h.engine().selfRoles().role(kGroup) == "admin"; }, 5s));
    h.say(kGroup, 20002, "大家好", "admin");  // seen as an admin
    struct Step {
        Json notice;  // a change of the bot's role first (null: none)
        std::string command, reply;
        std::size_t bans;  // set_group_ban calls so far
    } steps[] = {
        {nullptr, "禁言@20002 10", "无法禁言管理员或群主", 0},
        {nullptr, "禁言@30003 10", "已禁言 30003 10分0秒", 1},
        {Json{{"sub_type", "unset"}}, "禁言@30004 10", "机器人不是管理员，无法禁言", 1},
        {Json{{"sub_type", "set"}}, "禁言@30004 10", "已禁言 30004 10分0秒", 2},
    };
    for (const auto& s : steps) {
        if (!s.notice.is_null()) {
            Json n = test::FakeOneBot::fixture("event-notice-group_admin-set.json");
            n["group_id"] = kGroup;
            n["user_id"] = test::kSelf;
            n["sub_type"] = s.notice["sub_type"];
            h.push(n);
        }
        h.say(kGroup, kOwner, s.command, "owner");
        EXPECT_EQ(h.nextReplyText(), s.reply) << s.command;
        EXPECT_EQ(h.callsSoFar("set_group_ban"), s.bans) << s.command;
    }
    // The refusals are in the record with their reason.
    EXPECT_EQ(entriesWithResult(h, "无法禁言管理员或群主"), 1u);
    EXPECT_EQ(entriesWithResult(h, "机器人不是管理员，无法禁言"), 1u);
}

}  // namespace
}  // namespace orvinex::group
