#include "onebot/bot.hpp"

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "platform/runtime.hpp"

#include "core/log.hpp"
#include "core/group_store.hpp"
#include "support/fake_onebot.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orvinex::onebot {
namespace {

using namespace std::chrono_literals;
using test::FakeOneBot;
using test::Reply;

// A Bot connected to a fake OneBot server, with its own logs and group store.
class BotLink : public ::testing::Test {
protected:
    void SetUp() override {
        core::connectLogs(&log, &offi);
        server = std::make_unique<FakeOneBot>("tok");
        cfg.set(configFor(*server));
        store = std::make_unique<core::GroupStore>(dir / "群数据", 1h);
        (void)store->load();
    }
    void TearDown() override {
        if (bot) bot->Stop();
        bot.reset();
        server.reset();
        core::disconnectLogs(&log, &offi);
    }
    core::Config configFor(const FakeOneBot& s) {
        core::Config c;
        c.ws_url = s.url();
        c.access_token = "tok";
        c.masters = {10001};
        return c;
    }
    void start(BotOptions o = fastOptions(), EventRoutes routes = {}) {
        bot = std::make_unique<Bot>(cfg, *store, o);
        bot->setRoutes(std::move(routes));
        ASSERT_TRUE(bot->link().ConnectBot().success);
        ASSERT_TRUE(waitOnline());
    }
    static bool waitFor(const std::function<bool()>& f, std::chrono::milliseconds timeout = 10s) {
        return test::waitUntil(f, timeout);
    }
    static BotOptions fastOptions() {
        BotOptions o;
        o.reconnectDelay = 100ms;
        o.invitePauses = {0ms, 10ms, 10ms, 10ms, 10ms};
        return o;
    }
    bool waitOnline(bool want = true, std::chrono::milliseconds timeout = 5s) {
        return test::waitUntil([&] { return bot->link().online() == want; }, timeout);
    }
    bool waitLogged(std::string_view text, std::chrono::milliseconds timeout = 5s) {
        return test::waitUntil([&] { return logged(text); }, timeout);
    }
    std::size_t countLogged(std::string_view text) {
        std::size_t n = 0;
        for (const auto& e : log.Snapshot())
            if (e.text.find(text) != std::string::npos) ++n;
        return n;
    }
    // Once the link's tasks have ended and no call waits for its answer (asked twice in a
    // row, so a completion that starts more work in between is not missed).
    bool waitQuiet() {
        int calm = 0;
        return test::waitUntil([&] {
            calm = bot->quiet() && platform::tasks().liveTasks() == 0 ? calm + 1 : 0;
            return calm >= 2;
        }, 10s);
    }
    bool logged(std::string_view text) {
        for (const auto& e : log.Snapshot())
            if (e.text.find(text) != std::string::npos) return true;
        return false;
    }

    // Declaration order matters. The path of cfg is built from dir, and members are destroyed in
    // reverse, so a bot still present would go before the store and configuration it was built on.
    core::LogBuffer log{800}, offi{800};
    test::TempDir dir;
    core::SharedConfig cfg{dir / "config.json"};
    std::unique_ptr<FakeOneBot> server;
    std::unique_ptr<core::GroupStore> store;
    std::unique_ptr<Bot> bot;
};

TEST_F(BotLink, CallsSucceedWithRetcode0Or1AndFailWithWording) {
    start();
    server->script("get_group_info", Reply::ok(Json{{"group_name", "测试群"}}));
    Reply retcodeOne = Reply::ok(Json{{"x", 1}});
    retcodeOne.retcode = 1;
    server->script("retcode_one", retcodeOne);
    server->script("set_group_ban", Reply::failed(-1, "cannot ban owner"));
    Reply onlyMessage = Reply::failed(100, "plain message");
    onlyMessage.wording = "";
    server->script("set_group_kick", onlyMessage);

    auto ok = bot->calls().callAPIData("get_group_info", OrderedJson{{"group_id", 1}}, 5s);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ((*ok)["group_name"], "测试群");
    auto one = bot->calls().callAPIData("retcode_one", 5s);
    ASSERT_TRUE(one);
    EXPECT_EQ((*one)["x"], 1);
    auto bad = bot->calls().callAPIData("set_group_ban", OrderedJson{{"group_id", 1}}, 5s);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "retcode=-1 cannot ban owner");
    auto plain = bot->calls().callAPIData("set_group_kick", 5s);
    EXPECT_EQ(plain.error().message(), "retcode=100 plain message");

