#include "moderation/notices.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "base/json.hpp"
#include "core/log.hpp"
#include "moderation/basic_commands.hpp"
#include "platform/files.hpp"
#include "support/engine_harness.hpp"
#include "support/wait.hpp"

namespace orvinex::moderation {
namespace {

using namespace std::chrono_literals;
using onebot::atSeg;
using onebot::textSeg;
using test::ApiCall;
using test::EngineHarness;
using test::FakeOneBot;
using test::kMaster;
using test::kSelf;
using test::Reply;

// The group and members of the recorded notices.
const Json kJoin = FakeOneBot::fixture("event-notice-group_increase.json");
const Json kLeave = FakeOneBot::fixture("event-notice-group_decrease-leave.json");
const Json kKick = FakeOneBot::fixture("event-notice-group_decrease-kick.json");
const Json kPromote = FakeOneBot::fixture("event-notice-group_admin-set.json");
const int64_t kGroup = kJoin["group_id"];
const int64_t kNewcomer = kJoin["user_id"];
constexpr int64_t kOwner = 20003;

void scriptGroup(EngineHarness& h) {
    h.server().script("get_group_info", Reply::ok(Json{{"group_id", kGroup}, {"group_name", "雾橙测试群"}, {"member_count", 42}}));
}
void scriptNamedMember(EngineHarness& h) {
    h.server().script("get_group_member_info",
                      Reply::ok(Json{{"user_id", kNewcomer}, {"nickname", "新人"}, {"card", ""}, {"role", "member"}}));
}

Json textJson(const std::string& t) { return Json{{"type", "text"}, {"data", {{"text", t}}}}; }
Json atJson(int64_t qq) { return Json{{"type", "at"}, {"data", {{"qq", std::to_string(qq)}}}}; }

TEST(Notices, JoinNoticeWithTheDefaultTextIsTextAtAndImageSegments) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.join_notice_on = true;
        g.invite_on = true;
    });
    scriptGroup(h);
    scriptNamedMember(h);
    h.push(kJoin);
    auto send = h.nextSend();
    ASSERT_TRUE(send);
    const std::string avatar = fmt::format("https://q1.qlogo.cn/g?b=qq&nk={}&s=640", kNewcomer);
    EXPECT_EQ(send->params["group_id"], kGroup);
    EXPECT_EQ(send->params["message"],
              (Json{textJson("欢迎 "), atJson(kNewcomer), textJson(" 加入 "), textJson("雾橙测试群"), textJson("！\n"),
                    Json{{"type", "image"}, {"data", {{"file", avatar}, {"url", avatar}}}}}));
    EXPECT_TRUE(h.logged(fmt::format("[群事件] 新成员 群 {} 用户 {}", kGroup, kNewcomer)));
    EXPECT_FALSE(h.logged("[群事件] 邀请统计"));  // a join by application is no invite
}

TEST(Notices, WhichJoinsCountAsInvites) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) { g.invite_on = true; });
    constexpr int64_t kInviter = 1932200417;
    struct Case {
        int64_t member;
        const char* subType;
        int64_t operatorId;
        bool counted;
    } cases[] = {
        {30001, "invite", kInviter, true}, {30002, "", kInviter, true},      {30003, "approve", kInviter, false},
        {30004, "invite", 0, false},       {30005, "invite", kSelf, false},  {30006, "invite", 30006, false},
    };
    ASSERT_TRUE(test::waitUntil([&] { return h.bot().link().selfID() != 0; }, 10s)) << "the bot learns its own number";
    for (const auto& c : cases) {
        Json e = kJoin;
        e["user_id"] = c.member;
        e["sub_type"] = c.subType;
        e["operator_id"] = c.operatorId;
        h.push(e);
        EXPECT_EQ(h.logged(fmt::format("[群事件] 邀请统计 群 {} {} 邀请 {} 进群", kGroup, c.operatorId, c.member)),
                  c.counted)
            << c.member;
    }
    EXPECT_TRUE(h.noMoreSends());
}

