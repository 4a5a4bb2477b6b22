#include "moderation/basic_commands.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/engine_harness.hpp"

namespace orvinex::moderation {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::FakeOneBot;
using test::kMaster;
using test::Reply;

constexpr int64_t kGroup = 100;
constexpr int64_t kAdmin = 20002;
constexpr int64_t kOwner = 20003;
constexpr int64_t kMember = 20004;
constexpr int64_t kX = 123;

constexpr std::string_view kNeedManager = "权限不足：需要群主/管理员/授权成员身份";
constexpr std::string_view kNeedOwner = "权限不足：需要群主或全局主人身份";

// The message ids of every delete_msg call so far, in call order.
std::vector<int64_t> deletedIds(EngineHarness& h) {
    std::vector<int64_t> out;
    for (const auto& c : h.server().calls("delete_msg")) out.push_back(c.params["message_id"].get<int64_t>());
    return out;
}

std::size_t moderationCalls(EngineHarness& h) {
    std::size_t n = 0;
    for (auto action : {"set_group_kick", "set_group_ban", "set_group_whole_ban", "delete_msg"})
        n += h.server().calls(action).size();
    return n;
}

TEST(BasicCommands, MuteTakesMinutesByDefaultAndCapsAtThirtyDays) {
    EngineHarness h;
    h.switchOn(kGroup);
    struct Case {
        const char* text;
        int64_t seconds;
        const char* reply;
    } cases[] = {
        {"禁言@123 10", 600, "已禁言 123 10分0秒"},
        {"禁言@123 2小时", 7200, "已禁言 123 2小时0分0秒"},
        {"禁言@123 99天", 2592000, "已禁言 123 30天0小时0分0秒"},
        {"禁言@123 1 0", 600, "已禁言 123 10分0秒"},  // the words after the target are joined
        {"禁言@123 90s", 90, "已禁言 123 1分30秒"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        h.say(kGroup, kAdmin, c.text, "admin");
        EXPECT_EQ(h.nextReplyText(), c.reply) << c.text;
        auto call = h.server().waitForCall("set_group_ban", 5s, i);
        ASSERT_TRUE(call) << c.text;
        EXPECT_EQ(call->params, (Json{{"group_id", kGroup}, {"user_id", kX}, {"duration", c.seconds}})) << c.text;
    }
    EXPECT_TRUE(h.logged("[群事件] 已禁言 群 100 用户 123 10分0秒"));
}

TEST(BasicCommands, UsageTextsAndTextsThatAreNoCommand) {
    EngineHarness h;
    h.switchOn(kGroup);
    struct Case {
        const char* text;
        const char* role;
        const char* reply;  // nullptr: not a command, nothing is said or done
    } cases[] = {
        // The usage texts answer anyone, before any permission check.
        {"禁言@123", "member", "用法：禁言@x 时间（默认分钟，如：禁言@x 10、也可 10分钟 / 2小时 / 1天）"},
        {"撤回@123", "member", "用法：撤回@x 条数（如：撤回@123 3）"},
        {"禁言@123 abc", "admin", "时长格式：纯数字为分钟，也可用 10分钟 / 2小时 / 1天"},
        {"禁言@123 0", "admin", "时长格式：纯数字为分钟，也可用 10分钟 / 2小时 / 1天"},
        {"撤回@123 0", "admin", "条数需为正整数，如：撤回@123 3"},
        {"撤回@123 三", "admin", "条数需为正整数，如：撤回@123 3"},
        // An argument that does not parse: an admin meant the command and gets its usage.
        {"踢@123 abc", "admin", "用法：踢@x（踢黑@x 踢出并拉黑）"},
        {"踢黑@abc", "admin", "用法：踢黑@x（踢出并拉黑）"},
        {"禁言 10", "admin", "用法：禁言@x 时间（默认分钟，如：禁言@x 10、也可 10分钟 / 2小时 / 1天）"},
        {"撤回 3", "admin", "用法：撤回@x 条数（如：撤回@123 3）"},
        {"撤以上", "admin", "用法：撤以上条数（如：撤以上5，撤回最近 5 条消息）"},
        {"撤以上0", "admin", "用法：撤以上条数（如：撤以上5，撤回最近 5 条消息）"},
        {"撤以上abc", "admin", "用法：撤以上条数（如：撤以上5，撤回最近 5 条消息）"},
        {"解禁@0", "admin", "用法：解禁@x"},
        // No command at all.
        {"踢", "admin", nullptr},
        {"全体禁言吧", "admin", nullptr},
        {"撤以上0", "member", nullptr},
    };
    for (const auto& c : cases) {
        h.say(kGroup, kAdmin, c.text, c.role);
        if (c.reply) EXPECT_EQ(h.nextReplyText(), c.reply) << c.text;
        else EXPECT_TRUE(h.noMoreSends()) << c.text;
    }
    EXPECT_EQ(moderationCalls(h), 0u);
}

TEST(BasicCommands, TextThatIsNoCommandGoesOnThroughThePipeline) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.detect_on = true;
        g.fuzzy = {"abc"};
    });
    const int64_t id = h.say(kGroup, kMember, "踢@123 abc");
    // Keyword detection, the last step, saw it and recalled it; nobody was kicked.
    auto call = h.server().waitForCall("delete_msg");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->params["message_id"], id);
    EXPECT_TRUE(h.server().calls("set_group_kick").empty());
}