    // The request frame: action, echo "e" + counter, params in the caller's key order.
    auto call = server->waitForCall("get_group_info");
    ASSERT_TRUE(call);
    EXPECT_TRUE(call->echo.get<std::string>().starts_with("e"));
    EXPECT_EQ(call->raw.find("\"action\""), 1u);
    // Every finished call leaves the pending map (background calls may still be under way).
    EXPECT_TRUE(waitFor([&] { return bot->calls().pending() == 0; })) << bot->calls().pending() << " calls left pending";
}

TEST_F(BotLink, NumericEchoMatchesNothingAndTheCallTimesOut) {
    start();
    server->script("get_group_info", Reply::ok(Json{{"group_id", 1}}).withEcho(FakeOneBot::echoAsNumber));
    auto r = bot->calls().callAPIData("get_group_info", 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "响应超时");
    server->script("slow", Reply::ok().after(600ms));
    EXPECT_EQ(bot->calls().callAPIData("slow", 200ms).error().message(), "响应超时");
    EXPECT_TRUE(waitFor([&] { return bot->calls().pending() == 0; })) << bot->calls().pending() << " calls left pending";
}

TEST_F(BotLink, WaitingCallFailsWhenTheConnectionBreaks) {
    start();
    server->script("slow", Reply::none());
    auto startAt = std::chrono::steady_clock::now();
    std::thread dropper([&] {
        server->waitForCall("slow");
        server->dropAll();
    });
    auto r = bot->calls().callAPIData("slow", 30s);
    dropper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "尚未连接");
    EXPECT_LT(std::chrono::steady_clock::now() - startAt, 10s);
}

TEST_F(BotLink, CallWithoutConnectionFailsAtOnce) {
    bot = std::make_unique<Bot>(cfg, *store, fastOptions());
    auto r = bot->calls().callAPIData("get_login_info", 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "尚未连接");
}

TEST_F(BotLink, IdentifiesThePeerAndLearnsSelfIdFromFrames) {
    server->script("get_version_info", Reply::fixture("response-get_version_info.json"));
    server->script("get_login_info", Reply::fixture("response-get_login_info.json"));
    start();
    EXPECT_TRUE(waitLogged("[连接] 机器人端 "));
    EXPECT_TRUE(waitLogged("[连接] 登录账号 "));
    EXPECT_TRUE(logged("[连接] 已连接到 NapCat"));
    server->pushEvent(FakeOneBot::fixture("event-meta-heartbeat.json"));
    auto hb = FakeOneBot::fixture("event-meta-heartbeat.json");
    EXPECT_TRUE(waitFor([&] { return bot->link().selfID() == hb["self_id"].get<int64_t>(); })) << bot->link().selfID();
}

TEST_F(BotLink, EventsReachTheirRoutesInOrderAndBadFramesAreDropped) {
    std::mutex mu;
    std::vector<int64_t> seen;
    std::atomic<int> notices{0};
    EventRoutes routes;
    routes.groupMessage = [&](const Event& e) {
        std::lock_guard lock(mu);
        seen.push_back(e.message_id);
        if (e.message_id == 2) throw std::runtime_error("handler fault");
    };
    routes.notice = [&](const Event&) { ++notices; };
    start(fastOptions(), routes);
    auto msg = FakeOneBot::fixture("event-group-message-array.json");
    server->pushText("not json");
    server->pushText(R"({"post_type":"message","message_type":"group","message":5})");
    server->pushText(R"({"post_type":"message","message_type":"group","group_id":"123"})");
    server->pushText(std::string(3 << 20, '['));
    for (int i = 1; i <= 3; ++i) {
        msg["message_id"] = i;
        server->pushEvent(msg);
    }
    // A message whose text reads "echo" is still an event, not an answer to a call.
    msg["message_id"] = 4;
    msg["raw_message"] = "echo";
    server->pushEvent(msg);
    server->pushEvent(FakeOneBot::fixture("event-notice-group_increase.json"));
    // Every frame pushed counts once the worker is done with it, dropped or handled.
    ASSERT_TRUE(waitFor([&] { return bot->stats().snapshot().eventsDone >= 9; })) << bot->stats().snapshot().eventsDone << " of 9 frames";
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(notices.load(), 1);
    EXPECT_TRUE(logged("[异常] 处理事件时发生错误: handler fault"));
}

