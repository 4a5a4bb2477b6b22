#include "moderation/verify.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/engine_harness.hpp"

namespace orvinex::moderation {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::FakeOneBot;
using test::kMaster;
using test::Reply;

const Json kJoin = FakeOneBot::fixture("event-notice-group_increase.json");
const Json kLeave = FakeOneBot::fixture("event-notice-group_decrease-leave.json");
const int64_t kGroup = kJoin["group_id"];
const int64_t kNewcomer = kJoin["user_id"];

TEST(VerifyCodes, AnswersAreNormalised) {
    struct Case {
        const char* typed;
        const char* norm;
    } cases[] = {
        {" 56 ", "56"}, {"验证56", "56"}, {"k7qz", "K7QZ"}, {"１２３４", "1234"}, {"12 34", "1234"},
        {"　验证 ｋ７ｑｚ　", "K7QZ"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normAnswer(c.typed), c.norm) << c.typed;
}

TEST(VerifyCodes, ChallengesOfEachMode) {
    for (int i = 0; i < 200; ++i) {
        Challenge num = genCode("num");
        EXPECT_EQ(num.quiz, num.answer);
        EXPECT_TRUE(std::stoi(num.answer) >= 1000 && std::stoi(num.answer) <= 9999) << num.answer;
        EXPECT_EQ(genCode("whatever").quiz.size(), 4u);

        Challenge mix = genCode("mix");
        ASSERT_EQ(mix.quiz.size(), 4u);
        EXPECT_EQ(mix.quiz, mix.answer);
        EXPECT_EQ(mix.quiz.find_first_of("01ILO"), std::string::npos) << mix.quiz;

        Challenge algo = genCode("algo");
        int a = 0, b = 0;
        char op = 0;
        if (algo.quiz.find("×") != std::string::npos) {
            ASSERT_EQ(std::sscanf(algo.quiz.c_str(), "%d×%d=?", &a, &b), 2) << algo.quiz;
            EXPECT_EQ(std::stoi(algo.answer), a * b);
        } else {
            ASSERT_EQ(std::sscanf(algo.quiz.c_str(), "%d%c%d=?", &a, &op, &b), 3) << algo.quiz;
            EXPECT_EQ(std::stoi(algo.answer), op == '+' ? a + b : a - b) << algo.quiz;
            EXPECT_GE(std::stoi(algo.answer), 0);
        }
    }
}

TEST(VerifyCodes, LimitsAreClamped) {
    core::GroupCfg g;
    g.verify_timeout = 0, g.verify_max_err = 0;
    EXPECT_EQ(verifyTimeoutMin(g), 5);
    EXPECT_EQ(verifyMaxErr(g), 3);
    g.verify_timeout = 500, g.verify_max_err = 50;
    EXPECT_EQ(verifyTimeoutMin(g), 120);
    EXPECT_EQ(verifyMaxErr(g), 10);
}

// The quiz inside a posted challenge.
std::string quizOf(const std::string& challenge) {
    auto from = challenge.find("【 ");
    auto to = challenge.find(" 】");
    if (from == std::string::npos || to == std::string::npos) return {};
    from += std::string("【 ").size();
    return challenge.substr(from, to - from);
}

Json joinOf(int64_t member) {
    Json j = kJoin;
    j["user_id"] = member;
    return j;
}

// Turns verification on (digits), lets the newcomer join and returns the quiz.
std::string joinAndGetQuiz(EngineHarness& h, const std::function<void(core::GroupCfg&)>& change = {},
                           int64_t member = kNewcomer) {
    h.switchOn(kGroup, [&](core::GroupCfg& g) {
        g.verify_on = true;
        if (change) change(g);
    });
    h.push(joinOf(member));
    auto sent = h.nextSend();
    if (!sent) return {};
    EXPECT_EQ(sent->params["message"][0], (Json{{"type", "at"}, {"data", {{"qq", std::to_string(member)}}}}));
    // Logged once the post's answer has been taken in (and the deadline kept).
    EXPECT_TRUE(h.waitLogged(fmt::format("[群事件] 入群验证 群 {} 用户 {} 已下发", kGroup, member)));
    return quizOf(EngineHarness::textOf(sent->params["message"]));
}

bool isKickOf(const std::optional<test::ApiCall>& call, int64_t member) {
    return call && call->params["user_id"] == member && call->params["reject_add_request"] == false;
}

bool kicked(EngineHarness& h, int64_t member, std::size_t nth = 0, std::chrono::milliseconds wait = 5s) {
    return isKickOf(h.server().waitForCall("set_group_kick", wait, nth), member);
}

// Whether the nth kick is the member's once everything given to the engine so far has been
// acted on (the harness's sentinel, no waiting for a kick that is not to come).
bool kickedSoFar(EngineHarness& h, int64_t member, std::size_t nth = 0) {
    h.drain();
    auto calls = h.server().calls("set_group_kick");
    return calls.size() > nth && isKickOf(calls[nth], member);
}

TEST(JoinVerification, TheChallengeShowsModeLimitsAndClampedValues) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.verify_on = true;
        g.verify_timeout = 500;
        g.verify_max_err = 0;
    });
    h.push(kJoin);
    const std::string text = h.nextReplyText();
    const std::string quiz = quizOf(text);
    EXPECT_EQ(text, " 欢迎加入本群！\n--------\n入群验证（数字验证码）\n验证内容：【 " + quiz +
                        " 】\n请直接发送该内容完成验证\n共 3 次机会\n限时 120 分钟，超时将被移出本群");
    EXPECT_TRUE(h.waitLogged(fmt::format("[群事件] 入群验证 群 {} 用户 {} 已下发（数字验证码）", kGroup, kNewcomer)));
}