TEST(Notices, LeaveKickAndPromotionNotices) {
    EngineHarness h;
    h.switchOn(kGroup);
    scriptGroup(h);
    struct Case {
        const Json& event;
        bool core::GroupCfg::*on;
        std::string before, after;  // the texts around the at-segment
        std::string log;
    } cases[] = {
        {kLeave, &core::GroupCfg::leave_notice_on, "成员 ", " 已退出本群\n当前群人数：42",
         fmt::format("[群事件] 成员退群 群 {} 用户 {}", kGroup, kLeave["user_id"].get<int64_t>())},
        {kKick, &core::GroupCfg::kick_notice_on, "成员 ", " 已被移出本群\n当前群人数：42",
         fmt::format("[群事件] 成员被踢 群 {} 用户 {} 操作者 {}", kGroup, kKick["user_id"].get<int64_t>(), kSelf)},
        {kPromote, &core::GroupCfg::promote_notice_on, "恭喜 ", " 成为 雾橙测试群 管理员！",
         fmt::format("[群事件] 新任管理员 群 {} 用户 {}", kGroup, kPromote["user_id"].get<int64_t>())},
    };
    ASSERT_TRUE(test::waitUntil([&] { return h.bot().link().selfID() != 0; }, 10s)) << "the bot learns its own number";
    for (const auto& c : cases) {
        const int64_t member = c.event["user_id"];
        h.push(c.event);  // switched off: nothing
        EXPECT_TRUE(h.noMoreSends()) << c.log;

        h.updateGroup(kGroup, [&](core::GroupCfg& g) { g.*c.on = true; });
        h.push(c.event);
        auto send = h.nextSend();
        ASSERT_TRUE(send) << c.log;
        const Json& m = send->params["message"];
        ASSERT_GE(m.size(), 3u) << m.dump();
        EXPECT_EQ(m[0], textJson(c.before));
        EXPECT_EQ(m[1], atJson(member));
        EXPECT_EQ(EngineHarness::textOf(m), c.before + c.after);
        EXPECT_TRUE(h.logged(c.log)) << c.log;
    }
    // A failed send is logged, not retried.
    h.server().scriptOnce("send_group_msg", Reply::failed(1200, "send failed"));
    h.push(kLeave);
    EXPECT_TRUE(h.waitLogged(fmt::format("[提示] 发送失败 群 {}: retcode=1200 send failed", kGroup)));
    EXPECT_EQ(h.server().calls("send_group_msg").size(), 4u);
}

TEST(Notices, ANoticeOfAnotherTypeIsIgnoredAndLoggedOnlyAtDebug) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) { g.join_notice_on = g.leave_notice_on = g.promote_notice_on = true; });
    Json upload = kJoin;
    upload["notice_type"] = "group_upload";
    const std::string line = fmt::format("[群事件] 忽略通知 notice_type=group_upload 群 {}", kGroup);
    h.push(upload);
    EXPECT_TRUE(h.noMoreSends());
    EXPECT_FALSE(h.logged(line)) << "debug lines are off by default";
    core::setDebugLog(true);
    h.push(upload);
    core::setDebugLog(false);
    EXPECT_TRUE(h.noMoreSends());
    EXPECT_TRUE(h.logged(line));
}

TEST(Notices, TheBotsOwnJoinsAndLeavesOnlyUpdateTheGroupList) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.leave_notice_on = g.kick_notice_on = g.join_notice_on = true;
        g.leave_recall_on = g.kick_recall_on = true;
    });
    ASSERT_TRUE(h.waitLogged("成功获取好友列表"));  // the refresh at connection time is over
    ASSERT_TRUE(test::waitUntil([&] { return h.bot().link().selfID() != 0; }, 10s)) << "the bot learns its own number";

    auto joined = [&] {
        auto list = h.bot().actions().joinedGroups();
        return std::find(list.begin(), list.end(), kGroup) != list.end();
    };
    h.server().script("get_group_list", Reply::ok(Json::array({Json{{"group_id", kGroup}}})));
    std::size_t refreshes = h.server().calls("get_group_list").size();
    Json in = kJoin;
    in["user_id"] = kSelf;
    h.push(in);
    EXPECT_TRUE(joined());
    EXPECT_TRUE(h.server().waitForCall("get_group_list", 5s, refreshes));
    ASSERT_TRUE(h.waitLogged("成功获取群列表1个"));

    h.server().script("get_group_list", Reply::ok(Json::array()));
    refreshes = h.server().calls("get_group_list").size();
    for (const char* sub : {"kick_me", "leave"}) {
        Json out = kLeave;
        out["user_id"] = kSelf;
        out["sub_type"] = sub;
        h.push(out);
        EXPECT_FALSE(joined()) << sub;
        EXPECT_TRUE(h.server().waitForCall("get_group_list", 5s, refreshes++)) << sub;
    }
    EXPECT_TRUE(h.noMoreSends());
    EXPECT_TRUE(h.server().calls("delete_msg").empty());
    EXPECT_TRUE(h.server().calls("get_group_member_info").empty());
}