TEST_F(BotLink, EventsAreRoutedByTheirPostTypeAndOtherKindsLoggedAtDebug) {
    std::atomic<int> groups{0}, notices{0};
    EventRoutes routes;
    routes.groupMessage = [&](const Event&) { ++groups; };
    routes.notice = [&](const Event&) { ++notices; };
    bot = std::make_unique<Bot>(cfg, *store, fastOptions());
    bot->setRoutes(std::move(routes));
    core::setDebugLog(true);
    bot->processEvent(R"({"post_type":"message","message_type":"group","group_id":1,"user_id":2,"message":"hi"})");
    bot->processEvent(R"({"post_type":"message","message_type":"private","user_id":2,"message":"hi"})");
    bot->processEvent(R"({"post_type":"message","message_type":"guild","user_id":2,"message":"hi"})");
    bot->processEvent(R"({"post_type":"notice","notice_type":"group_upload","group_id":1,"user_id":2})");
    bot->processEvent(R"({"post_type":"message_sent","message_type":"group","group_id":1,"user_id":2,"message":"hi"})");
    core::setDebugLog(false);
    bot->processEvent(R"({"post_type":"meta_event","meta_event_type":"heartbeat"})");
    EXPECT_EQ(groups.load(), 1);
    EXPECT_EQ(notices.load(), 1);
    EXPECT_TRUE(logged("[事件] 忽略消息 message_type=guild"));
    EXPECT_FALSE(logged("message_type=private")) << "private messages are a known kind, ignored silently";
    EXPECT_TRUE(logged("[事件] 忽略事件 post_type=message_sent"));
    EXPECT_EQ(countLogged("忽略事件"), 1u) << "the routed kinds are not logged as ignored";
    EXPECT_FALSE(logged("post_type=meta_event")) << "debug lines are off again";
}

TEST_F(BotLink, FullQueueDropsTheNewestEventWithALogLine) {
    auto msg = FakeOneBot::fixture("event-group-message-array.json");
    const std::string frame = dumpCompact(msg);
    // The queue is bounded in bytes: this one holds exactly 256 of these frames.
    auto c = *cfg.get();
    c.event_queue_bytes = static_cast<int64_t>(frame.size() * 256);
    cfg.set(c);
    std::atomic<bool> release{false}, entered{false};
    std::atomic<int> handled{0};
    EventRoutes routes;
    routes.groupMessage = [&](const Event&) {
        entered = true;
        release.wait(false);
        ++handled;
    };
    start(fastOptions(), routes);
    // One event occupies the worker; 256 fill the queue; the next one is dropped.
    server->pushText(frame);
    ASSERT_TRUE(waitFor([&] { return entered.load(); }));
    for (int i = 0; i < 256 + 1; ++i) server->pushText(frame);
    ASSERT_TRUE(waitLogged("[事件] 事件队列已满, 丢弃一条事件"));
    // Responses still flow while the worker is stuck.
    EXPECT_TRUE(bot->calls().callAPIData("get_status", 5s));
    release = true;
    release.notify_all();
    ASSERT_TRUE(waitFor([&] { return handled >= 257; }));
    EXPECT_EQ(handled.load(), 257);
}

// The messages of the people who manage a group (an admin, the owner, a master) are taken
// before the backlog of the others, each in its own order, and nothing is lost.
TEST_F(BotLink, AManagersMessagesGoBeforeTheBacklogInTheirOrder) {
    std::mutex mu;
    std::vector<int64_t> seen;
    std::atomic<bool> release{false}, entered{false};
    EventRoutes routes;
    routes.groupMessage = [&](const Event& e) {
        entered = true;
        release.wait(false);
        std::lock_guard lock(mu);
        seen.push_back(e.message_id);
    };
    start(fastOptions(), routes);
    auto msg = FakeOneBot::fixture("event-group-message-array.json");
    auto pushAs = [&](int64_t id, int64_t user, const char* role) {
        msg["message_id"] = id;
        msg["user_id"] = user;
        msg["sender"]["user_id"] = user;
        msg["sender"]["role"] = role;
        server->pushEvent(msg);
    };
    // The first message holds the worker while the others queue up behind it.
    pushAs(1, 20001, "member");
    ASSERT_TRUE(waitFor([&] { return entered.load(); }));
    std::vector<int64_t> want{1, 100, 101, 102, 103};
    for (int64_t id = 2; id <= 41; ++id) pushAs(id, 20000 + id, "member");
    pushAs(100, 555, "admin");
    pushAs(101, 556, "owner");
    for (int64_t id = 42; id <= 61; ++id) pushAs(id, 20000 + id, "member");
    pushAs(102, 10001, "member");  // a master (see configFor)
    pushAs(103, 555, "admin");
    for (int64_t id = 2; id <= 61; ++id) want.push_back(id);
    // The answer comes after every pushed frame: once it is here, they are all queued.
    ASSERT_TRUE(bot->calls().callAPIData("get_status", 5s));
    release = true;
    release.notify_all();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mu);
        return seen.size() == want.size();
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, want);
}