TEST(JoinVerification, ARightAnswerInFullWidthDigitsPassesAndIsWelcomed) {
    EngineHarness h;
    const std::string quiz = joinAndGetQuiz(h, [](core::GroupCfg& g) { g.verify_ok_tip = true; });
    ASSERT_EQ(quiz.size(), 4u);
    std::string fullWidth = "验证 ";
    for (char c : quiz) fullWidth += std::string("\xEF\xBC") + static_cast<char>(0x90 + (c - '0'));  // U+FF10 + digit
    h.say(kGroup, kNewcomer, fullWidth);
    EXPECT_EQ(h.nextReplyText(), "\n🎉 验证通过\n--------\n欢迎加入本群～\n祝你玩得开心！");
    EXPECT_TRUE(h.logged(fmt::format("[群事件] 验证通过 群 {} 用户 {}", kGroup, kNewcomer)));
    h.advance(10min);
    EXPECT_FALSE(kickedSoFar(h, kNewcomer));
}

TEST(JoinVerification, WrongAnswersCountDownThenKick) {
    EngineHarness h;
    const std::string quiz = joinAndGetQuiz(h, [](core::GroupCfg& g) { g.verify_time_tip = true; });
    h.say(kGroup, kNewcomer, "0000");
    EXPECT_EQ(h.nextReplyText(), "验证码错误，还有 2 次机会\n请重新发送验证内容：【 " + quiz + " 】");
    // A picture alone is no attempt and gets no answer.
    Json picture = EngineHarness::messageEvent(kGroup, kNewcomer, "", "member", 7001);
    picture["message"] = Json::array({Json{{"type", "image"}, {"data", {{"file", "a.jpg"}}}}});
    picture["raw_message"] = "[CQ:image,file=a.jpg]";
    h.push(picture);
    h.say(kGroup, kNewcomer, "0001");
    EXPECT_EQ(h.nextReplyText(), "验证码错误，还有 1 次机会\n请重新发送验证内容：【 " + quiz + " 】");
    h.say(kGroup, kNewcomer, "0002");
    EXPECT_TRUE(kicked(h, kNewcomer));
    EXPECT_EQ(h.nextReplyText(), "\n验证失败\n--------\n原因：错误次数用尽（共 3 次机会）\n验证内容为【 " + quiz +
                                     " 】\n你已被移出本群，欢迎重新申请");
    EXPECT_TRUE(h.logged(fmt::format("[群事件] 验证失败(次数用尽) 群 {} 用户 {}", kGroup, kNewcomer)));
}

