#include "moderation/audit.hpp"

#include <gtest/gtest.h>

#include "support/engine_harness.hpp"

namespace orvinex::moderation {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::FakeOneBot;
using test::Reply;

const Json kRequest = FakeOneBot::fixture("event-request-group-add.json");
const int64_t kGroup = kRequest["group_id"];
const int64_t kApplicant = kRequest["user_id"];
constexpr int64_t kAdmin = 20004;

TEST(StrangerLevel, ReadFromEachKeyTheImplementationsUse) {
    const Json recorded = FakeOneBot::fixture("response-get_stranger_info.json")["data"];
    struct Case {
        Json data;
        bool known;
        int64_t level;
    } cases[] = {
        {recorded, true, 34},  // NapCat: "qqLevel"
        {Json{{"qq_level", 20}, {"qqLevel", 5}}, true, 20},
        {Json{{"level", "16"}}, true, 16},
        {Json{{"qqLevel", "abc"}}, false, 0},
        {Json{{"qq_level", 7.5}}, false, 0},
        {Json{{"nickname", "x"}}, false, 0},
        {Json(), false, 0},
    };
    for (const auto& c : cases) {
        StrangerInfo info = strangerInfoOf(c.data);
        EXPECT_EQ(info.levelKnown, c.known) << c.data.dump();
        if (c.known) {
            EXPECT_EQ(info.level, c.level) << c.data.dump();
        }
    }
    EXPECT_EQ(strangerInfoOf(recorded).nickname, "小明");
}

TEST(AuditNumbers, NumbersGoOnAcrossGroupsAndExpireAfterADay) {
    platform::VirtualClock clock;
    auditMgr m(clock);
    EXPECT_EQ(m.add({1, 11, "f1", {}}), 1);
    EXPECT_EQ(m.add({2, 22, "f2", {}}), 2);
    EXPECT_FALSE(m.take(1, 2));  // another group's request stays parked
    EXPECT_EQ(m.take(2, 2)->Flag, "f2");
    EXPECT_FALSE(m.take(2, 2));
    clock.advance(25h);
    EXPECT_FALSE(m.take(1, 1));  // too old: removed
    EXPECT_EQ(m.add({1, 33, "f3", {}}), 3);
    // The numbering survives a reload.
    auditMgr reloaded(clock);
    reloaded.load(m.toJson());
    EXPECT_EQ(reloaded.take(1, 3)->UserID, 33);
    EXPECT_EQ(reloaded.add({1, 44, "f4", {}}), 4);
}

Json requestOf(int64_t user, const std::string& flag, int64_t group = kGroup) {
    Json r = kRequest;
    r["user_id"] = user;
    r["flag"] = flag;
    r["group_id"] = group;
    return r;
}

std::optional<test::ApiCall> decision(EngineHarness& h, std::size_t nth = 0, std::chrono::milliseconds wait = 5s) {
    return h.server().waitForCall("set_group_add_request", wait, nth);
}

// Whether the nth decision was sent by the time everything given to the engine so far has
// been acted on.
bool decidedSoFar(EngineHarness& h, std::size_t nth) { return h.callsSoFar("set_group_add_request") > nth; }

TEST(JoinAudit, ALevelBelowTheThresholdGivenAsQqLevelIsRejected) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.join_level_on = true;
        g.join_audit_level = 16;
        g.join_ask_on = true;
    });
    h.server().script("get_stranger_info", Reply::ok(Json{{"user_id", kApplicant}, {"nickname", "小明"}, {"qqLevel", 15}}));
    h.push(kRequest);
    auto call = decision(h);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->params, (Json{{"flag", kRequest["flag"]}, {"sub_type", "add"}, {"approve", false}, {"reason", "QQ等级未达到16级"}}));
    EXPECT_TRUE(h.waitLogged(fmt::format("[群事件] 入群等级审核 群 {} 已拒绝 {}（15级 未达 16级）", kGroup, kApplicant)));

    // Level 16 is approved at once, without the question card.
    h.server().script("get_stranger_info", Reply::ok(Json{{"qqLevel", "16"}}));
    h.push(requestOf(kApplicant + 1, "777"));
    call = decision(h, 1);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->params, (Json{{"flag", "777"}, {"sub_type", "add"}, {"approve", true}}));
    EXPECT_TRUE(h.noMoreSends());
}