TEST_F(BotLink, ABurstIsHandledWithoutLossWhileTheWorkerIssuesActionsToASlowPeer) {
    server->script("delete_msg", Reply::ok().after(20ms));
    std::mutex mu;
    std::vector<int64_t> recalled;
    EventRoutes routes;
    routes.groupMessage = [&](const Event& e) {
        // What a keyword hit does: issue the recall and go on without waiting.
        bot->actions().deleteMsg(e.message_id, [&, id = e.message_id](Result<Json> r) {
            ASSERT_TRUE(r) << r.error().message();
            std::lock_guard lock(mu);
            recalled.push_back(id);
        });
    };
    start(fastOptions(), routes);
    auto msg = FakeOneBot::fixture("event-group-message-array.json");
    constexpr int kBurst = 2000;
    for (int i = 1; i <= kBurst; ++i) {
        msg["message_id"] = i;
        server->pushEvent(msg);
    }
    ASSERT_TRUE(waitFor([&] { return server->calls("delete_msg").size() == kBurst; }, 30s))
        << server->calls("delete_msg").size() << " of " << kBurst << " recalls issued";
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mu);
        return recalled.size() == kBurst;
    }, 30s));
    EXPECT_FALSE(logged("事件队列已满"));
    // The requests left in the order the worker issued them, and the completions ran in
    // the order the answers came, which is the same.
    const auto calls = server->calls("delete_msg");
    for (int i = 0; i < kBurst; ++i) ASSERT_EQ(calls[i].params["message_id"], i + 1);
    std::lock_guard lock(mu);
    for (int i = 0; i < kBurst; ++i) ASSERT_EQ(recalled[i], i + 1);
}

TEST_F(BotLink, CallsTheWorkerIssuedGoOutBeforeAQueryItWaitsFor) {
    EventRoutes routes;
    routes.groupMessage = [&](const Event& e) {
        bot->actions().deleteMsg(e.message_id, {});
        (void)bot->calls().callAPIData("get_status", 5s);  // a query whose answer decides the next step
    };
    start(fastOptions(), routes);
    auto msg = FakeOneBot::fixture("event-group-message-array.json");
    constexpr int kEvents = 50;  // one push: the worker finds most of them waiting behind each other
    for (int i = 1; i <= kEvents; ++i) {
        msg["message_id"] = i;
        server->pushEvent(msg);
    }
    ASSERT_TRUE(waitFor([&] { return server->calls("get_status").size() == kEvents; }, 30s));
    std::vector<std::string> order;
    for (const auto& c : server->calls())
        if (c.action == "delete_msg" || c.action == "get_status") order.push_back(c.action);
    ASSERT_EQ(order.size(), 2u * kEvents);
    for (std::size_t i = 0; i < order.size(); i += 2) {
        EXPECT_EQ(order[i], "delete_msg") << i;
        EXPECT_EQ(order[i + 1], "get_status") << i;
    }
}