TEST(Notices, TemplateVariables) {
    // What the statistics and check-in would answer; empty until set below.
    std::function<std::string(int64_t, int64_t)> stored;
    std::function<std::vector<std::pair<std::string, std::string>>(int64_t, int64_t)> checkin;
    test::HarnessOptions ho;
    ho.without = {"发言统计", "签到系统"};  // the test claims their slots itself
    ho.wire = [&](group::Engine&, group::Registry& reg) {
        reg.claim(reg.services.storedMemberName, "test",
                  [&](int64_t g, int64_t u) { return stored ? stored(g, u) : std::string("未知"); });
        reg.claim(reg.notices.checkinVars, "test", [&](int64_t g, int64_t u) {
            return checkin ? checkin(g, u) : std::vector<std::pair<std::string, std::string>>{};
        });
    };
    ho.config["avatar_base"] = "https://avatar.example/";  // the one setting notices and cards share
    EngineHarness h(ho);
    Notices n(h.engine(), std::make_shared<MsgBuf>());
    constexpr int64_t kG = 100, kM = 123;
    h.server().script("get_group_info", Reply::failed(1200, "group not found"));
    h.server().script("get_group_member_info", Reply::ok(Json{{"user_id", kM}, {"nickname", "昵称"}, {"card", "小明"}}));

    EXPECT_EQ(n.renderNotice(kG, "[群号]|[QQ]|[昵称]|[群名]|[群人数]|[qq]|[连续签到][换行]x\\ny", kM),
              (Message{textSeg("100"), textSeg("|"), textSeg("123"), textSeg("|"), textSeg("小明"), textSeg("|"),
                       textSeg("本群"), textSeg("|"), textSeg("未知"), textSeg("|[qq]|[连续签到]\nx\ny")}));
    EXPECT_EQ(n.renderNotice(kG, "[艾特][头像]", kM),
              (Message{atSeg(kM), onebot::Segment{"image",
                                                  {{"file", "https://avatar.example/g?b=qq&nk=123&s=640"},
                                                   {"url", "https://avatar.example/g?b=qq&nk=123&s=640"}}}}));
    // The engine's clock (a virtual one, at 2026-12-15 00:30:00 UTC, UTC+8), not the machine's.
    EXPECT_EQ(n.renderNotice(kG, "[时间]", kM), (Message{textSeg("2026-12-15 08:30:00")}));

    // A name seen by an earlier query stands in when the query fails.
    h.server().scriptOnce("get_group_info", Reply::ok(Json{{"group_name", "旧名"}, {"member_count", 0}}));
    EXPECT_EQ(n.renderNotice(kG, "[群名][群人数]", kM), (Message{textSeg("旧名"), textSeg("未知")}));
    EXPECT_EQ(n.renderNotice(kG, "[群名]", kM), (Message{textSeg("旧名")}));

    // Nicknames: the speech statistics first, then the member query, else "未知".
    stored = [](int64_t, int64_t user) { return user == kM ? std::string("统计名") : "未知"; };
    EXPECT_EQ(n.renderNotice(kG, "[昵称]", kM), (Message{textSeg("统计名")}));
    h.server().script("get_group_member_info", Reply::failed(1200, "user not in group"));
    EXPECT_EQ(n.renderNotice(kG, "[昵称]!", 456), (Message{textSeg("未知"), textSeg("!")}));

    checkin = [](int64_t, int64_t) { return std::vector<std::pair<std::string, std::string>>{{"[连续签到]", "3"}}; };
    EXPECT_EQ(n.renderNotice(kG, "连续[连续签到]天", kM), (Message{textSeg("连续3天")}));
    EXPECT_EQ(normTpl("a[换行]b\\nc\nd"), "a\nb\nc\nd");
}