TEST(JoinAudit, AnUnreadableLevelIsAskedAboutAndApprovedByNumber) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.join_level_on = true;
        g.join_audit_level = 16;
        g.join_ask_on = true;
    });
    h.server().script("get_stranger_info", Reply::ok(Json{{"nickname", "小明"}}));
    h.push(kRequest);
    EXPECT_EQ(h.nextReplyText(), fmt::format("【新人申请入群询问】\n昵称：小明\n入群Q：{}\n邀请Q：(自主申请)\n等级：未知\n"
                                             "理由：问题：暗号？\n答案：芝麻开门\n———————————\n同意请发送：同意1\n拒绝请发送：拒绝1",
                                             kApplicant));
    EXPECT_TRUE(h.logged(fmt::format("入群等级审核 群 {} 用户 {} 查不到等级, 转入后续流程", kGroup, kApplicant)));
    EXPECT_FALSE(decidedSoFar(h, 0));

    h.say(kGroup, 30001, "同意1");  // an ordinary member
    EXPECT_EQ(h.nextReplyText(), "权限不足：需要群主/管理员/授权成员身份");
    h.say(kGroup, kAdmin, "同意", "admin");
    h.say(kGroup, kAdmin, "同意abc", "admin");
    EXPECT_TRUE(h.noMoreSends());
    h.say(kGroup, kAdmin, "同意 1", "admin");
    auto call = decision(h);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->params, (Json{{"flag", kRequest["flag"]}, {"sub_type", "add"}, {"approve", true}}));
    EXPECT_EQ(h.nextReplyText(), fmt::format("已同意 {} 的入群申请", kApplicant));
    h.say(kGroup, kAdmin, "拒绝1", "admin");
    EXPECT_EQ(h.nextReplyText(), "编号 1 不存在或已过期\n（申请超1天未处理会自动销毁）");
}

TEST(JoinAudit, ParkedRequestsAndTheirNumbersSurviveARestart) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) { g.join_ask_on = true; });
    h.switchOn(200, [](core::GroupCfg& g) { g.join_ask_on = true; });
    h.push(requestOf(40001, "flag-1"));
    ASSERT_NE(h.nextReplyText(), "<none>");
    h.push(requestOf(40002, "flag-2", 200));
    ASSERT_NE(h.nextReplyText(), "<none>");
    h.restart();
    h.push(requestOf(40003, "flag-3"));
    EXPECT_NE(h.nextReplyText().find("同意请发送：同意3"), std::string::npos);
    // Number 2 belongs to the other group.
    h.say(kGroup, kAdmin, "同意2", "admin");
    EXPECT_EQ(h.nextReplyText(), "编号 2 不存在或已过期\n（申请超1天未处理会自动销毁）");
    h.say(kGroup, kAdmin, "拒绝1", "admin");
    auto call = decision(h);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->params["flag"], "flag-1");
    EXPECT_EQ(call->params["reason"], "很抱歉，你暂未通过本群入群审核");
    EXPECT_EQ(h.nextReplyText(), "已拒绝 40001 的入群申请\n拒绝理由：很抱歉，你暂未通过本群入群审核");
    h.say(200, kAdmin, "同意2", "admin");
    call = decision(h, 1);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->params["flag"], "flag-2");
}

TEST(JoinAudit, BlacklistDefaultActionsAndRequestsWithoutAFlag) {
    core::GroupCfg base;
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.join_black_on = true;
        g.blacklist = {40001};
        g.join_default_act = "reject";
        g.join_reject_text = "不收";
    });
    h.push(requestOf(40001, "b1"));
    auto call = decision(h);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->params["reason"], "是黑名单成员");
    h.push(requestOf(40002, "d1"));
    call = decision(h, 1);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->params["reason"], "不收");
    h.push(requestOf(40003, ""));
    EXPECT_FALSE(decidedSoFar(h, 2));
    h.updateGroup(kGroup, [](core::GroupCfg& g) { g.join_default_act = "ignore"; });
    h.push(requestOf(40004, "i1"));
    EXPECT_FALSE(decidedSoFar(h, 2));
}

TEST(JoinAudit, ADecisionWithoutAnswerKeepsTheNumber) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) { g.join_ask_on = true; });
    h.push(kRequest);
    ASSERT_NE(h.nextReplyText(), "<none>");
    h.server().scriptOnce("set_group_add_request", Reply::none());
    h.say(kGroup, kAdmin, "同意1", "admin");
    ASSERT_TRUE(decision(h));
    h.clock().advance(9s);
    EXPECT_EQ(h.nextReplyText(), "同意失败：响应超时\n（编号 1 已保留，可稍后重试）");
    h.say(kGroup, kAdmin, "同意1", "admin");
    EXPECT_EQ(h.nextReplyText(), fmt::format("已同意 {} 的入群申请", kApplicant));
}

TEST(JoinAudit, AnAutomaticDecisionWithoutAnswerIsPutToTheManagers) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) { g.join_default_act = "agree"; });
    h.server().scriptOnce("set_group_add_request", Reply::none());
    h.push(kRequest);
    ASSERT_TRUE(decision(h));
    h.clock().advance(9s);
    EXPECT_NE(h.nextReplyText().find("同意请发送：同意1"), std::string::npos);
    EXPECT_TRUE(h.logged(fmt::format("[审核] 审批失败 群 {} 用户 {}: 响应超时", kGroup, kApplicant)));
    h.say(kGroup, kAdmin, "同意１", "admin");  // full-width, as phones type it
    auto call = decision(h, 1);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->params["flag"], kRequest["flag"]);
}