TEST_F(BotLink, ActionsAnsweredLaterFailWithTheCallsErrors) {
    platform::VirtualClock clock;
    BotOptions o = fastOptions();
    o.clock = &clock;
    server->script("set_group_ban", Reply::failed(1200, "cannot ban owner"));
    server->script("delete_msg", Reply::none());
    start(o);
    std::mutex mu;
    std::vector<std::string> outcomes;
    auto note = [&](std::string what) {
        std::lock_guard lock(mu);
        outcomes.push_back(std::move(what));
    };
    bot->actions().setGroupBan(1, 2, 60, [&](Result<Json> r) { note(r ? "ok" : r.error().message()); });
    bot->actions().deleteMsg(7, [&](Result<Json> r) { note(r ? "ok" : r.error().message()); });
    ASSERT_TRUE(server->waitForCall("delete_msg"));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mu);
        return outcomes.size() == 1;
    }));
    // The unanswered call times out on the link's clock.
    clock.advance(9s);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mu);
        return outcomes.size() == 2;
    }));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"retcode=1200 cannot ban owner", "响应超时"}));
    EXPECT_TRUE(waitFor([&] { return bot->calls().pending() == 0; }));

    // A call waiting when the connection breaks fails at once; one made while offline too.
    bot->actions().deleteMsg(8, [&](Result<Json> r) { note(r ? "ok" : r.error().message()); });
    ASSERT_TRUE(server->waitForCall("delete_msg", 5s, 1));
    bot->link().DisconnectBot();
    ASSERT_TRUE(waitOnline(false));
    bot->actions().deleteMsg(9, [&](Result<Json> r) { note(r ? "ok" : r.error().message()); });
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mu);
        return outcomes.size() == 4;
    }));
    EXPECT_EQ(outcomes[2], "尚未连接");
    EXPECT_EQ(outcomes[3], "尚未连接");
}

TEST_F(BotLink, AFailingLinkShowsWhyAndAManualDisconnectIsNoError) {
    // Nobody listens: every attempt fails, and the state says why while it keeps trying.
    std::string url;
    {
        FakeOneBot gone("tok");
        url = gone.url();
    }
    cfg.update([&](core::Config& c) { c.ws_url = url; });
    bot = std::make_unique<Bot>(cfg, *store, fastOptions());
    std::mutex mu;
    std::vector<WsState> pushed;
    bot->link().setStateSink([&](const WsState& st) {
        std::lock_guard lock(mu);
        pushed.push_back(st);
    });
    ASSERT_TRUE(bot->link().ConnectBot().success);
    ASSERT_TRUE(waitFor([&] { return bot->link().GetWsState().text == "连接失败，3 秒后重试"; }));
    const WsState st = bot->link().GetWsState();
    EXPECT_FALSE(st.connected);
    EXPECT_TRUE(st.detail.starts_with("连接失败: ")) << st.detail;
    {
        std::lock_guard lock(mu);
        ASSERT_FALSE(pushed.empty());
        EXPECT_EQ(pushed.back().text, "连接失败，3 秒后重试");
    }
    EXPECT_TRUE(waitLogged("断开, 3 秒后重连"));
    bot->link().DisconnectBot();
    EXPECT_EQ(bot->link().GetWsState().text, "未连接");

    // Connected, then disconnected by the operator: one tag, and no error.
    cfg.update([&](core::Config& c) { c.ws_url = server->url(); });
    ASSERT_TRUE(bot->link().ConnectBot().success);
    ASSERT_TRUE(waitOnline());
    bot->link().DisconnectBot();
    ASSERT_TRUE(waitLogged("[连接] 读取断开"));
    for (const auto& e : log.Snapshot()) {
        EXPECT_EQ(e.text.find("[连接] [连接]"), std::string::npos) << e.text;
        if (e.text.find("读取断开") != std::string::npos) EXPECT_EQ(e.level, "INFO") << e.text;
    }
}

TEST_F(BotLink, ReconnectsAfterTheServerGoesAwayAndWorksAgain) {
    start();
    server->dropAll();
    ASSERT_TRUE(waitOnline(false));
    EXPECT_TRUE(waitLogged("断开, 3 秒后重连"));
    ASSERT_TRUE(waitOnline(true));
    EXPECT_TRUE(bot->calls().callAPIData("get_status", 5s));
    EXPECT_GE(server->acceptedTotal(), 2u);

    // While the server refuses, the loop keeps trying; once it accepts again, the link is back.
    server->refuseNew(true);
    server->dropAll();
    ASSERT_TRUE(waitOnline(false));
    const std::size_t dials = countLogged("[连接] 正在连接 ");
    ASSERT_TRUE(waitFor([&] { return countLogged("[连接] 正在连接 ") >= dials + 2; }))
        << "the loop dialled " << countLogged("[连接] 正在连接 ") - dials << " times while refused";
    server->refuseNew(false);
    ASSERT_TRUE(waitOnline(true));
    EXPECT_TRUE(bot->calls().callAPIData("get_status", 5s));
}