TEST(JoinVerification, ASilentMemberIsRemovedWhenTheTimeRunsOut) {
    EngineHarness h;
    const std::string quiz = joinAndGetQuiz(h, [](core::GroupCfg& g) {
        g.verify_time_tip = true;
        g.verify_timeout = 2;
    });
    h.advance(119s);
    EXPECT_FALSE(kickedSoFar(h, kNewcomer));
    h.advance(1s);
    EXPECT_TRUE(kicked(h, kNewcomer));
    EXPECT_EQ(h.nextReplyText(),
              "\n验证失败\n--------\n原因：验证超时\n验证内容为【 " + quiz + " 】\n你已被移出本群，欢迎重新申请");
    EXPECT_TRUE(h.logged(fmt::format("[群事件] 验证失败(超时) 群 {} 用户 {}", kGroup, kNewcomer)));
}

TEST(JoinVerification, WhoIsNeverChallenged) {
    EngineHarness h;
    constexpr int64_t kWhite = 30001, kAdmin = 30002;
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.verify_on = true;
        g.whitelist = {kWhite};
    });
    h.server().script("get_group_member_info", test::Responder([](const test::ApiCall& c) {
                          return Reply::ok(Json{{"user_id", c.params["user_id"]}, {"role", c.params["user_id"] == kAdmin ? "admin" : "member"}});
                      }));
    for (int64_t who : {kWhite, kAdmin, kMaster}) h.push(joinOf(who));
    EXPECT_TRUE(h.noMoreSends());
}

TEST(JoinVerification, AFullGroupRemovesTheNewcomerWithoutAChallenge) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.verify_on = true;
        g.verify_member_ctl = true;
        g.member_limit = 200;
    });
    h.server().script("get_group_info", Reply::ok(Json{{"group_id", kGroup}, {"member_count", 200}}));
    h.push(kJoin);
    EXPECT_TRUE(kicked(h, kNewcomer));
    EXPECT_TRUE(h.waitLogged(fmt::format("[群事件] 人数控制 群 {} 已满(200/200), 移出新成员 {}", kGroup, kNewcomer)));
    EXPECT_TRUE(h.noMoreSends());
}

TEST(JoinVerification, AMemberWhoLeftAndJoinedAgainIsNotKickedByTheOldTimer) {
    EngineHarness h;
    joinAndGetQuiz(h);
    h.advance(3min);
    h.push(kLeave);
    h.push(kJoin);
    ASSERT_TRUE(h.nextSend());
    h.advance(150s);  // the first deadline has passed
    EXPECT_FALSE(kickedSoFar(h, kNewcomer));
    h.advance(150s);
    EXPECT_TRUE(kicked(h, kNewcomer));
}

TEST(JoinVerification, SwitchingOffClearsEveryPendingMember) {
    EngineHarness h;
    joinAndGetQuiz(h);
    h.push(joinOf(30011));
    ASSERT_TRUE(h.nextSend());
    h.say(kGroup, 20003, "关入群验证码", "owner");
    EXPECT_EQ(h.nextReplyText(), "已关闭入群验证（已解除全部待验证成员）");
    h.advance(10min);
    EXPECT_FALSE(kickedSoFar(h, kNewcomer));
}

TEST(JoinVerification, SwitchingTheBotOffInTheGroupDropsPendingMembers) {
    EngineHarness h;
    joinAndGetQuiz(h);
    h.say(kGroup, kMaster, "关雾橙");
    ASSERT_NE(h.nextReplyText(), "<none>");
    h.say(kGroup, kMaster, "开雾橙");  // on again: only the dropped state keeps the member
    ASSERT_NE(h.nextReplyText(), "<none>");
    h.advance(10min);
    EXPECT_FALSE(kickedSoFar(h, kNewcomer));
}

TEST(JoinVerification, AChallengeThatCouldNotBePostedIsRetriedAndTheTimeRunsFromThePost) {
    EngineHarness h;
    h.server().scriptOnce("send_group_msg", Reply::failed(1200, "发送失败"));
    h.switchOn(kGroup, [](core::GroupCfg& g) { g.verify_on = true; });
    h.push(kJoin);
    ASSERT_TRUE(h.nextSend());  // the failed post
    EXPECT_TRUE(h.waitLogged(fmt::format("[验证] 发送验证失败 群 {} 用户 {}", kGroup, kNewcomer)));
    h.advance(30s);
    auto again = h.nextSend();
    ASSERT_TRUE(again);
    EXPECT_FALSE(quizOf(EngineHarness::textOf(again->params["message"])).empty());
    h.advance(299s);  // five minutes after the join, but not after the post
    EXPECT_FALSE(kickedSoFar(h, kNewcomer));
    h.advance(1s);
    EXPECT_TRUE(kicked(h, kNewcomer));
}