TEST(JoinAudit, Commands) {
    EngineHarness h;
    h.switchOn(kGroup);
    struct Case {
        const char* text;
        const char* reply;
    } cases[] = {
        {"开入群等级审核", "已开启入群等级审核\n尚未设置门槛，请先发送：设置入群审核等级x\n（未设门槛时不做等级判定）"},
        {"开入群等级审核", "入群等级审核当前已开"},
        {"设置入群审核等级abc", "用法：设置入群审核等级100\n（达到该等级自动同意，未达到自动拒绝）"},
        {"设置入群审核等级0", "入群审核等级已设置为 0 级\n（开启入群等级审核后生效）"},
        {"设置入群拒绝理由", "当前入群拒绝理由：\n很抱歉，你暂未通过本群入群审核\n\n用法：设置入群拒绝理由xx"},
        {"设置入群拒绝理由 走开", "已设置入群拒绝理由：\n走开"},
        {"设置入群忽略", "入群默认动作已设置为：忽略（不处理，留在QQ手动审）\n（黑名/等级/询问都未触发时按此处理）"},
        {"开入群询问", "已开启入群询问\n新人申请进群时群里会发询问卡片\n群主/管理员发送 同意/拒绝+编号 处理\n申请超1天未处理自动销毁"},
    };
    for (const auto& c : cases) {
        h.say(kGroup, 20003, c.text, "owner");
        EXPECT_EQ(h.nextReplyText(), c.reply) << c.text;
    }
    auto g = h.groups().find(kGroup);
    EXPECT_EQ(g->join_default_act, "ignore");
    EXPECT_EQ(g->join_reject_text, "走开");
}


TEST(JoinAnswers, TheAnswerAfterTheQuestionHoldsAnyOrAllOfTheWords) {
    const std::vector<std::string> words{"芝麻", "开门"};
    struct Case {
        std::string mode;
        std::string comment;
        bool approved;
    } cases[] = {
        {"any", "问题：暗号？\n答案：芝麻开门", true},
        {"all", "问题：暗号？\n答案：芝麻开门", true},
        {"all", "问题：暗号？\n答案：芝麻", false},
        {"any", "问题：暗号？\n答案：芝麻", true},
        {"any", "问题：芝麻开门吗？\n答案：不知道", false},  // the question's words do not count
        {"any", "问题：暗号？\n答案: ＺＨＩ 芝 麻！", true},  // folded: width, spaces, symbols
        {"any", "芝麻开门", true},                              // no question: the whole comment
        {"any", "問題：暗號？\n答案：開門", true},              // traditional forms
        {"all", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(joinAnswerMatches(c.mode, words, c.comment), c.approved) << c.mode << " " << c.comment;
}

TEST(JoinAnswers, ARequestIsApprovedRejectedOrPutToTheManagers) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) { g.join_reject_text = "答案不对"; });
    h.expectReplies(kGroup, {
        {kAdmin, "admin", "设置入群答案 芝麻", "权限不足：需要群主或全局主人身份"},
        {20003, "owner", "设置入群答案",
         "用法：设置入群答案 任一 关键词1 关键词2\n或：设置入群答案 全部 关键词1 关键词2\n"
         "（答案含任一/全部关键词自动同意，否则拒绝；开启入群询问时转管理员处理）"},
        {20003, "owner", "设置入群答案 全部 芝麻 开门", "已设置入群答案（全部）：芝麻、开门\n答案含全部关键词自动同意，否则拒绝"},
    });
    h.push(kRequest);  // "问题：暗号？\n答案：芝麻开门"
    auto call = decision(h);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->params, (Json{{"flag", kRequest["flag"]}, {"sub_type", "add"}, {"approve", true}}));
    EXPECT_TRUE(h.waitLogged(fmt::format("入群答案审核 群 {} 已同意 {}（答案符合）", kGroup, kApplicant)));

    Json wrong = requestOf(40001, "w1");
    wrong["comment"] = "问题：暗号？\n答案：芝麻";
    h.push(wrong);
    call = decision(h, 1);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->params, (Json{{"flag", "w1"}, {"sub_type", "add"}, {"approve", false}, {"reason", "答案不对"}}));

    // With the managers' question on, a wrong answer goes to them instead.
    h.say(kGroup, 20003, "开入群询问", "owner");
    ASSERT_NE(h.nextReplyText(), "<none>");
    h.push(requestOf(40003, "r3"));
    wrong["user_id"] = 40002;
    wrong["flag"] = "w2";
    h.push(wrong);
    EXPECT_NE(h.nextReplyText().find("【新人申请入群询问】"), std::string::npos);
    h.drain();
    EXPECT_EQ(h.callsSoFar("set_group_add_request"), 3u) << "the right answer of 40003 approved, the wrong one of 40002 asked";
    h.expectReplies(kGroup, {
        {20003, "owner", "设置入群答案 任一 芝麻 开门", "已设置入群答案（任一）：芝麻、开门\n答案含任一关键词自动同意，否则转管理员处理"},
        {20003, "owner", "清空入群答案", "已清空入群答案"},
        {20003, "owner", "清空入群答案", "尚未设置入群答案"},
    });
    EXPECT_TRUE(h.groups().find(kGroup)->join_answer_words.empty());
}

}  // namespace
}  // namespace orvinex::moderation