TEST_F(BotLink, RedialWaitsForItsPauseOnTheLinksClock) {
    platform::VirtualClock clock;
    BotOptions o = fastOptions();
    o.clock = &clock;
    o.reconnectDelay = 1h;
    start(o);
    const auto before = server->acceptedTotal();
    server->dropAll();
    ASSERT_TRUE(waitOnline(false));
    ASSERT_TRUE(waitLogged("断开, 3 秒后重连"));
    // No thread waits for the pause: the redial is a timer of the link's clock.
    clock.advance(59min);
    EXPECT_EQ(server->acceptedTotal(), before);
    clock.advance(1min);
    ASSERT_TRUE(server->waitForAccepted(before + 1, 5s)) << "the redial did not follow its timer";
    ASSERT_TRUE(waitOnline(true));
    EXPECT_TRUE(bot->calls().callAPIData("get_status", 5s));
    bot->Stop();  // before the clock goes
}

TEST_F(BotLink, APeerThatStaysAwayIsLoggedOnceAMinuteAfterTheFirstFailures) {
    platform::VirtualClock clock;
    BotOptions o = fastOptions();
    o.clock = &clock;
    o.reconnectDelay = 3s;
    start(o);
    server->refuseNew(true);
    server->dropAll();
    ASSERT_TRUE(waitOnline(false));
    auto errors = [&] {
        std::size_t n = 0;
        for (const auto& e : log.Snapshot()) n += e.level == core::kError && e.text.starts_with("[连接]");
        return n;
    };
    // Two minutes of failed attempts, one every 3 seconds.
    for (int i = 1; i <= 40; ++i) {
        ASSERT_TRUE(waitFor([&] { return bot->link().failuresInARow() >= i; })) << "attempt " << i;
        clock.advance(3s);
    }
    // The first three each, the fourth with the note, then one summary a minute.
    EXPECT_GE(errors(), 5u);
    EXPECT_LE(errors(), 6u);
    EXPECT_TRUE(logged("（已连续失败 4 次，仍每 3 秒重试；之后每分钟记录一次）"));
    EXPECT_TRUE(logged("次连接失败（已连续失败 "));
    EXPECT_LE(countLogged("[连接] 正在连接 "), 4u);
    server->refuseNew(false);
    clock.advance(3s);
    ASSERT_TRUE(waitOnline(true));
    EXPECT_EQ(bot->link().failuresInARow(), 0);
    bot->Stop();  // before the clock goes
}

TEST_F(BotLink, SilentPeerIsDetectedAndRedialled) {
    BotOptions o = fastOptions();
    o.pingInterval = 100ms;
    o.idleTimeout = 500ms;
    start(o);
    const auto before = server->acceptedTotal();
    server->goSilent();
    ASSERT_TRUE(waitOnline(false, 5s));
    server->resume();
    ASSERT_TRUE(server->waitForAccepted(before + 1, 10s));
    ASSERT_TRUE(waitOnline(true));
    EXPECT_TRUE(bot->calls().callAPIData("get_status", 5s));
}

TEST_F(BotLink, DisconnectStopsTheLinkAndStateFollows) {
    std::mutex mu;
    std::vector<WsState> states;
    bot = std::make_unique<Bot>(cfg, *store, fastOptions());
    bot->link().setStateSink([&](const WsState& s) {
        std::lock_guard lock(mu);
        states.push_back(s);
    });
    EXPECT_EQ(bot->link().GetWsState().text, "未连接");
    auto r = bot->link().ConnectBot();
    EXPECT_EQ(r.message, "正在连接 " + server->url());
    EXPECT_EQ(bot->link().ConnectBot().message, "已在连接中");
    ASSERT_TRUE(waitOnline());
    auto st = bot->link().GetWsState();
    EXPECT_TRUE(st.connected);
    EXPECT_EQ(st.detail, server->url());
    EXPECT_EQ(bot->link().DisconnectBot().message, "已断开连接");
    EXPECT_EQ(bot->link().DisconnectBot().message, "当前未连接");
    ASSERT_TRUE(waitOnline(false));
    ASSERT_TRUE(server->waitForOpenConnections(0));
    const auto accepted = server->acceptedTotal();
    // No reconnection follows: the reconnect loop has ended, nothing of the link is left running.
    ASSERT_TRUE(bot->scope().waitIdle(10s)) << bot->scope().active() << " tasks of the link still run";
    EXPECT_EQ(server->openConnections(), 0u);
    EXPECT_EQ(server->acceptedTotal(), accepted);
    std::lock_guard lock(mu);
    ASSERT_GE(states.size(), 2u);
    EXPECT_TRUE(states.front().connected);
    EXPECT_EQ(states.back().text, "未连接");
    EXPECT_TRUE(logged("[连接] 已断开（面板手动断开）"));
}