TEST(BasicCommands, PermissionRefusals) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.extra_perms = {kMember};  // listed, but perm_on is off: an ordinary member
    });
    struct Case {
        const char* text;
        const char* role;
        std::string_view reply;
    } cases[] = {
        {"踢@123", "member", kNeedManager},       {"踢黑@123", "member", kNeedManager},
        {"禁言@123 10", "member", kNeedManager},  {"解禁@123", "member", kNeedManager},
        {"全体禁言", "member", kNeedManager},     {"全体解禁", "member", kNeedManager},
        {"撤回@123 3", "member", kNeedManager},   {"撤以上5", "member", kNeedManager},
        {"开退群撤回", "admin", kNeedOwner},      {"关被踢撤回", "admin", kNeedOwner},
    };
    for (const auto& c : cases) {
        h.say(kGroup, kMember, c.text, c.role);
        EXPECT_EQ(h.nextReplyText(), c.reply) << c.text;
    }
    EXPECT_EQ(moderationCalls(h), 0u);
    EXPECT_FALSE(h.groups().find(kGroup)->leave_recall_on);

    // With perm_on the listed member may use the manager commands.
    h.updateGroup(kGroup, [](core::GroupCfg& g) { g.perm_on = true; });
    h.say(kGroup, kMember, "解禁@123");
    EXPECT_EQ(h.nextReplyText(), "已解禁 123");
}

TEST(BasicCommands, RepliesNameTheMemberAndTheOwnerIsRefusedFirst) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.say(kGroup, 30005, "我是新来的");     // known by the name the harness gives: 用户30005
    h.say(kGroup, 20001, "群主路过", "owner");
    h.expectReplies(kGroup, {
        {kAdmin, "admin", "禁言@30005 5", "已禁言 用户30005（30005） 5分0秒"},
        {kAdmin, "admin", "解禁@30005", "已解禁 用户30005（30005）"},
        {kAdmin, "admin", "禁言@40004 5", "已禁言 40004 5分0秒"},  // never seen: the number alone
        {kAdmin, "admin", "禁言@20001 5", "无法禁言管理员或群主"},
        {kAdmin, "admin", "踢@20001", "无法踢出管理员或群主"},
        {kAdmin, "admin", "踢@30005", "已踢出 用户30005（30005）"},
    });
    EXPECT_EQ(h.server().calls("set_group_kick").size(), 1u);
    EXPECT_EQ(h.server().calls("set_group_ban").size(), 3u);
}

