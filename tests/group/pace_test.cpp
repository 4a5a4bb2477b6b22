// The action scheduler: on its own with a virtual clock, and end to end in a burst.

#include "group/pace.hpp"

#include <set>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/engine_harness.hpp"

namespace orvinex::group {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::Reply;

// A pacer whose actions and sends are recorded (and answered at once).
struct PacerRig {
    explicit PacerRig(core::PaceConfig p = {}) : pace(p) {}
    platform::VirtualClock clock;
    platform::TaskScope scope{"pace-test", clock};
    core::PaceConfig pace;
    std::mutex mu;
    std::vector<std::string> issued;  // "撤回 7", "禁言 3", "发言 100"
    std::function<Result<Json>(const Act&)> answer = [](const Act&) -> Result<Json> { return Json(); };
    Pacer pacer{scope, [this] { return pace; },
                [this](const Act& a, ApiDone done) {
                    {
                        std::lock_guard l(mu);
                        issued.push_back(fmt::format("{} {}", actKindText(a.kind),
                                                     a.kind == ActKind::Recall ? a.messageId : a.user));
                    }
                    done(answer(a));
                },
                [this](int64_t group, onebot::Message, SendDone done) {
                    {
                        std::lock_guard l(mu);
                        issued.push_back(fmt::format("发言 {}", group));
                    }
                    done(sendAnswer());
                },
                [this](const std::string& error, int64_t minutes) {
                    std::lock_guard l(mu);
                    pauses.push_back(fmt::format("{} {}", error, minutes));
                }};
    std::function<Result<int64_t>()> sendAnswer = [] { return Result<int64_t>(1); };
    std::vector<std::string> pauses;
    std::vector<std::string> seen() {
        std::lock_guard l(mu);
        return issued;
    }
    // Moves the clock and waits for the timers' tasks.
    void advance(std::chrono::milliseconds d) {
        clock.advance(d);
        ASSERT_TRUE(scope.waitIdle(5s));
    }
    ~PacerRig() { scope.Stop(); }
};

TEST(Pacer, TheUrgentGoFirstAndEachLaneKeepsItsBudget) {
    PacerRig rig;
    // At one instant: 12 recalls, 3 mutes, 6 sends to one group.
    for (int64_t i = 1; i <= 6; ++i) rig.pacer.send(100, {}, {});
    for (int64_t u = 1; u <= 3; ++u) rig.pacer.act(muteAct(100, u, 60, {}), {});
    for (int64_t m = 1; m <= 12; ++m) rig.pacer.act(recallAct(100, m, 9, {}), {});
    ASSERT_TRUE(rig.scope.waitIdle(5s));
    // At once: the 5 sends of the group's burst, the first mute, the 10 recalls of a second.
    auto now = rig.seen();
    EXPECT_EQ(std::count_if(now.begin(), now.end(), [](auto& s) { return s.starts_with("发言"); }), 5);
    EXPECT_EQ(std::count_if(now.begin(), now.end(), [](auto& s) { return s.starts_with("禁言"); }), 1);
    EXPECT_EQ(std::count_if(now.begin(), now.end(), [](auto& s) { return s.starts_with("撤回"); }), 10);
    EXPECT_EQ(rig.pacer.queued(), 5u);
    rig.advance(1s);
    now = rig.seen();
    // A second on: the last recalls and the sixth send; the mutes wait 1.5 s each.
    EXPECT_EQ(std::count_if(now.begin(), now.end(), [](auto& s) { return s.starts_with("撤回"); }), 12);
    EXPECT_EQ(std::count_if(now.begin(), now.end(), [](auto& s) { return s.starts_with("发言"); }), 6);
    EXPECT_EQ(std::count_if(now.begin(), now.end(), [](auto& s) { return s.starts_with("禁言"); }), 1);
    rig.advance(500ms);
    EXPECT_EQ(rig.seen().back(), "禁言 2");
    rig.advance(1500ms);
    EXPECT_EQ(rig.seen().back(), "禁言 3");
    EXPECT_EQ(rig.pacer.queued(), 0u);
}

TEST(Pacer, WhatWaitsLeavesInUrgencyOrder) {
    core::PaceConfig p;
    p.recalls_per_second = 1;
    p.punish_interval_ms = 1000;
    p.group_sends_per_second = 1;
    p.group_send_burst = 1;
    PacerRig rig(p);
    // Use up the budgets, then queue a send, a card change, a mute and a recall.
    rig.pacer.send(100, {}, {});
    rig.pacer.act(muteAct(100, 1, 60, {}), {});
    rig.pacer.act(recallAct(100, 1, 9, {}), {});
    rig.pacer.send(100, {}, {});
    rig.pacer.act(cardAct(100, 5, "x", std::nullopt, {}), {});
    rig.pacer.act(muteAct(100, 2, 60, {}), {});
    rig.pacer.act(wholeMuteAct(100, true, {}), {});
    rig.pacer.act(recallAct(100, 2, 9, {}), {});
    ASSERT_TRUE(rig.scope.waitIdle(5s));
    const std::size_t first = rig.seen().size();
    EXPECT_EQ(first, 4u);  // send 1, mute 1, recall 1, the card (its own lane)
    rig.advance(1s);
    auto all = rig.seen();
    ASSERT_EQ(all.size(), 7u);
    // A second on: the recall, then the whole-group mute (ahead of the member's), then the send.
    EXPECT_EQ(std::vector<std::string>(all.begin() + 4, all.end()),
              (std::vector<std::string>{"撤回 2", "全体禁言 0", "发言 100"}));
    rig.advance(1s);
    EXPECT_EQ(rig.seen().back(), "禁言 2");
}

TEST(Pacer, RepeatsCollapseIntoTheFirstAndGetItsOutcome) {
    PacerRig rig;
    struct Case {
        const char* name;
        Act first, repeat;
        bool collapses;
    } cases[] = {
        {"the same recall", recallAct(1, 7, 9, {}), recallAct(1, 7, 9, {}), true},
        {"another message", recallAct(2, 7, 9, {}), recallAct(2, 8, 9, {}), false},
        {"a mute no longer", muteAct(3, 5, 600, {}), muteAct(3, 5, 60, {}), true},
        {"a longer mute", muteAct(4, 5, 60, {}), muteAct(4, 5, 600, {}), false},
        {"the same kick", kickAct(5, 5, {}), kickAct(5, 5, {}), true},
        {"another member", kickAct(6, 5, {}), kickAct(6, 6, {}), false},
    };
    for (const auto& c : cases) {
        const std::size_t before = rig.seen().size();
        std::atomic<int> oks{0};
        rig.pacer.act(c.first, [&](Result<Json> r) { oks += r.has_value(); });
        rig.advance(2s);
        rig.pacer.act(c.repeat, [&](Result<Json> r) { oks += r.has_value(); });
        rig.advance(2s);
        EXPECT_EQ(rig.seen().size() - before, c.collapses ? 1u : 2u) << c.name;
        EXPECT_TRUE(test::waitUntil([&] { return oks.load() == 2; }, 5s)) << c.name << ": both are told ok";
    }
    // A mute more than a minute old covers nothing; an unmute forgets the mute.
    const std::size_t before = rig.seen().size();
    rig.pacer.act(muteAct(7, 5, 600, {}), {});
    rig.advance(61s);
    rig.pacer.act(muteAct(7, 5, 600, {}), {});
    rig.advance(2s);
    rig.pacer.act(muteAct(7, 5, 0, {}), {});
    rig.advance(2s);
    rig.pacer.act(muteAct(7, 5, 600, {}), {});
    rig.advance(2s);
    EXPECT_EQ(rig.seen().size() - before, 4u);
}

TEST(Pacer, WhatEndsTheMemoryOfAMembersMuteAndKick) {
    struct Case {
        const char* name;
        std::function<void(PacerRig&)> between;  // after the first action, before its repeat
        bool collapses;
    } cases[] = {
        // The first was taken a second before (the memory is a minute).
        {"nothing, at the end of the memory", [](PacerRig& r) { r.advance(59s); }, true},
        {"a second past the memory", [](PacerRig& r) { r.advance(60s); }, false},
        {"the member left or joined", [](PacerRig& r) { r.pacer.forget(1, 5); }, false},
        {"another member left", [](PacerRig& r) { r.pacer.forget(1, 6); }, true},
        {"an unmute", [](PacerRig& r) { r.pacer.act(muteAct(1, 5, 0, {}), {}); }, false},
        {"an undo", [](PacerRig& r) {
             Act undo = cardAct(1, 5, "", std::nullopt, {});
             undo.undoes = 1;
             r.pacer.act(undo, {});
         }, false},
    };
    for (const Act& first : {muteAct(1, 5, 600, {}), kickAct(1, 5, {})})
        for (const auto& c : cases) {
            PacerRig rig;
            rig.pacer.act(first, {});
            rig.advance(1s);
            c.between(rig);
            const auto earlier = rig.seen();
            const std::size_t before = std::count_if(earlier.begin(), earlier.end(), [&](const std::string& s) {
                return s.starts_with(actKindText(first.kind));
            });
            std::atomic<bool> repeat{false};
            rig.pacer.act(first, [&](Result<Json> r) { repeat = isRepeat(r); });
            rig.advance(2s);
            auto seen = rig.seen();
            const std::size_t after = std::count_if(seen.begin(), seen.end(), [&](const std::string& s) {
                return s.starts_with(actKindText(first.kind));
            });
            EXPECT_EQ(after - before, c.collapses ? 0u : 1u) << actKindText(first.kind) << ": " << c.name;
            EXPECT_EQ(repeat.load(), c.collapses) << actKindText(first.kind) << ": " << c.name;
        }
}

TEST(Pacer, WhatCountsTowardsThePauseOfTheSends) {
    struct Case {
        const char* name;
        std::vector<std::string> failures;  // "send:…", "recall:…", "mute:…", in order
        bool paused;
    } cases[] = {
        {"three failed sends", {"send:retcode=1200 发送失败", "send:retcode=1200 发送失败", "send:retcode=1200 发送失败"}, true},
        {"failed sends with different errors", {"send:retcode=1200 a", "send:retcode=1200 b", "send:retcode=1200 a"}, false},
        {"recalls of messages already gone",
         {"recall:retcode=100 消息不存在", "recall:retcode=100 消息不存在", "recall:retcode=100 消息不存在"}, false},
        {"mutes the peer refused", {"mute:retcode=1200 cannot ban admin", "mute:retcode=1200 cannot ban admin",
                                    "mute:retcode=1200 cannot ban admin"}, false},
        {"recalls held back by risk control",
         {"recall:retcode=1200 账号被风控", "recall:retcode=1200 账号被风控", "recall:retcode=1200 账号被风控"}, true},
        {"a failed recall between failed sends", {"send:retcode=1200 x", "recall:retcode=100 消息不存在",
                                                  "send:retcode=1200 x", "send:retcode=1200 x"}, true},
    };
    for (const auto& c : cases) {
        PacerRig rig;
        int64_t n = 0;
        for (const std::string& f : c.failures) {
            const std::string kind = f.substr(0, f.find(':')), error = f.substr(f.find(':') + 1);
            rig.sendAnswer = [error] { return Result<int64_t>(fail("{}", error)); };
            rig.answer = [error](const Act&) -> Result<Json> { return fail("{}", error); };
            ++n;
            if (kind == "send") rig.pacer.send(100, {}, {});
            else if (kind == "recall") rig.pacer.act(recallAct(100, n, 9, {}), {});
            else rig.pacer.act(muteAct(100, n, 60, {}), {});
            ASSERT_TRUE(rig.scope.waitIdle(5s));
        }
        EXPECT_EQ(rig.pacer.sendsPaused(), c.paused) << c.name;
    }
}

TEST(Pacer, AFailedActionIsNoRepeatToCollapse) {
    PacerRig rig;
    rig.answer = [](const Act&) -> Result<Json> { return fail("retcode=1200 failed"); };
    rig.pacer.act(kickAct(1, 5, {}), {});
    rig.advance(2s);
    rig.pacer.act(kickAct(1, 5, {}), {});
    rig.advance(2s);
    EXPECT_EQ(rig.seen().size(), 2u);
}

TEST(Pacer, AtShutdownWhatIsLeftIsLoggedAndToldItWasNotDone) {
    core::LogBuffer log{200}, offi{200};
    core::connectLogs(&log, &offi);
    {
        PacerRig rig;
        std::atomic<int> refused{0};
        for (int64_t u = 1; u <= 4; ++u)
            rig.pacer.act(muteAct(1, u, 60, {}), [&](Result<Json> r) { refused += !r; });
        ASSERT_TRUE(rig.scope.waitIdle(5s));
        rig.pacer.drain();
        EXPECT_EQ(refused.load(), 3);
        EXPECT_EQ(rig.pacer.queued(), 0u);
        rig.pacer.act(muteAct(1, 9, 60, {}), [&](Result<Json> r) { refused += !r; });
        EXPECT_EQ(refused.load(), 4) << "after the drain nothing is queued any more";
    }
    bool found = false;
    for (const auto& e : log.Snapshot())
        if (e.text.find("[节流] 退出时 3 项未执行：撤回 0，禁言踢出 3") != std::string::npos) found = true;
    core::disconnectLogs(&log, &offi);
    EXPECT_TRUE(found);
}

TEST(Pacer, PausesDoubleWhileFailuresGoOnAndASuccessfulSendEndsThem) {
    PacerRig rig;
    rig.sendAnswer = [] { return Result<int64_t>(fail("retcode=1200 操作过于频繁")); };
    auto fails = [&](int n) {
        for (int i = 0; i < n; ++i) rig.pacer.send(100, {}, {});
        ASSERT_TRUE(rig.scope.waitIdle(5s));
    };
    fails(2);
    EXPECT_FALSE(rig.pacer.sendsPaused());
    rig.pacer.act(recallAct(100, 1, 9, {}), {});  // a success between resets the count
    ASSERT_TRUE(rig.scope.waitIdle(5s));
    fails(2);
    EXPECT_FALSE(rig.pacer.sendsPaused());
    fails(1);
    EXPECT_TRUE(rig.pacer.sendsPaused());
    // Paused: sends are refused without reaching the link; recalls go on.
    const std::size_t before = rig.seen().size();
    std::atomic<bool> refused{false};
    rig.pacer.send(100, {}, [&](Result<int64_t> r) { refused = !r; });
    rig.pacer.act(recallAct(100, 2, 9, {}), {});
    ASSERT_TRUE(rig.scope.waitIdle(5s));
    EXPECT_TRUE(refused.load());
    EXPECT_EQ(rig.seen().size(), before + 1);
    // Failing on after the pause: twice as long; then a send that works ends it.
    rig.advance(5min);
    EXPECT_FALSE(rig.pacer.sendsPaused());
    fails(3);
    EXPECT_TRUE(rig.pacer.sendsPaused());
    rig.advance(10min);
    rig.sendAnswer = [] { return Result<int64_t>(1); };
    fails(1);
    rig.sendAnswer = [] { return Result<int64_t>(fail("retcode=1200 操作过于频繁")); };
    fails(3);
    std::lock_guard l(rig.mu);
    EXPECT_EQ(rig.pauses, (std::vector<std::string>{"retcode=1200 操作过于频繁 5", "retcode=1200 操作过于频繁 10",
                                                    "retcode=1200 操作过于频繁 5"}));
}

// ---- end to end ----

constexpr int64_t kGroup = 100;

TEST(PacedBurst, FortyBannedWordsFromEightSendersAreAllRecalledEachSenderMutedOnceOneSummary) {
    test::HarnessOptions o;
    o.config["pace"] = Json::object();  // the defaults users get
    EngineHarness h(o);
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.detect_on = true;
        g.notice_on = true;
        g.punish_on = true;
        g.mode = "mute";
        g.mute_seconds = 600;
        g.fuzzy = {"广告词"};
    });
    std::set<int64_t> mids;
    for (int round = 0; round < 5; ++round)
        for (int64_t s = 0; s < 8; ++s) mids.insert(h.say(kGroup, 50001 + s, "加我看广告词"));
    // Well within the budgets' time: recalls 10 a second, mutes one every 1.5 seconds.
    for (int i = 0; i < 20; ++i) h.advance(1s);
    ASSERT_TRUE(test::waitUntil([&] { return h.server().callCount("delete_msg") >= 40; }, 5s));
    std::set<int64_t> recalled;
    for (const auto& c : h.server().calls("delete_msg")) recalled.insert(c.params["message_id"].get<int64_t>());
    EXPECT_EQ(recalled, mids);
    EXPECT_EQ(h.server().callCount("delete_msg"), 40u);
    std::multiset<int64_t> muted;
    for (const auto& c : h.server().calls("set_group_ban")) muted.insert(c.params["user_id"].get<int64_t>());
    EXPECT_EQ(muted.size(), 8u);
    EXPECT_EQ(std::set<int64_t>(muted.begin(), muted.end()).size(), 8u) << "each sender once";
    // Three replies one by one, then the summary of the whole window.
    std::vector<std::string> texts;
    for (const auto& c : h.server().calls("send_group_msg")) texts.push_back(EngineHarness::textOf(c.params["message"]));
    ASSERT_EQ(texts.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_NE(texts[i].find("词汇检测提示"), std::string::npos) << texts[i];
    EXPECT_EQ(texts[3], "已处理 40 条违规消息（撤回 40，禁言 8 人，踢出 0 人）");
    EXPECT_TRUE(h.waitLogged("[节流] 排队最多"));
}