TEST_F(BotLink, DisconnectDuringDialLeavesNoConnection) {
    server->goSilent();  // the handshake hangs
    bot = std::make_unique<Bot>(cfg, *store, fastOptions());
    ASSERT_TRUE(bot->link().ConnectBot().success);
    ASSERT_TRUE(waitLogged("[连接] 正在连接 "));
    bot->link().DisconnectBot();
    server->resume();  // the dial completes now
    // The dial has ended and the loop with it: nothing of the link is left running.
    ASSERT_TRUE(bot->scope().waitIdle(10s)) << bot->scope().active() << " tasks of the link still run";
    EXPECT_TRUE(server->waitForOpenConnections(0));
    EXPECT_FALSE(bot->link().online());
}

TEST_F(BotLink, ConnectDisconnectCyclesLeakNothing) {
    bot = std::make_unique<Bot>(cfg, *store, fastOptions());
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(bot->link().ConnectBot().success);
        if (i % 2 == 0) {
            ASSERT_TRUE(waitOnline());
        }
        bot->link().DisconnectBot();
        ASSERT_TRUE(waitOnline(false));
    }
    ASSERT_TRUE(server->waitForOpenConnections(0, 10s));
    // A caller woken by the lost connection removes its own call when it runs.
    EXPECT_TRUE(waitFor([&] { return bot->calls().pending() == 0; })) << bot->calls().pending() << " calls left pending";
    ASSERT_TRUE(platform::tasks().waitIdle(10s));
    EXPECT_LE(platform::tasks().threadCount(), 32u);
}

TEST_F(BotLink, FriendAndInvitationRequestsFollowTheSwitches) {
    auto c = *cfg.get();
    c.friend_add_agree = true;
    c.group_invite_agree = true;
    cfg.set(c);
    start();
    // The second attempt succeeds after the first fails.
    server->script("set_group_add_request", Reply::ok());
    // The one-time reply is used up first and the lasting one set above answers from then on, so
    // the attempts see a failure and then a success.
    server->scriptOnce("set_group_add_request", Reply::failed(200, "temporary"));
    server->pushEvent(FakeOneBot::fixture("event-request-group-invite.json"));
    ASSERT_TRUE(waitLogged("[请求] 已自动同意进群邀请（第1次重试成功"));
    auto call = server->waitForCall("set_group_add_request");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->params["sub_type"], "invite");
    // Checked as JSON values: the count is a number and the approval a boolean, not their text
    // forms.
    EXPECT_EQ(call->params["count"], 200);
    EXPECT_EQ(call->params["approve"], true);

    server->pushEvent(FakeOneBot::fixture("event-request-friend.json"));
    ASSERT_TRUE(waitLogged("[请求] 已自动同意好友请求（"));
    EXPECT_TRUE(server->waitForCall("set_friend_add_request"));
}

