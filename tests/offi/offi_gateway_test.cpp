/*
 * Checks an official bot's gateway session against the fake open platform: identifying,
 * heartbeats, resuming, refusals, retry waits, token caching and bad frames. Each bot test scripts
 * the platform's answers, adds a bot through the registry or builds one unstarted, then looks at
 * the frames, HTTP requests, log lines and bot state that follow. Network work runs in real time
 * while the bot's timers follow the virtual clock. So a test first waits for a known state and
 * lets the registry go idle before it advances; otherwise a timer could be set after the jump and
 * fire later than the test expects.
 */
#include "offi/offi_bot.hpp"

#include <fstream>
#include <sstream>

#include "offi/offi_fixture.hpp"

namespace orvinex::offi {
namespace {

// A file that cannot be opened leaves the text empty, which is not valid JSON, so a missing
// fixture shows up at the parse rather than as an empty object.
Json fixture(const std::string& name) {
    std::ifstream in(std::filesystem::path(ORVINEX_FIXTURES_DIR) / "qq-open-platform" / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return Json::parse(ss.str());
}

// Log lines show an AppID as a star and its last four characters, so the expected texts below say
// "*4050".
constexpr const char* kApp = "1020304050";

class Gateway : public OffiTest {
protected:
    // Starts a registry with the default options only if the test has not started one, so a test
    // that needs its own options calls startMgr(o) first. The platform's answers must be scripted
    // before this call, because the bot starts connecting on Add.
    std::shared_ptr<OffiBot> addBot(const std::string& botToken = "") {
        if (!mgr) startMgr();
        EXPECT_TRUE(mgr->Add(kApp, "app-secret", botToken, "ws", "", 0, ""));
        return mgr->session(kApp);
    }
    // Polls in real time, since the frames travel over a real connection that the virtual clock
    // does not drive.
    bool waitOnline(const std::shared_ptr<OffiBot>& bot, bool want = true) {
        return test::waitUntil([&] { return bot->isOnline() == want; }, 5s);
    }
    // Waits until the n-th failure in a row is counted, and its retry timer is set.
    bool waitFailures(const std::shared_ptr<OffiBot>& bot, int64_t n) {
        // The count has to be seen while it equals n exactly. The settle() after it lets the
        // failing task reach its wait; without it an advance could come before the retry deadline
        // is computed.
        bool ok = test::waitUntil([&] { return bot->failures() == n; }, 5s);
        settle();
        return ok;
    }
    // Counts each token request since the fake platform started, including those made for the name
    // lookup, so tests compare against an earlier reading or first make sure the lookup is done.
    std::size_t tokenRequests() { return qq.http().requestsTo("/app/getAppAccessToken").size(); }
    // Advances the clock in one step and lets the work it started finish.
    void advance(std::chrono::milliseconds d) {
        clock.advance(d);
        // A timeout in settle() marks the test as failed, but its ASSERT returns only from
        // settle(), so the calling test still runs on.
        settle();
    }
};

TEST_F(Gateway, IdentifiesWithTheAccessTokenAndHeartbeatsAtTheAnnouncedInterval) {
    qq.setHeartbeatInterval(30000);
    // The platform stays silent after the identify, so the test can look at the bot between
    // identifying and READY, and then send READY itself.
    qq.answerIdentify(test::GatewayAnswer::Nothing);
    auto bot = addBot();
    auto identify = qq.waitForFrame(2);
    ASSERT_TRUE(identify);
    EXPECT_EQ(identify->frame["d"]["token"], "QQBot " + qq.token());
    EXPECT_EQ(identify->frame["d"]["intents"], 33554432);
    EXPECT_EQ(identify->frame["d"]["shard"], Json::array({0, 1}));
    auto first = qq.waitForFrame(1);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->frame["d"].is_null());  // no sequence number seen yet
    EXPECT_FALSE(bot->isOnline());

    qq.sendEvent("READY", fixture("ws-ready.json")["d"]);
    ASSERT_TRUE(waitOnline(bot));
    EXPECT_TRUE(logHas("*4050 鉴权通过，已就绪"));
    EXPECT_EQ(bot->curSession(), "082ee18c-0be3-491b-9d8b-fbd95c51673a");
    settle();

    // The first heartbeat went out right after connecting. 29 999 ms brings no second one and 1 ms
    // more makes 30 000 ms, which pins the announced interval to the millisecond.
    advance(29'999ms);
    EXPECT_EQ(qq.framesWithOp(1).size(), 1u);
    advance(1ms);
    auto second = qq.waitForFrame(1, 2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->frame["d"], qq.lastSeqSent());
    // Its acknowledgement arrives before the clock moves on.
    ASSERT_TRUE(test::waitUntil([&] { return bot->lastReceived() == clock.now(); }, 5s));
    // With the acknowledgement received at 30 s, the silence at 60 s is again 30 s, below the 45 s
    // watchdog limit. That is why the connection count is still 1 at the end.
    advance(30s);
    ASSERT_TRUE(qq.waitForFrame(1, 3));
    EXPECT_EQ(qq.connections(), 1);
}

TEST_F(Gateway, AHelloWithoutIntervalMeansFortyFiveSeconds) {
    qq.setHeartbeatInterval(nullptr);
    auto bot = addBot();
    ASSERT_TRUE(waitOnline(bot));
    ASSERT_TRUE(qq.waitForFrame(1));
    settle();
    // 44 s brings nothing and 1 s more makes 45 s, the interval used when the hello carries null
    // instead of a number.
    advance(44s);
    EXPECT_EQ(qq.framesWithOp(1).size(), 1u);
    advance(1s);
    ASSERT_TRUE(qq.waitForFrame(1, 2));
}

TEST_F(Gateway, ResumesWithTheLastSequenceAfterADropAndAfterAReconnectRequest) {
    auto bot = addBot();
    ASSERT_TRUE(waitOnline(bot));
    qq.sendEvent("GROUP_AT_MESSAGE_CREATE", fixture("ws-dispatch-group-at-message-create.json")["d"]);
    ASSERT_TRUE(logHas("群 *A33A | : 123"));
    const int64_t seq = qq.lastSeqSent();
    // The log line does not prove that the sequence number is stored, so the test waits for it
    // before dropping the connection. The resume frame must carry this very number.
    ASSERT_TRUE(test::waitUntil([&] { return bot->curSeq() == seq; }, 5s));
    const std::string session = qq.sessionId();

    qq.closeConnection();
    ASSERT_TRUE(waitFailures(bot, 1));
    ASSERT_TRUE(logHas("连接中断"));
    // The first retry waits 5 s: no new connection at 4 999 ms, one at 5 000 ms.
    advance(4'999ms);
    EXPECT_EQ(qq.connections(), 1);
    advance(1ms);
    auto resume = qq.waitForFrame(6);
    ASSERT_TRUE(resume);
    EXPECT_EQ(resume->connection, 2);
    EXPECT_EQ(resume->frame["d"]["seq"], seq);
    EXPECT_EQ(resume->frame["d"]["session_id"], session);
    EXPECT_EQ(resume->frame["d"]["token"], "QQBot " + qq.token());
    EXPECT_EQ(qq.framesWithOp(2).size(), 1u);  // no second identify
    ASSERT_TRUE(logHas("会话已恢复(RESUMED)"));
    ASSERT_TRUE(waitOnline(bot));
    EXPECT_EQ(bot->failures(), 0);

    // op 7: reconnect and resume; a clean end waits the base delay.
    ASSERT_TRUE(test::waitUntil([&] { return bot->curSeq() == qq.lastSeqSent(); }, 5s));
    // Read after bot and platform agree, because the platform may have sent numbered events while
    // resuming. The later resume must carry this newer number, not the first one.
    const int64_t seqBefore = qq.lastSeqSent();
    qq.sendReconnect();
    ASSERT_TRUE(logHas("服务端要求重连(Reconnect)"));
    ASSERT_TRUE(waitOnline(bot, false));
    settle();
    advance(5s);
    auto again = qq.waitForFrame(6, 2);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->connection, 3);
    EXPECT_EQ(again->frame["d"]["seq"], seqBefore);
}

TEST_F(Gateway, AnInvalidSessionAfterResumeIdentifiesAgainTwoSecondsLater) {
    auto bot = addBot();
    ASSERT_TRUE(waitOnline(bot));
    // Set before the connection drops, so that the resume on the next connection is the frame that
    // gets refused.
    qq.answerResume(test::GatewayAnswer::InvalidSession);
    qq.closeConnection();
    ASSERT_TRUE(waitFailures(bot, 1));
    advance(5s);
    ASSERT_TRUE(qq.waitForFrame(6));
    // The refused session is forgotten, which is what makes the next attempt an identify (op 2)
    // instead of another resume (op 6).
    ASSERT_TRUE(test::waitUntil([&] { return bot->curSession().empty(); }, 5s));
    settle();
    advance(1'999ms);
    EXPECT_EQ(qq.framesWithOp(2).size(), 1u);
    advance(1ms);
    auto identify = qq.waitForFrame(2, 2);
    ASSERT_TRUE(identify);
    EXPECT_EQ(identify->connection, 2);  // on the same connection
    ASSERT_TRUE(waitOnline(bot));
    EXPECT_FALSE(bot->dead());
}

TEST_F(Gateway, WithABotTokenTheFirstRefusalSwitchesToTheLegacyIdentification) {
    // The first identify is refused while the bot has a bot token to fall back on, so this refusal
    // leads to another way of identifying rather than to a plain retry.
    qq.answerIdentify(test::GatewayAnswer::InvalidSession);
    auto bot = addBot("bot-token");
    ASSERT_TRUE(logHas("*4050 新版鉴权被拒，重连改用 Bot 鉴权"));
    // The platform ends the connection after refusing.
    qq.setLegacyToken(std::string(kApp) + ".bot-token");
    // The accepted legacy token and the new answer must both be in place before the connection
    // closes, as the next identify is judged by them.
    qq.answerIdentify(test::GatewayAnswer::Accept);
    qq.closeConnection();
    ASSERT_TRUE(waitFailures(bot, 1));
    advance(5s);
    auto legacy = qq.waitForFrame(2, 2);
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->frame["d"]["token"], std::string("Bot ") + kApp + ".bot-token");
    ASSERT_TRUE(waitOnline(bot));
    EXPECT_FALSE(bot->dead());
}

TEST_F(Gateway, RefusalsAreRetriedWithAFreshTokenBeforeTheBotStops) {
    // Holding back the refusal gives the name lookup time to finish. After that, a rise in token
    // requests can only come from the reconnect under test.
    qq.answerIdentify(test::GatewayAnswer::Nothing);
    auto bot = addBot();
    ASSERT_TRUE(qq.waitForFrame(2));
    // The name lookup is done: nothing else asks for a token from here on.
    ASSERT_TRUE(test::waitUntil([&] { return !mgr->nameOf(kApp).empty(); }, 5s));
    qq.answerIdentify(test::GatewayAnswer::InvalidSession);
    qq.sendInvalidSession();
    ASSERT_TRUE(logHas("鉴权被拒(Invalid Session)，第 1 次"));
    EXPECT_FALSE(bot->dead());
    ASSERT_TRUE(waitFailures(bot, 1));
    const auto tokensBefore = tokenRequests();
    advance(5s);
    ASSERT_TRUE(qq.waitForFrame(2, 2));
    EXPECT_GT(tokenRequests(), tokensBefore);  // the cached token was dropped
    ASSERT_TRUE(logHas("第 2 次"));
    ASSERT_TRUE(waitFailures(bot, 2));
    // The second failure in a row waits 10 s, twice the first wait. The third refusal then ends
    // the retries for good.
    advance(10s);
    ASSERT_TRUE(qq.waitForFrame(2, 3));
    ASSERT_TRUE(logHas("*4050 已停止重连，请在面板重新登录官机"));
    EXPECT_TRUE(bot->dead());
    EXPECT_TRUE(bot->stopped());
    settle();
    // 120 s is longer than the 60 s at which the retry wait stops growing, so a retry still
    // pending would show up as a fourth connection.
    advance(120s);
    EXPECT_EQ(qq.connections(), 3);
    EXPECT_FALSE(mgr->Snapshot()[0].online);
}

TEST_F(Gateway, TheWatchdogClosesAConnectionThatWentSilent) {
    qq.setHeartbeatInterval(30000);
    qq.answerHeartbeats(false);  // READY is the last frame the bot gets
    auto bot = addBot();
    ASSERT_TRUE(waitOnline(bot));
    ASSERT_TRUE(qq.waitForFrame(1));
    settle();
    advance(30s);  // 30 s since the last frame: still within 45 s
    ASSERT_TRUE(qq.waitForFrame(1, 2));
    EXPECT_TRUE(bot->isOnline());
    // No frame has come since READY, so the silence grows from 30 s to 60 s and passes the 45 s
    // limit. The bot then closes the connection itself and counts it as a failure.
    advance(30s);
    ASSERT_TRUE(logHas("*4050 心跳超时无响应（超过 45s 未收到任何数据），主动重连"));
    ASSERT_TRUE(waitFailures(bot, 1));
    advance(5s);
    ASSERT_TRUE(qq.waitForFrame(6));  // resumed
    ASSERT_TRUE(waitOnline(bot));
}

TEST_F(Gateway, FailuresBackOffAndAreLoggedAtOneAndEveryFifth) {
    qq.http().route("POST", "/app/getAppAccessToken",
                    [](const test::HttpRequest&) { return test::HttpResponse::text("<html>bad gateway</html>", 502); });
    addBot();
    ASSERT_TRUE(logHas("*4050 获取凭证失败: 鉴权返回异常: HTTP 502（已连续失败 1 次，5s后重试）"));
    settle();
    // The wait doubles from 5 s and stops at 60 s. The failure before the loop is number 1, so the
    // rounds produce failures 2 to 7. Only numbers 1 and 5 are logged, hence two lines, and the
    // fifth failure announces the 60 s wait as "1m0s".
    for (auto wait : {5s, 10s, 20s, 40s, 60s, 60s}) {
        const auto before = tokenRequests();
        // Stopping 1 ms short of the deadline shows that the retry is not early; the next
        // millisecond must bring exactly one request.
        advance(wait - 1ms);
        EXPECT_EQ(tokenRequests(), before) << wait.count();
        advance(1ms);
        EXPECT_EQ(tokenRequests(), before + 1) << wait.count();
    }
    EXPECT_EQ(countLog("已连续失败"), 2) << allLog();
    EXPECT_TRUE(logHas("（已连续失败 5 次，1m0s后重试）"));
}

TEST_F(Gateway, TheRetryWaitHasJitter) {
    qq.http().route("POST", "/app/getAppAccessToken",
                    [](const test::HttpRequest&) { return test::HttpResponse::json(Json{{"code", 100016}, {"message", "invalid appid"}}); });
    auto o = options();
    o.backoffJitter = 0.2;
    startMgr(o);
    addBot();
    ASSERT_TRUE(logHas("鉴权返回异常: invalid appid"));
    settle();
    const auto before = tokenRequests();
    advance(4'999ms);
    EXPECT_EQ(tokenRequests(), before);
    // 4 999 ms and 1 001 ms make 6 000 ms, which is 5 s times 1.2. Jitter only lengthens the wait:
    // the retry falls somewhere from 5 s to 6 s.
    advance(1'001ms);
    EXPECT_EQ(tokenRequests(), before + 1);
}

TEST_F(Gateway, ATokenIsReusedUntilShortlyBeforeItExpires) {
    startMgr();
    OffiCfg creds;
    creds.AppID = kApp;
    creds.Secret = "app-secret";
    creds.Proto = "ws";
    auto bot = std::make_shared<OffiBot>(creds, *mgr);  // not started: only its token

    qq.setToken("T1", "7200");  // a text, as the platform sends it
    ASSERT_EQ(bot->fetchToken().value_or(""), "T1");
    auto request = qq.http().requestsTo("/app/getAppAccessToken").back();
    Json body = Json::parse(request.body);
    EXPECT_EQ(body["appId"], kApp);
    EXPECT_EQ(body["clientSecret"], "app-secret");
    qq.setToken("T2", 7200);
    // The clock stands at 7 139 s and T1 is still used. Two seconds later, at 7 141 s, it is
    // replaced, so the limit lies 60 s before expiry, at 7 140 s.
    clock.advance(7200s - 61s);
    EXPECT_EQ(bot->fetchToken().value_or(""), "T1");
    EXPECT_EQ(tokenRequests(), 1u);
    clock.advance(2s);
    EXPECT_EQ(bot->fetchToken().value_or(""), "T2");
    EXPECT_EQ(tokenRequests(), 2u);

    // A short-lived token is still reused (for half its life), not fetched on every call.
    qq.setToken("T3", "30");
    // T2 is long past its life here, so T3 is fetched. A 60 s margin would leave nothing of its 30
    // s; half its life gives 15 s, and so the 16 s step below makes it stale.
    clock.advance(7200s);
    EXPECT_EQ(bot->fetchToken().value_or(""), "T3");
    EXPECT_EQ(bot->fetchToken().value_or(""), "T3");
    EXPECT_EQ(tokenRequests(), 3u);
    qq.setToken("T4", "0");  // unusable lifetime: 7200 s
    clock.advance(16s);
    EXPECT_EQ(bot->fetchToken().value_or(""), "T4");
    // Still under the 7 140 s for which a 7 200 s token is reused, which shows that a lifetime of
    // "0" was not taken literally.
    clock.advance(7000s);
    EXPECT_EQ(bot->fetchToken().value_or(""), "T4");
    EXPECT_EQ(tokenRequests(), 4u);

    // Garbage and error bodies are failures with the platform's message.
    struct Case {
        test::HttpResponse answer;
        std::string error;
    };
    // The platform's message wins over the HTTP status when there is one. A nonzero code or an
    // error status is a failure even if the body holds a token.
    for (const Case& c : std::vector<Case>{
             {test::HttpResponse::text("garbage"), "鉴权返回异常: HTTP 200"},
             {test::HttpResponse::json(Json{{"code", 100016}, {"message", "invalid appid"}}, 400), "鉴权返回异常: invalid appid"},
             {test::HttpResponse::json(Json{{"access_token", "T5"}, {"code", 11}, {"message", "no"}}), "鉴权返回异常: no"},
             {test::HttpResponse::json(Json{{"access_token", "T5"}}, 500), "鉴权返回异常: HTTP 500"}}) {
        qq.http().route("POST", "/app/getAppAccessToken", [c](const test::HttpRequest&) { return c.answer; });
        // Longer than the reuse time of a token, so nothing cached can hide the scripted answer.
        clock.advance(8000s);
        auto r = bot->fetchToken();
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
    }
}

TEST_F(Gateway, AnAnswerOf401DropsTheCachedToken) {
    startMgr();
    OffiCfg creds;
    creds.AppID = kApp;
    creds.Secret = "app-secret";
    auto bot = std::make_shared<OffiBot>(creds, *mgr);
    qq.setToken("T1");
    ASSERT_TRUE(bot->api("GET", "/users/@me"));
    qq.setToken("T2");  // the platform no longer takes T1
    // The cached T1 is sent and refused. The call reports the 401 instead of repeating itself, and
    // only the next call fetches T2.
    auto refused = bot->api("GET", "/users/@me");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("HTTP 401"), std::string::npos);
    auto me = bot->api("GET", "/users/@me");
    ASSERT_TRUE(me) << me.error().message();
    EXPECT_EQ((*me)["username"], "群pro测试机器人");
    EXPECT_EQ(qq.http().requestsTo("/users/@me").back().headers["authorization"], "QQBot T2");

    // An error body on a 2xx answer is a failure too.
    qq.http().route("GET", "/users/@me", [](const test::HttpRequest&) {
        return test::HttpResponse::json(Json{{"code", 22009}, {"message", "msg limit exceed"}});
    });
    auto limited = bot->api("GET", "/users/@me");
    ASSERT_FALSE(limited);
    EXPECT_NE(limited.error().message().find("msg limit exceed"), std::string::npos);
}

TEST_F(Gateway, BadFramesAreLoggedAndTheSessionCarriesOn) {
    auto bot = addBot();
    ASSERT_TRUE(waitOnline(bot));
    qq.sendRaw("this is not json");
    qq.sendRaw(R"({"op":99,"d":{}})");
    qq.sendRaw(R"({"op":"x"})");
    qq.sendRaw(R"({"op":0,"s":0,"t":"GROUP_AT_MESSAGE_CREATE","d":"nope"})");
    qq.sendRaw(R"({"op":0,"t":"GROUP_AT_MESSAGE_CREATE","d":{"content":"x","group_openid":""}})");
    qq.sendEvent("C2C_MESSAGE_CREATE", fixture("ws-dispatch-c2c-message-create.json")["d"]);
    Json longMsg = fixture("ws-dispatch-group-at-message-create.json")["d"];
    longMsg["content"] = std::string(100, 'a');
    longMsg["author"]["username"] = "Ann";
    qq.sendEvent("GROUP_MESSAGE_CREATE", longMsg);
    // Frames are handled in order, so once this last line is logged the earlier frames have been
    // dealt with and the counts below can be exact. The 100 letters are cut to 60 and an ellipsis.
    ASSERT_TRUE(logHas("群 *A33A | Ann: " + std::string(60, 'a') + "…"));
    EXPECT_EQ(countLog("网关数据无法解析"), 1);
    EXPECT_EQ(countLog("未知操作码 99"), 1);
    EXPECT_EQ(countLog("缺少操作码"), 1);
    // Both malformed group messages, one with a text for "d" and one with an empty group_openid,
    // leave no message line; only the long one does.
    EXPECT_EQ(countLog("群 "), 1);
    EXPECT_EQ(bot->curSeq(), qq.lastSeqSent());  // s 0 or absent left it alone
    EXPECT_TRUE(bot->isOnline());
    EXPECT_EQ(qq.connections(), 1);
}

TEST(DurationText, WritesHoursMinutesAndSeconds) {
    using std::chrono::milliseconds;
    struct Case {
        milliseconds d;
        std::string text;
    };
    // Units below the largest one are written even when zero, as in "1m0s", and fractions stay on
    // the seconds: 56 250 ms is "56.25s". 3725 s is 3600 + 120 + 5, so "1h2m5s".
    for (const Case& c : std::vector<Case>{{5s, "5s"}, {20s, "20s"}, {60s, "1m0s"}, {45s, "45s"},
                                           {milliseconds(56250), "56.25s"}, {3600s, "1h0m0s"}, {3725s, "1h2m5s"}})
        EXPECT_EQ(durationText(c.d), c.text);
}

}  // namespace
}  // namespace orvinex::offi