TEST(BasicCommands, AMemberWhoNeverSpokeIsNamedFromTheMemberList) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.server().script("get_group_member_list",
                      Reply::ok(Json::array({Json{{"user_id", 30006}, {"card", ""}, {"nickname", "成员乙"}, {"role", "member"}},
                                             Json{{"user_id", 30007}, {"card", "丙丙"}, {"nickname", "c"}, {"role", "member"}}})));
    // The list is read when the link comes up, for the groups the bot is on in.
    const std::size_t before = h.server().callCount("get_group_member_list");
    h.restart();
    ASSERT_TRUE(h.server().waitForCall("get_group_member_list", 5s, before));
    ASSERT_TRUE(test::waitUntil([&] { return h.engine().knownName(kGroup, 30007) == "丙丙"; }, 5s));
    h.expectReplies(kGroup, {
        {kAdmin, "admin", "禁言@30006 10", "已禁言 成员乙（30006） 10分0秒"},
        {kAdmin, "admin", "加黑@30007", "已将 丙丙（30007） 加入本群黑名单"},
        {kAdmin, "admin", "删黑@30007", "已将 丙丙（30007） 移出本群黑名单"},
        {kAdmin, "admin", "禁言@40004 5", "已禁言 40004 5分0秒"},  // in no list: the number alone
    });
    // The record names them too, and who gave the command.
    ASSERT_TRUE(test::waitUntil([&] { return h.bot().quiet(); }, 5s));
    auto mute = h.engine().actions().entry(kGroup, 1);
    ASSERT_TRUE(mute);
    EXPECT_EQ(mute->targetName, "成员乙");
    EXPECT_EQ(mute->reason, "指令「禁言@30006 10」，由 用户20002（20002）");
}

TEST(BasicCommands, KickAndKickWithBlacklist) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.say(kGroup, kAdmin, "踢黑@123", "admin");
    EXPECT_EQ(h.nextReplyText(), "已踢出 123 并加入本群黑名单");
    auto call = h.server().waitForCall("set_group_kick");
    ASSERT_TRUE(call);
    // The platform refuses the member's later requests too.
    EXPECT_EQ(call->params, (Json{{"group_id", kGroup}, {"user_id", kX}, {"reject_add_request", true}}));
    EXPECT_EQ(h.groups().find(kGroup)->blacklist, (std::vector<int64_t>{kX}));
    EXPECT_TRUE(h.logged("[群事件] 已踢出 群 100 用户 123"));

    // Already listed: kicked again, listed once.
    h.say(kGroup, kOwner, "踢黑@123", "owner");
    EXPECT_EQ(h.nextReplyText(), "已踢出 123 并加入本群黑名单");
    EXPECT_TRUE(h.server().waitForCall("set_group_kick", 5s, 1));
    EXPECT_EQ(h.groups().find(kGroup)->blacklist, (std::vector<int64_t>{kX}));

    h.say(kGroup, kMaster, "踢@456");
    EXPECT_EQ(h.nextReplyText(), "已踢出 456");
    EXPECT_EQ(h.groups().find(kGroup)->blacklist, (std::vector<int64_t>{kX}));

    // The OneBot side refuses: the group reads what it means, the log keeps its words.
    h.server().scriptOnce("set_group_kick", Reply::failed(1200, "cannot kick owner"));
    h.say(kGroup, kAdmin, "踢@789", "admin");
    EXPECT_EQ(h.nextReplyText(), "无法踢出管理员或群主");
    EXPECT_TRUE(h.logged("[踢出] 失败 群 100 用户 789: retcode=1200 cannot kick owner"));
}

TEST(BasicCommands, UnmuteWholeGroupMuteAndFailures) {
    EngineHarness h;
    h.switchOn(kGroup);
    struct Case {
        const char* text;
        const char* action;
        Json params;
        const char* ok;
        const char* failText;  // the peer answers "no permission"
    } cases[] = {
        {"解禁@123", "set_group_ban", {{"group_id", kGroup}, {"user_id", kX}, {"duration", 0}}, "已解禁 123",
         "机器人不是管理员，无法解禁"},
        {"全体禁言", "set_group_whole_ban", {{"group_id", kGroup}, {"enable", true}}, "已开启全体禁言",
         "机器人不是管理员，无法全体禁言"},
        {"全体解禁", "set_group_whole_ban", {{"group_id", kGroup}, {"enable", false}}, "已关闭全体禁言",
         "机器人不是管理员，无法全体解禁"},
        {"禁言@123 5", "set_group_ban", {{"group_id", kGroup}, {"user_id", kX}, {"duration", 300}}, "已禁言 123 5分0秒",
         "机器人不是管理员，无法禁言"},
    };
    for (const auto& c : cases) {
        const std::size_t before = h.server().calls(c.action).size();
        h.say(kGroup, kAdmin, c.text, "admin");
        EXPECT_EQ(h.nextReplyText(), c.ok) << c.text;
        auto call = h.server().waitForCall(c.action, 5s, before);
        ASSERT_TRUE(call) << c.text;
        EXPECT_EQ(call->params, c.params) << c.text;

        h.server().scriptOnce(c.action, Reply::failed(1200, "no permission"));
        h.say(kGroup, kAdmin, c.text, "admin");
        EXPECT_EQ(h.nextReplyText(), c.failText) << c.text;
    }
    EXPECT_TRUE(h.logged("[群事件] 已解禁 群 100 用户 123"));
    EXPECT_TRUE(h.logged("[群事件] 已开启全体禁言 群 100"));
    EXPECT_TRUE(h.logged("[群事件] 已关闭全体禁言 群 100"));
    EXPECT_TRUE(h.logged("[解禁] 失败 群 100 用户 123: retcode=1200 no permission"));
    EXPECT_TRUE(h.logged("[禁言] 失败 群 100 用户 123: retcode=1200 no permission"));
}