TEST(JoinVerification, AKickWithoutAnswerKeepsTheStateAndIsRetried) {
    EngineHarness h;
    joinAndGetQuiz(h);
    h.server().scriptOnce("set_group_kick", Reply::none());
    h.advance(5min);
    ASSERT_TRUE(kicked(h, kNewcomer, 0));
    // The call times out on the engine's clock.
    h.clock().advance(9s);
    EXPECT_TRUE(h.waitLogged(fmt::format("[验证] 超时踢出失败 群 {} 用户 {}: 响应超时", kGroup, kNewcomer)));
    // Still pending: what the member says now is not handled as a command.
    h.say(kGroup, kNewcomer, "雾橙菜单");
    EXPECT_TRUE(h.noMoreSends());
    h.advance(30s);
    EXPECT_TRUE(kicked(h, kNewcomer, 1));
}

TEST(JoinVerification, ARestartInTheMiddleStillRemovesTheSilentMemberAtTheDeadline) {
    EngineHarness h;
    const std::string quiz = joinAndGetQuiz(h);
    h.advance(2min);
    h.restart();
    h.advance(179s);
    EXPECT_FALSE(kickedSoFar(h, kNewcomer));
    h.advance(1s);
    EXPECT_TRUE(kicked(h, kNewcomer));
}

TEST(JoinVerification, ADeadlineThatPassedWhileDownIsActedOnOnceTheLinkIsUp) {
    EngineHarness h;
    joinAndGetQuiz(h);
    h.restart([&] { h.clock().advance(10min); });
    EXPECT_TRUE(kicked(h, kNewcomer));
    EXPECT_TRUE(h.waitLogged(fmt::format("[群事件] 验证失败(超时) 群 {} 用户 {}", kGroup, kNewcomer)));
    // One removal, tried once the link was up: none failed for want of a link before it.
    ASSERT_TRUE(test::waitUntil([&] { return h.bot().quiet(); }, 5s));
    auto page = h.engine().actions().page(kGroup, kNewcomer, 0, 10);
    ASSERT_EQ(page.entries.size(), 1u);
    EXPECT_EQ(page.entries[0].kind, "kick");
    EXPECT_EQ(page.entries[0].result, "ok");
    EXPECT_EQ(h.server().callCount("set_group_kick"), 1u);
}

TEST(JoinVerification, ADeadlineThatPassesWhileTheLinkIsDownIsActedOnWhenItIsBack) {
    EngineHarness h;
    joinAndGetQuiz(h);
    h.app().bot()->link().DisconnectBot();
    ASSERT_TRUE(test::waitUntil([&] { return !h.bot().link().online(); }, 5s));
    h.clock().advance(5min);
    EXPECT_TRUE(h.waitLogged(fmt::format("[验证] 未连接，连接后再移出 群 {} 用户 {}", kGroup, kNewcomer)));
    EXPECT_EQ(h.engine().actions().page(kGroup, kNewcomer, 0, 10).total, 0u) << "nothing tried without a link";
    ASSERT_TRUE(h.app().bot()->link().ConnectBot().success);
    EXPECT_TRUE(kicked(h, kNewcomer));
    ASSERT_TRUE(test::waitUntil([&] { return h.bot().quiet(); }, 5s));
    auto page = h.engine().actions().page(kGroup, kNewcomer, 0, 10);
    ASSERT_EQ(page.entries.size(), 1u);
    EXPECT_EQ(page.entries[0].result, "ok");
}

TEST(JoinVerification, PendingMembersStayWithTheirAccount) {
    EngineHarness h;
    joinAndGetQuiz(h);
    app::AccountDTO other;
    other.name = "B";
    other.ws_url = h.server().url();
    other.masters = std::to_string(test::kMaster);
    ASSERT_TRUE(h.app().accounts().save(other));
    ASSERT_TRUE(h.app().accounts().use("B"));
    h.clock().advance(10min);  // the first account's deadline passes while B is active
    h.idle();                  // the link is down: no sentinel, but whatever the timer started has ended
    EXPECT_TRUE(h.server().calls("set_group_kick").empty());
    const std::string otherFile = h.dir().read("雾橙数据/B/pending.json");
    EXPECT_EQ(otherFile.find(std::to_string(kNewcomer)), std::string::npos) << otherFile;

    ASSERT_TRUE(h.app().accounts().use("测试"));
    h.app().bot()->link().ConnectBot();
    EXPECT_TRUE(kicked(h, kNewcomer, 0, 10s)) << "back on its account, the overdue member is removed";
}