TEST(Notices, Commands) {
    EngineHarness h;
    h.switchOn(kGroup);
    const std::string usage = "\n\n用法：设置进群提示xx\n发送：变量列表 查看可用变量";
    struct Case {
        int64_t user;
        const char* role;
        const char* text;
        std::string reply;
    } cases[] = {
        {kOwner, "owner", "开进群提示", "已开启进群提示\n发送：设置进群提示xx 自定义内容\n发送：变量列表 查看可用变量"},
        {kOwner, "owner", "开进群提示", "进群提示当前已开"},
        {20002, "admin", "关进群提示", "权限不足：需要群主或全局主人身份"},
        {kMaster, "member", "关进群提示", "已关闭进群提示"},
        {kOwner, "owner", "关上管提示", "上管提示当前已关"},
        {kOwner, "owner", "开被踢提示", "已开启被踢提示\n发送：设置被踢提示xx 自定义内容\n发送：变量列表 查看可用变量"},
        {20004, "member", "设置进群提示 你好", "权限不足：需要群主或全局主人身份"},
        {20002, "admin", "同步进群默认提示", "权限不足：需要群主或全局主人身份"},
        {kOwner, "owner", "设置进群提示", "当前进群提示模板：\n欢迎 [艾特] 加入 [群名]！\n[头像]（默认）" + usage},
        {kOwner, "owner", "设置进群提示 欢迎[换行][艾特]", "已设置进群提示模板：\n欢迎\n[艾特]"},
        {kOwner, "owner", "设置进群提示", "当前进群提示模板：\n欢迎\n[艾特]" + usage},
        // A typed line break arrives as the escape backslash-n, which becomes a line break again.
        {kOwner, "owner", "设置退群提示 再见\n[QQ]", "已设置退群提示模板：\n再见\n[QQ]"},
        {kOwner, "owner", "同步退群默认提示", "已同步退群提示为默认模板：\n成员 [艾特] 已退出本群\n当前群人数：[群人数]"},
        {kOwner, "owner", "开退群提示", "已开启退群提示\n发送：设置退群提示xx 自定义内容\n发送：变量列表 查看可用变量"},
    };
    for (const auto& c : cases) {
        h.say(kGroup, c.user, c.text, c.role);
        EXPECT_EQ(h.nextReplyText(), c.reply) << c.text;
    }
    auto g = h.groups().find(kGroup);
    EXPECT_FALSE(g->join_notice_on);
    EXPECT_TRUE(g->kick_notice_on);
    EXPECT_TRUE(g->leave_notice_on);
    EXPECT_EQ(g->join_notice_text, "欢迎\n[艾特]");

    // The file holds an empty leave text, and leaves use the default.
    h.groups().flush();
    auto bytes = platform::readFile(h.groups().dir() / fmt::format("{}.json", kGroup));
    ASSERT_TRUE(bytes);
    auto file = parseJson(*bytes);
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["leave_notice_text"], "");
    scriptGroup(h);
    ASSERT_TRUE(test::waitUntil([&] { return h.bot().link().selfID() != 0; }, 10s)) << "the bot learns its own number";
    h.push(kLeave);
    EXPECT_EQ(h.nextReplyText(), "成员  已退出本群\n当前群人数：42");
}

TEST(Notices, NoticeHooksRunInTheirOrder) {
    std::mutex mu;
    std::vector<std::string> seen;
    auto note = [&](std::string s) {
        std::lock_guard lock(mu);
        seen.push_back(std::move(s));
    };
    test::HarnessOptions o;
    o.without = {"入群验证", "名片系统", "发言统计"};  // the test counts invitations itself
    test::FakeOneBot* server = nullptr;
    o.wire = [&](group::Engine&, group::Registry& reg) {
        reg.claim(reg.notices.countInvite, "test", [&](int64_t g, int64_t inviter, int64_t member) {
            note(fmt::format("invite {} {} {}", g, inviter, member));
        });
        reg.claim(reg.notices.startVerification, "test", [&](const Event& e, const GroupCfgPtr&) {
            // The join notice was issued before: it reaches the server while this hook waits.
            note(fmt::format("verify {} sends={}", e.user_id, server->waitForCall("send_group_msg", 2s) ? 1 : 0));
        });
        reg.claim(reg.notices.renameOnJoin, "test",
                  [&](const Event& e, const GroupCfgPtr&) { note(fmt::format("rename {}", e.user_id)); });
        reg.claim(reg.notices.dropVerification, "test",
                  [&](int64_t g, int64_t member) { note(fmt::format("drop {} {}", g, member)); });
    };
    EngineHarness h(o);
    server = &h.server();
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.join_notice_on = g.verify_on = g.card_join_on = g.invite_on = true;
    });
    scriptGroup(h);
    scriptNamedMember(h);

    Json invited = kJoin;
    invited["sub_type"] = "invite";
    h.push(invited);
    ASSERT_TRUE(h.nextSend());  // the join notice
    h.push(kLeave);  // no switch of the leave is on: only the verification goes
    Json elsewhere = kLeave;
    elsewhere["group_id"] = 999;  // no record there: ignored
    h.push(elsewhere);
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        fmt::format("invite {} 1932200417 {}", kGroup, kNewcomer),
                        fmt::format("verify {} sends=1", kNewcomer),  // after the join notice went out
                        fmt::format("rename {}", kNewcomer),
                        fmt::format("drop {} {}", kGroup, kLeave["user_id"].get<int64_t>()),
                    }));
}