TEST_F(BotLink, InvitationRetriesWaitOnTimersOfTheLinksClock) {
    platform::VirtualClock clock;
    BotOptions o = fastOptions();
    o.clock = &clock;
    // These pauses add up to 76 s but cost no real time, since only advance() moves this clock.
    o.invitePauses = {0s, 3s, 8s, 20s, 45s};
    auto c = *cfg.get();
    c.group_invite_agree = true;
    cfg.set(c);
    server->script("set_group_add_request", Reply::failed(200, "not found"));
    start(o);
    // The link's own loops, re-armed as they run: the call sweep, the keep-alive and the list
    // refresher, which arms its timer only after its first round. Counted before all three
    // are armed, a loop arming later would pass for the retry's timer.
    constexpr std::size_t loops = 3;
    ASSERT_TRUE(waitFor([&] { return bot->quiet() && clock.pendingTimers() == loops; }));
    server->pushEvent(FakeOneBot::fixture("event-request-group-invite.json"));
    // The first pause is zero, so this attempt goes out without the clock being moved.
    ASSERT_TRUE(server->waitForCall("set_group_add_request"));
    // Nothing sleeps: after a failure the next attempt waits for its pause on the clock.
    ASSERT_TRUE(waitFor([&] { return clock.pendingTimers() == loops + 1; }));
    clock.advance(2s);  // timers of a virtual clock run inside advance()
    // Only 2 s of the 3 s pause have passed, so there must be no second attempt yet.
    EXPECT_EQ(server->calls("set_group_add_request").size(), 1u);
    for (auto pause : {1s, 8s, 20s, 45s}) {  // 3 s after the first attempt, then 8, 20, 45
        // The number of attempts so far, passed on so that the wait below is for the next one and
        // not for one already recorded.
        const auto before = server->calls("set_group_add_request").size();
        clock.advance(pause);
        ASSERT_TRUE(server->waitForCall("set_group_add_request", 5s, before)) << "attempt " << before + 1;
        // After the fifth attempt no pause is left and no timer is armed, so the last pass must
        // not wait for one.
        if (before + 1 < 5) {
            ASSERT_TRUE(waitFor([&] { return clock.pendingTimers() == loops + 1; }));
        }
    }
    ASSERT_TRUE(waitLogged("[请求] 同意进群邀请失败（已重试4次）"));
    EXPECT_EQ(server->calls("set_group_add_request").size(), 5u);
}

TEST_F(BotLink, AlreadyHandledInvitationIsNotRetried) {
    platform::VirtualClock clock;
    BotOptions o = fastOptions();
    o.clock = &clock;
    auto c = *cfg.get();
    c.group_invite_agree = true;
    cfg.set(c);
    start(o);
    constexpr std::size_t loops = 3;  // the link's own loops, as in the test above
    ASSERT_TRUE(waitFor([&] { return bot->quiet() && clock.pendingTimers() == loops; }));
    server->script("set_group_add_request", Reply::failed(1200, "error 120162007 handled"));
    server->pushEvent(FakeOneBot::fixture("event-request-group-invite.json"));
    ASSERT_TRUE(waitLogged("[请求] 进群邀请已被处理（"));
    // No retry is armed, and once every pause has passed on the clock none has come.
    ASSERT_TRUE(waitQuiet());
    EXPECT_EQ(clock.pendingTimers(), loops);
    clock.advance(1s);  // the retry pauses are 10 ms here
    EXPECT_EQ(server->calls("set_group_add_request").size(), 1u);
}

TEST_F(BotLink, RequestsAreLeftAloneWithTheSwitchesOff) {
    std::atomic<bool> sentinel{false};
    EventRoutes routes;
    routes.groupMessage = [&](const Event&) { sentinel = true; };
    start(fastOptions(), routes);
    server->pushEvent(FakeOneBot::fixture("event-request-group-invite.json"));
    server->pushEvent(FakeOneBot::fixture("event-request-friend.json"));
    // Events are handled in order: once the message after them is seen, both requests have
    // been handled; what they might have started has ended once the link is quiet.
    server->pushEvent(FakeOneBot::fixture("event-group-message-array.json"));
    ASSERT_TRUE(waitFor([&] { return sentinel.load(); }));
    ASSERT_TRUE(waitQuiet());
    EXPECT_TRUE(server->calls("set_group_add_request").empty());
    EXPECT_TRUE(server->calls("set_friend_add_request").empty());
}

TEST_F(BotLink, RefreshListsFillsTheJoinedGroupCache) {
    server->script("get_group_list", Reply::fixture("response-get_group_list.json"));
    server->script("get_friend_list", Reply::fixture("response-get_friend_list.json"));
    start();
    ASSERT_TRUE(waitLogged("[系统] 成功获取好友列表"));
    auto groups = FakeOneBot::fixture("response-get_group_list.json")["data"];
    EXPECT_EQ(bot->actions().joinedGroups().size(), groups.size());
    bot->actions().addCachedGroup(42);
    bot->actions().addCachedGroup(42);
    EXPECT_EQ(bot->actions().joinedGroups().size(), groups.size() + 1);
    bot->actions().removeCachedGroup(42);
    EXPECT_EQ(bot->actions().joinedGroups().size(), groups.size());
}

}  // namespace
}  // namespace orvinex::onebot