TEST(PacedBurst, ThreeFailedSendsInARowPauseSendingAndTellTheMastersOnce) {
    test::HarnessOptions o;
    core::PaceConfig p = test::generousPaceConfig();
    p.failures_to_pause = 3;
    o.config["pace"] = Json::parse(core::toJson(p).dump());
    o.masters = {test::kMaster, 10002};
    EngineHarness h(o);
    h.switchOn(kGroup);
    for (int i = 0; i < 3; ++i) h.server().scriptOnce("send_group_msg", Reply::failed(1200, "发送失败"));
    for (int i = 0; i < 3; ++i) {
        h.say(kGroup, 20002, "雾橙菜单");
        ASSERT_TRUE(h.nextSend());
    }
    ASSERT_TRUE(h.server().waitForCall("send_private_msg", 5s, 1));
    std::set<int64_t> told;
    for (const auto& c : h.server().calls("send_private_msg")) {
        told.insert(c.params["user_id"].get<int64_t>());
        EXPECT_EQ(c.params["message"], fmt::format("[雾橙] 账号 {} 操作连续失败（retcode=1200 发送失败），已暂停发言5分钟",
                                                   test::kSelf));
    }
    EXPECT_EQ(told, (std::set<int64_t>{test::kMaster, 10002}));
    // Paused: what is said is not sent; recalls keep their budget.
    h.say(kGroup, 20002, "雾橙菜单");
    EXPECT_TRUE(h.noMoreSends());
    EXPECT_TRUE(h.waitLogged("[节流] 发言暂停中，1 条消息未发送"));
    // After the pause the next send goes out and ends it; the masters were told once.
    h.advance(5min);
    h.say(kGroup, 20002, "雾橙菜单");
    EXPECT_TRUE(h.nextSend());
    EXPECT_TRUE(h.waitLogged("[节流] 发送成功，发言恢复"));
    EXPECT_EQ(h.server().callCount("send_private_msg"), 2u);
}