TEST(BasicCommands, RecallAMembersNewestMessages) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) { g.whitelist = {555}; });
    std::vector<int64_t> mine;
    for (int i = 0; i < 5; ++i) mine.push_back(h.say(kGroup, kX, "闲聊"));
    h.say(kGroup, kX, "我那时是管理", "admin");  // recorded as an admin's message: never recalled
    h.say(kGroup, 456, "别人的话");
    h.say(kGroup, 555, "白名单");

    h.say(kGroup, kAdmin, "撤回@123 3", "admin");
    EXPECT_EQ(h.nextReplyText(), "已撤回 用户123（123） 的消息 3/3 条");
    EXPECT_EQ(deletedIds(h), (std::vector<int64_t>{mine[4], mine[3], mine[2]}));
    EXPECT_TRUE(h.logged(fmt::format("[撤回] 已撤回 群 100 消息 {}（指令）", mine[4])));

    // A failed deletion stays in the buffer and is tried again later.
    h.server().scriptOnce("delete_msg", Reply::failed(1200, "Recall failed"));
    h.say(kGroup, kAdmin, "撤回@123 10", "admin");
    EXPECT_EQ(h.nextReplyText(), "已撤回 用户123（123） 的消息 1/2 条");
    EXPECT_TRUE(h.logged(fmt::format("[撤回] 失败 群 100 消息 {}: retcode=1200 Recall failed", mine[1])));
    h.say(kGroup, kAdmin, "撤回@123 10", "admin");
    EXPECT_EQ(h.nextReplyText(), "已撤回 用户123（123） 的消息 1/1 条");
    EXPECT_EQ(deletedIds(h), (std::vector<int64_t>{mine[4], mine[3], mine[2], mine[1], mine[0], mine[1]}));

    const std::string none = "的可撤回消息\n（仅记录启动后的消息，群主/管理员/白名单消息除外）";
    h.say(kGroup, kAdmin, "撤回@123 10", "admin");
    EXPECT_EQ(h.nextReplyText(), "缓冲区内没有 123 " + none);
    h.say(kGroup, kAdmin, "撤回@555 10", "admin");
    EXPECT_EQ(h.nextReplyText(), "缓冲区内没有 555 " + none);
    EXPECT_EQ(deletedIds(h).size(), 6u);
}

TEST(BasicCommands, RecallByCountStopsAtFifty) {
    EngineHarness h;
    h.switchOn(kGroup);
    std::vector<int64_t> mine;
    for (int i = 0; i < 70; ++i) mine.push_back(h.say(kGroup, kX, fmt::format("第{}条", i)));

    h.say(kGroup, kAdmin, "撤回@123 1 0", "admin");  // "1 0" reads as 10
    EXPECT_EQ(h.nextReplyText(), "已撤回 用户123（123） 的消息 10/10 条");
    h.say(kGroup, kAdmin, "撤回@123 80", "admin");
    EXPECT_EQ(h.nextReplyText(), "已撤回 用户123（123） 的消息 50/50 条");
    auto ids = deletedIds(h);
    ASSERT_EQ(ids.size(), 60u);
    EXPECT_EQ(ids.front(), mine[69]);
    EXPECT_EQ(ids.back(), mine[10]);  // newest first; the 10 oldest are left
}