TEST(JoinVerification, AnAnswerAfterARestartStillCounts) {
    EngineHarness h;
    const std::string quiz = joinAndGetQuiz(h, [](core::GroupCfg& g) { g.verify_ok_tip = true; });
    h.say(kGroup, kNewcomer, "0000");
    ASSERT_NE(h.nextReplyText(), "<none>");
    h.restart();
    h.say(kGroup, kNewcomer, "9");
    EXPECT_EQ(h.nextReplyText(), "验证码错误，还有 1 次机会\n请重新发送验证内容：【 " + quiz + " 】");
    h.say(kGroup, kNewcomer, quiz);
    EXPECT_EQ(h.nextReplyText(), "\n🎉 验证通过\n--------\n欢迎加入本群～\n祝你玩得开心！");
}

TEST(JoinVerification, CommandsAndTheirBadInput) {
    EngineHarness h;
    h.switchOn(kGroup);
    struct Case {
        const char* text;
        const char* reply;
    } cases[] = {
        {"开入群验证码", "已开启入群验证（当前模式：数字验证码，新成员进群需完成验证）"},
        {"开入群验证码", "入群验证当前已开"},
        {"设置算法验证码", "验证码已设置为算法验证码（如 8+5=?，回答计算结果）"},
        {"设置人数上限0", "用法：设置人数上限200"},
        {"设置人数上限3001", "人数上限需为 1-3000"},
        {"设置人数上限abc", "用法：设置人数上限200"},
        {"设置人数上限 200", "人数上限已设置为 200"},
        {"开人数控制", "已开启人数控制（当前上限 200，达到上限后新成员直接移出）"},
        {"验证错误次数11", "错误次数需为 1-10"},
        {"验证错误次数", "用法：验证错误次数3（1-10 次）"},
        {"验证超时时间121", "超时时间需为 1-120 分钟"},
        {"验证超时时间10", "验证超时时间已设置为 10 分钟"},
        {"开验证成功提示", "已开验证成功提示"},
        {"跳验证@123", "123 没有待完成的入群验证"},
        {"开验证撤回", "验证撤回当前已开"},  // came with switching verification on
        {"关验证撤回", "已关验证撤回"},
        {"关验证撤回", "验证撤回当前已关"},
        {"开验证撤回", "已开验证撤回（待验证成员发送的验证答案以外的消息将被撤回）"},
    };
    for (const auto& c : cases) {
        h.say(kGroup, 20003, c.text, "owner");
        EXPECT_EQ(h.nextReplyText(), c.reply) << c.text;
    }
    auto g = h.groups().find(kGroup);
    EXPECT_EQ(g->verify_mode, "algo");
    EXPECT_EQ(g->member_limit, 200);
    EXPECT_EQ(g->verify_timeout, 10);
    h.say(kGroup, 20004, "跳验证abc", "admin");
    EXPECT_TRUE(h.noMoreSends());
}

TEST(JoinVerification, SkippingByCommand) {
    EngineHarness h;
    joinAndGetQuiz(h);
    h.say(kGroup, 20004, fmt::format("跳验证@{}", kNewcomer), "admin");
    EXPECT_EQ(h.nextReplyText(), fmt::format("已跳过 {} 的入群验证", kNewcomer));
    h.advance(10min);
    EXPECT_FALSE(kickedSoFar(h, kNewcomer));
}


// ---- what a newcomer posts while the challenge is open ----