TEST(PacedBurst, AMastersNoteOfAPauseThatFailedGoesAgainWithTheNextSuccessfulSend) {
    test::HarnessOptions o;
    core::PaceConfig p = test::generousPaceConfig();
    p.failures_to_pause = 3;
    o.config["pace"] = Json::parse(core::toJson(p).dump());
    EngineHarness h(o);
    h.switchOn(kGroup);
    h.server().scriptOnce("send_private_msg", Reply::failed(1200, "发送失败"));
    for (int i = 0; i < 3; ++i) h.server().scriptOnce("send_group_msg", Reply::failed(1200, "发送失败"));
    for (int i = 0; i < 3; ++i) {
        h.say(kGroup, 20002, "雾橙菜单");
        ASSERT_TRUE(h.nextSend());
    }
    ASSERT_TRUE(h.server().waitForCall("send_private_msg"));
    h.advance(4min);
    EXPECT_EQ(h.callsSoFar("send_private_msg"), 1u) << "nothing went out meanwhile";
    h.advance(1min);
    h.say(kGroup, 20002, "雾橙菜单");
    EXPECT_TRUE(h.nextSend());
    auto again = h.server().waitForCall("send_private_msg", 5s, 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->params["message"],
              fmt::format("[雾橙] 账号 {} 操作连续失败（retcode=1200 发送失败），已暂停发言5分钟", test::kSelf));
    h.say(kGroup, 20002, "雾橙菜单");
    EXPECT_TRUE(h.nextSend());
    EXPECT_EQ(h.callsSoFar("send_private_msg"), 2u) << "sent once it went";
}

}  // namespace
}  // namespace orvinex::group