TEST(BasicCommands, RecallUpwardSkipsTheCommandOwnersAdminsAndWhiteList) {
    EngineHarness h;
    constexpr int64_t kAuthorized = 777;
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.perm_on = true;
        g.extra_perms = {kAuthorized};
        g.whitelist = {555};
    });
    const int64_t m1 = h.say(kGroup, kX, "一");
    h.say(kGroup, 456, "群主说", "owner");
    h.say(kGroup, kX, "当时是管理", "admin");  // the role recorded then counts, not today's
    h.say(kGroup, 555, "白名单");
    const int64_t m2 = h.say(kGroup, kX, "二");

    const int64_t cmd = h.say(kGroup, kAuthorized, "撤以上5");
    EXPECT_EQ(h.nextReplyText(), "已从本条指令向上撤回成员消息 2/2 条");
    EXPECT_EQ(deletedIds(h), (std::vector<int64_t>{m2, m1}));

    // The earlier command is now an ordinary member's message above the new one.
    h.say(kGroup, kAuthorized, "撤以上1");
    EXPECT_EQ(h.nextReplyText(), "已从本条指令向上撤回成员消息 1/1 条");
    EXPECT_EQ(deletedIds(h).back(), cmd);

    constexpr int64_t kQuiet = 101;
    h.switchOn(kQuiet);
    h.say(kQuiet, kAdmin, "管理员的话", "admin");
    h.say(kQuiet, kAdmin, "撤以上3", "admin");
    EXPECT_EQ(h.nextReplyText(), "上方没有可撤回的普通成员消息");
}

TEST(BasicCommands, LeaveAndKickRecallSwitches) {
    EngineHarness h;
    h.switchOn(kGroup);
    struct Case {
        int64_t user;
        const char* role;
        const char* text;
        const char* reply;
        bool leaveOn, kickOn;  // afterwards
        bool blocksRejoin = false;
    } cases[] = {
        {kOwner, "owner", "关退群撤回", "退群撤回当前已关", false, false},
        {kOwner, "owner", "开退群撤回", "已开启退群撤回\n成员退群/被踢时自动撤回其最近10条消息\n（仅记录开启后产生的消息）",
         true, false},
        {kOwner, "owner", "开退群撤回", "退群撤回当前已开", true, false},
        {kMaster, "member", "开被踢撤回",
         "已开启被踢撤回\n成员退群/被踢时自动撤回其最近10条消息\n（仅记录开启后产生的消息）", true, true},
        {kOwner, "owner", "关退群撤回", "已关闭退群撤回", false, true},
        {kOwner, "owner", "关被踢撤回", "已关闭被踢撤回", false, false},
        {kOwner, "owner", "关踢出拒加", "踢出拒加当前已关", false, false},
        {kOwner, "owner", "开踢出拒加",
         "已开启踢出拒加\n违禁词、撤回系统、违禁名片、黑名单与入群验证失败的踢出将同时拒绝其再次申请入群", false, false,
         true},
        {kAdmin, "admin", "关踢出拒加", kNeedOwner.data(), false, false, true},
        {kOwner, "owner", "关踢出拒加", "已关闭踢出拒加", false, false},
    };
    for (const auto& c : cases) {
        h.say(kGroup, c.user, c.text, c.role);
        EXPECT_EQ(h.nextReplyText(), c.reply) << c.text;
        auto g = h.groups().find(kGroup);
        EXPECT_EQ(g->leave_recall_on, c.leaveOn) << c.text;
        EXPECT_EQ(g->kick_recall_on, c.kickOn) << c.text;
        EXPECT_EQ(g->kick_blocks_rejoin, c.blocksRejoin) << c.text;
    }
}