// A join whose notice waits for the member's name: 2, 5 and 10 seconds on the engine's clock.
struct DelayedJoin {
    EngineHarness h;
    std::atomic<int> lookups{0};

    // The member's name turns up at the nth member query (0: never).
    void start(int nameAt) {
        h.switchOn(kGroup, [](core::GroupCfg& g) { g.join_notice_on = true; });
        scriptGroup(h);
        h.server().script("get_group_member_info", test::Responder([this, nameAt](const ApiCall&) {
                              const int n = ++lookups;
                              if (nameAt == 0 || n < nameAt) return Reply::ok(nullptr);
                              return Reply::ok(Json{{"nickname", "新人"}, {"card", ""}});
                          }));
        h.push(kJoin);
    }
};

TEST(DelayedJoinNotice, SentOnceTheNameIsKnownOrAfterTheLastWait) {
    struct Case {
        int nameAt;
        int lookupsBeforeSending;
        std::chrono::seconds sentAfter;
    } cases[] = {{1, 1, 0s}, {2, 2, 2s}, {3, 3, 7s}, {0, 3, 17s}};
    for (const auto& c : cases) {
        DelayedJoin t;
        t.start(c.nameAt);
        if (c.sentAfter > 0s) {
            // Timers run inside advance(): one second before the notice is due, nothing went out.
            t.h.clock().advance(c.sentAfter - 1s);
            EXPECT_TRUE(t.h.noMoreSends()) << c.nameAt;
            t.h.clock().advance(1s);
        }
        auto send = t.h.nextSend(5s);
        ASSERT_TRUE(send) << c.nameAt;
        EXPECT_EQ(send->params["message"][1], atJson(kNewcomer));
        t.h.clock().advance(1min);
        EXPECT_TRUE(t.h.noMoreSends());
        EXPECT_EQ(t.lookups.load(), c.lookupsBeforeSending) << c.nameAt;
    }
}

TEST(DelayedJoinNotice, NothingIsSentWhenSwitchedOffMeanwhile) {
    DelayedJoin t;
    t.start(0);
    ASSERT_TRUE(t.h.server().waitForCall("get_stranger_info"));  // the first look found no name
    t.h.updateGroup(kGroup, [](core::GroupCfg& g) { g.join_notice_on = false; });
    t.h.clock().advance(1min);
    EXPECT_TRUE(t.h.noMoreSends());
    EXPECT_EQ(t.lookups.load(), 1);
}

}  // namespace
}  // namespace orvinex::moderation

namespace orvinex::moderation {
namespace {

using namespace std::chrono_literals;

TEST(Notices, AJoinBurstGetsThreeWelcomesAndOneMergedNotice) {
    struct Case {
        int joins;
        std::chrono::milliseconds apart;
        std::size_t ats;
        bool more;  // " 等" after the at-segments
    } cases[] = {{12, 400ms, 9, false}, {25, 200ms, 20, true}};
    for (const auto& c : cases) {
        EngineHarness h;
        h.switchOn(kGroup, [](core::GroupCfg& g) { g.join_notice_on = true; });
        scriptGroup(h);
        scriptNamedMember(h);
        for (int i = 0; i < c.joins; ++i) {
            Json e = kJoin;
            e["user_id"] = 31000 + i;
            h.push(e);
            h.advance(c.apart);
        }
        for (int i = 0; i < 3; ++i) {
            auto welcome = h.nextSend();
            ASSERT_TRUE(welcome) << c.joins;
            EXPECT_EQ(welcome->params["message"][1], atJson(31000 + i)) << c.joins;
        }
        EXPECT_TRUE(h.noMoreSends()) << "the rest wait for the merged notice";
        h.advance(10s);
        auto merged = h.nextSend();
        ASSERT_TRUE(merged) << c.joins;
        Json want = Json::array({textJson(fmt::format("欢迎以下 {} 位新成员加入本群：", c.joins - 3))});
        // The mentions are kept apart by a space.
        for (std::size_t i = 0; i < c.ats; ++i) {
            if (i > 0) want.push_back(textJson(" "));
            want.push_back(atJson(31003 + static_cast<int64_t>(i)));
        }
        if (c.more) want.push_back(textJson(" 等"));
        EXPECT_EQ(merged->params["message"], want) << c.joins;
        EXPECT_TRUE(h.noMoreSends()) << c.joins;
    }
}

}  // namespace
}  // namespace orvinex::moderation