TEST(NewcomerMessages, ABrokenRuleIsPunishedAsForAnyoneAndTheVerificationGoesOn) {
    struct Case {
        const char* name;
        std::function<void(core::GroupCfg&)> rule;
        std::string text;
        bool kicked;  // the rule's punishment removes the member: the verification ends
    } cases[] = {
        {"keyword", [](core::GroupCfg& g) { g.detect_on = true, g.fuzzy = {"广告"}; }, "加我看广告", false},
        {"link", [](core::GroupCfg& g) { g.recall_link_on = true; }, "快来 https://spam.example.cn/x", false},
        {"keyword kick", [](core::GroupCfg& g) { g.detect_on = g.punish_on = true, g.mode = "kick", g.fuzzy = {"广告"}; },
         "加我看广告", true},
    };
    for (const auto& c : cases) {
        EngineHarness h;
        const std::string quiz = joinAndGetQuiz(h, [&](core::GroupCfg& g) {
            c.rule(g);
            g.verify_ok_tip = true;
        });
        const int64_t ad = h.say(kGroup, kNewcomer, c.text);
        auto recall = h.server().waitForCall("delete_msg");
        ASSERT_TRUE(recall) << c.name;
        EXPECT_EQ(recall->params["message_id"], ad) << c.name;
        EXPECT_TRUE(h.noMoreSends()) << c.name << ": no answer was counted";
        if (c.kicked) {
            EXPECT_TRUE(kicked(h, kNewcomer)) << c.name;
            h.advance(10min);
            EXPECT_EQ(h.callsSoFar("set_group_kick"), 1u) << c.name << ": no time-out kick after the rule's";
            continue;
        }
        h.say(kGroup, kNewcomer, quiz);
        EXPECT_EQ(h.nextReplyText(), "\n🎉 验证通过\n--------\n欢迎加入本群～\n祝你玩得开心！") << c.name;
    }
}

TEST(NewcomerMessages, AFailedNewcomersMessagesAreRecalledWithTheKick) {
    struct Case {
        const char* name;
        bool timesOut;
    } cases[] = {{"wrong answers", false}, {"time-out", true}};
    for (const auto& c : cases) {
        EngineHarness h;
        joinAndGetQuiz(h, [](core::GroupCfg& g) { g.verify_recall_others = false; });
        std::set<int64_t> theirs;
        theirs.insert(h.say(kGroup, kNewcomer, "大家好"));
        h.say(kGroup, 30001, "欢迎");  // someone else's stays
        theirs.insert(h.say(kGroup, kNewcomer, "0000"));
        if (c.timesOut) {
            h.advance(5min);
        } else {
            theirs.insert(h.say(kGroup, kNewcomer, "0001"));
        }
        EXPECT_TRUE(kicked(h, kNewcomer)) << c.name;
        h.drain();
        std::set<int64_t> recalled;
        for (const auto& r : h.server().calls("delete_msg")) recalled.insert(r.params["message_id"].get<int64_t>());
        EXPECT_EQ(recalled, theirs) << c.name;
    }
}

TEST(NewcomerMessages, WithVerificationRecallEverythingButTheRightAnswerIsRecalled) {
    EngineHarness h;
    h.switchOn(kGroup);
    // Switched on from now on: recalling the newcomers' other messages comes with it.
    h.say(kGroup, 20003, "开入群验证码", "owner");
    ASSERT_EQ(h.nextReplyText(), "已开启入群验证（当前模式：数字验证码，新成员进群需完成验证）");
    EXPECT_EQ(h.groups().find(kGroup)->verify_recall_others, true);
    h.push(kJoin);
    const std::string challenge = h.nextReplyText();
    EXPECT_TRUE(challenge.ends_with("超时将被移出本群\n验证完成前发送的其他消息将被撤回")) << challenge;
    const std::string quiz = quizOf(challenge);
    const int64_t wrong = h.say(kGroup, kNewcomer, "0000");
    ASSERT_NE(h.nextReplyText(), "<none>");  // the count-down still answers
    Json picture = EngineHarness::messageEvent(kGroup, kNewcomer, "", "member", 7001);
    picture["message"] = Json::array({Json{{"type", "image"}, {"data", {{"file", "a.jpg"}}}}});
    h.push(picture);
    const int64_t right = h.say(kGroup, kNewcomer, quiz);
    h.drain();
    std::vector<int64_t> recalled;
    for (const auto& r : h.server().calls("delete_msg")) recalled.push_back(r.params["message_id"].get<int64_t>());
    EXPECT_EQ(recalled, (std::vector<int64_t>{wrong, 7001}));
    EXPECT_EQ(std::count(recalled.begin(), recalled.end(), right), 0);
    // Passed: the member's messages stay from now on.
    h.say(kGroup, kNewcomer, "谢谢");
    EXPECT_EQ(h.callsSoFar("delete_msg"), 2u);
}

}  // namespace
}  // namespace orvinex::moderation