TEST(BasicCommands, RuleKicksAlsoRefuseALaterJoinWhenTheGroupSaysSo) {
    // How each kind of kick is brought about in a group set up for it.
    struct Kick {
        const char* name;
        bool ruled;  // a kick by a rule (the group's choice applies), or "踢@x" (never refuses)
        std::function<void(core::GroupCfg&)> setup;
        std::function<void(EngineHarness&)> cause;
    } kicks[] = {
        {"keyword", true, [](core::GroupCfg& g) { g.detect_on = g.punish_on = true, g.mode = "kick", g.fuzzy = {"广告"}; },
         [](EngineHarness& h) { h.say(kGroup, kX, "看广告"); }},
        {"recall rule", true, [](core::GroupCfg& g) { g.recall_link_on = true, g.recall_action = "撤回踢出"; },
         [](EngineHarness& h) { h.say(kGroup, kX, "https://spam.example.cn"); }},
        {"card rule", true, [](core::GroupCfg& g) { g.card_check_on = true, g.card_bad_words = {"代理"}, g.card_check_act = "踢出"; },
         [](EngineHarness& h) {
             Json m = EngineHarness::messageEvent(kGroup, kX, "你好", "member", 9001);
             m["sender"]["card"] = "招代理";
             h.push(m);
         }},
        {"black list", true, [](core::GroupCfg& g) { g.blacklist = {kX}, g.black_kick = true; },
         [](EngineHarness& h) { h.say(kGroup, kX, "你好"); }},
        {"verification", true, [](core::GroupCfg& g) { g.verify_on = true, g.verify_max_err = 1; },
         [](EngineHarness& h) {
             Json join = FakeOneBot::fixture("event-notice-group_increase.json");
             join["group_id"] = kGroup;
             join["user_id"] = kX;
             h.push(join);
             ASSERT_TRUE(h.nextSend());
             h.say(kGroup, kX, "错的");
         }},
        {"踢@x", false, [](core::GroupCfg&) {}, [](EngineHarness& h) { h.say(kGroup, kAdmin, "踢@123", "admin"); }},
    };
    for (bool refuse : {false, true})
        for (const auto& k : kicks) {
            EngineHarness h;
            h.switchOn(kGroup, [&](core::GroupCfg& g) {
                k.setup(g);
                g.kick_blocks_rejoin = refuse;
            });
            k.cause(h);
            auto call = h.server().waitForCall("set_group_kick");
            ASSERT_TRUE(call) << k.name;
            EXPECT_EQ(call->params["user_id"], kX) << k.name;
            EXPECT_EQ(call->params["reject_add_request"], refuse && k.ruled) << k.name << (refuse ? " (on)" : " (off)");
        }
}

TEST(BasicCommands, LeaversNewestMessagesAreRecalled) {
    const Json leave = FakeOneBot::fixture("event-notice-group_decrease-leave.json");
    const Json kick = FakeOneBot::fixture("event-notice-group_decrease-kick.json");
    const int64_t group = leave["group_id"];
    struct Case {
        const Json& event;
        bool leaveOn, kickOn, whitelisted;
        bool recalled;
    } cases[] = {
        {leave, true, false, false, true},
        {kick, false, true, false, true},
        {leave, false, true, false, false},  // the switch of the other kind does not count
        {kick, true, false, false, false},
        {leave, true, true, true, false},  // white-listed members keep their messages
    };
    for (const auto& c : cases) {
        EngineHarness h;
        const int64_t member = c.event["user_id"];
        h.switchOn(group, [&](core::GroupCfg& g) {
            g.leave_recall_on = c.leaveOn;
            g.kick_recall_on = c.kickOn;
            g.leave_notice_on = g.kick_notice_on = false;
            if (c.whitelisted) g.whitelist = {member};
        });
        std::vector<int64_t> mine;
        for (int i = 0; i < 12; ++i) {
            mine.push_back(h.say(group, member, "普通消息"));
            if (i == 9) h.say(group, member, "做管理时说的", "admin");
            h.say(group, 456, "旁人");
        }
        h.push(c.event);
        if (!c.recalled) {
            h.drain();
            EXPECT_TRUE(deletedIds(h).empty()) << c.event.dump();
            continue;
        }
        ASSERT_TRUE(h.waitLogged(fmt::format("[群事件] 退群/被踢撤回 群 {} 用户 {} 完成 10/10 条", group, member)))
            << c.event.dump();
        std::vector<int64_t> newest10(mine.rbegin(), mine.rbegin() + 10);
        EXPECT_EQ(deletedIds(h), newest10);
        EXPECT_TRUE(h.logged(fmt::format("[撤回] 已撤回 群 {} 消息 {}（成员 {} 退群/被踢）", group, mine[11], member)));
        EXPECT_TRUE(h.noMoreSends());  // nothing is said in the group
    }
}

}  // namespace
}  // namespace orvinex::moderation
