#include "offi/offi_hook.hpp"

#include <fstream>
#include <sstream>

#include "offi/offi_fixture.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "support/free_port.hpp"
#include "support/raw_client.hpp"

namespace orvinex::offi {
namespace {

constexpr const char* kApp = "1020304050";
constexpr const char* kSecret = "naOC0ocQE3shWLAfffVLB1rhYPG7";

Json groupMessage() {
    std::ifstream in(std::filesystem::path(ORVINEX_FIXTURES_DIR) / "qq-open-platform" /
                     "ws-dispatch-group-at-message-create.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return Json::parse(ss.str())["d"];
}

class Webhook : public OffiTest {
protected:
    void SetUp() override {
        OffiTest::SetUp();
        port = test::freePort();
    }
    void addHookBot(const std::string& app = kApp, const std::string& secret = kSecret, const std::string& path = "") {
        if (!mgr) startMgr();
        ASSERT_TRUE(mgr->Add(app, secret, "", "webhook", qq.hookHost(), port, path));
        ASSERT_TRUE(test::waitUntil([&] { return mgr->hooks().listening(port); }, 5s));
    }
    std::string url(const std::string& path = "/qq/event") { return fmt::format("http://127.0.0.1:{}{}", port, path); }
    test::WebhookResult post(const Json& body, const std::string& signWith = "", int64_t ts = 0,
                             const std::string& path = "/qq/event") {
        return test::postWebhook(url(path), dumpCompact(body), signWith, ts ? ts : clock.unixSeconds());
    }
    uint16_t port = 0;
};

TEST_F(Webhook, ASignedEventIsAcceptedOnceAndARepeatIsSuppressed) {
    addHookBot();
    Json event = test::forwardedEvent(kApp, kSecret, "resp-1", "GROUP_AT_MESSAGE_CREATE", groupMessage());
    auto first = post(event, kSecret);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, R"({"ok":true})");
    ASSERT_TRUE(logHas("[hook推送] appid *4050 事件 GROUP_AT_MESSAGE_CREATE 已处理"));
    EXPECT_TRUE(logHas("群 *A33A | : 123"));

    auto repeat = post(event, kSecret);
    EXPECT_EQ(repeat.status, 200);
    EXPECT_EQ(repeat.body, "");
    settle();
    EXPECT_EQ(countLog("群 *A33A"), 1);

    // Without a resp_id a replay is known by its signature and event id; another event is new.
    Json plain = test::forwardedEvent(kApp, kSecret, "", "GROUP_AT_MESSAGE_CREATE", groupMessage());
    EXPECT_EQ(post(plain, kSecret).body, R"({"ok":true})");
    EXPECT_EQ(post(plain, kSecret).body, "");
    Json other = plain;
    other["payload"]["d"]["id"] = "another-message";
    EXPECT_EQ(post(other, kSecret).body, R"({"ok":true})");
    ASSERT_TRUE(test::waitUntil([&] { return countLog("群 *A33A") == 3; }, 5s));
    // Ten minutes later the same resp_id is new.
    clock.advance(601s);
    EXPECT_EQ(post(event, kSecret).body, R"({"ok":true})");
    ASSERT_TRUE(test::waitUntil([&] { return countLog("群 *A33A") == 4; }, 5s));
}

TEST_F(Webhook, UnauthenticatedCallsAreRefusedWith403) {
    addHookBot();
    const int64_t now = clock.unixSeconds();
    struct Case {
        std::string name;
        std::string secretInBody;
        std::string signWith;
        int64_t ts;
        long status;
        std::string body;
    };
    for (const Case& c : std::vector<Case>{
             {"unsigned, no secret", "", "", now, 403, "secret mismatch"},
             {"unsigned, wrong secret", "guess", "", now, 403, "secret mismatch"},
             {"unsigned, secret with a tail", std::string(kSecret) + "x", "", now, 403, "secret mismatch"},
             {"signed with another key", "", "another-secret", now, 403, "signature mismatch"},
             {"signed, stale", "", kSecret, now - 301, 403, "stale timestamp"},
             {"signed, from the future", "", kSecret, now + 301, 403, "stale timestamp"},
             {"signed, wrong secret in body", "guess", kSecret, now, 403, "secret mismatch"},
             {"unsigned, right secret (hook centre)", kSecret, "", now, 200, R"({"ok":true})"},
             {"signed, no secret in body", "", kSecret, now - 299, 200, R"({"ok":true})"}}) {
        Json event = test::forwardedEvent(kApp, c.secretInBody, "", "GROUP_AT_MESSAGE_CREATE", groupMessage());
        auto r = post(event, c.signWith, c.ts);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
    }
    ASSERT_TRUE(test::waitUntil([&] { return countLog("群 *A33A") == 2; }, 5s));
    settle();
    EXPECT_EQ(countLog("群 *A33A"), 2);

    // A signature on other bytes than the body fails; the caller's text is not echoed unbounded.
    // (A minute later, so that the refusal gets a log line of its own.)
    clock.advance(61s);
    platform::HttpRequest forged;
    forged.method = "POST";
    forged.url = url();
    forged.body = dumpCompact(test::forwardedEvent(std::string(5000, 'x'), "", "", "T", nullptr));
    forged.headers = {{"X-Signature-Timestamp", std::to_string(now)}, {"X-Signature-Ed25519", std::string(128, '0')}};
    auto r = platform::httpRequest(forged);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    ASSERT_TRUE(logHas("签名校验失败"));
    for (const auto& e : offiLog.Snapshot()) EXPECT_LT(e.text.size(), 400u);
    EXPECT_EQ(allLog().find(kSecret), std::string::npos);
}

TEST_F(Webhook, BadRequestsGetClearAnswers) {
    addHookBot();
    auto get = platform::httpGet(url(), 5s, 4096);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    EXPECT_EQ(get->body, "method not allowed");

    auto notJson = test::postWebhook(url(), "{{{ not json", kSecret, clock.unixSeconds());
    EXPECT_EQ(notJson.status, 400);
    EXPECT_EQ(notJson.body, "bad json");
    EXPECT_TRUE(logHas("收到无法解析的请求"));

    Json event = test::forwardedEvent(kApp, kSecret, "", "GROUP_AT_MESSAGE_CREATE", groupMessage());
    auto nowhere = post(event, kSecret, 0, "/other");
    EXPECT_EQ(nowhere.status, 404);
    EXPECT_EQ(nowhere.body, "404 page not found");

    Json huge = event;
    huge["payload"]["d"]["content"] = std::string(1100 * 1024, 'a');
    EXPECT_EQ(post(huge, kSecret).status, 413);
    EXPECT_TRUE(logHas(fmt::format("[hook推送] 端口 {} 拒绝了过大的请求(HTTP 413)", port)));

    Json noType = test::forwardedEvent(kApp, kSecret, "", "", groupMessage());
    auto r = post(noType, kSecret);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    settle();
    EXPECT_EQ(countLog("已处理"), 0);
}

TEST_F(Webhook, DeepOrOversizedEventsAreRefusedAndReceptionGoesOn) {
    addHookBot();
    auto deepEvent = [&](std::size_t depth) {
        std::string d = std::string(depth, '[') + std::string(depth, ']');
        return R"({"appid":")" + std::string(kApp) + R"(","secret":")" + kSecret +
               R"(","payload":{"op":0,"t":"GROUP_AT_MESSAGE_CREATE","d":)" + d + "}}";
    };
    // 200,000 levels do not fit the body limit; 30,000 do, and meet the depth limit.
    EXPECT_EQ(test::postWebhook(url(), deepEvent(200'000), "", 0).status, 413);
    auto deep = test::postWebhook(url(), deepEvent(30'000), "", 0);
    EXPECT_EQ(deep.status, 400);
    EXPECT_EQ(deep.body, "bad json");
    Json event = test::forwardedEvent(kApp, kSecret, "r-after", "GROUP_AT_MESSAGE_CREATE", groupMessage());
    EXPECT_EQ(post(event).body, R"({"ok":true})");
    ASSERT_TRUE(logHas("群 *A33A | : 123"));
}

TEST_F(Webhook, ACallerStillSendingAnOversizedBodyReadsThe413) {
    addHookBot();
    bool sendFailed = false, reset = false;
    std::string answer = test::postWholeBody(port, "/qq/event", 1u << 20, &sendFailed, &reset);
    EXPECT_FALSE(sendFailed) << "the connection was reset while the body was going out";
    EXPECT_FALSE(reset);
    EXPECT_NE(answer.find("HTTP/1.1 413"), std::string::npos) << answer.substr(0, 100);
}

TEST_F(Webhook, CallsAreServedWhileSixteenAddressesSendBodiesAByteAtATime) {
    addHookBot();
    // Eight connections from each of 16 addresses: every place of the listener taken by a
    // body that comes a byte at a time.
    test::SlowCrowd crowd(port, 128, 8, 2, 50ms, test::SlowPart::Body, "/qq/event");
    ASSERT_TRUE(test::waitUntil([&] { return mgr->hooks().connections(port) == 128; }, 10s));
    int answered = 0;
    for (int i = 0; i < 30; ++i) {
        Json event = test::forwardedEvent(kApp, kSecret, fmt::format("slow-{}", i), "GROUP_AT_MESSAGE_CREATE", groupMessage());
        if (post(event, kSecret).status == 200) ++answered;
    }
    EXPECT_EQ(answered, 30);
}

TEST_F(Webhook, AFloodOfRefusedCallsWritesOneLineAMinute) {
    addHookBot();
    Json wrong = test::forwardedEvent(kApp, "guess", "", "GROUP_AT_MESSAGE_CREATE", groupMessage());
    for (int i = 0; i < 40; ++i) EXPECT_EQ(post(wrong).status, 403);
    EXPECT_EQ(countLog("防串台"), 1);
    clock.advance(61s);
    EXPECT_TRUE(logHas(fmt::format("[hook推送] 端口 {} 过去 1 分钟内另有 39 次同类拒绝(secret mismatch)未逐条记录", port)));
    EXPECT_EQ(countLog("防串台"), 1);
}

TEST(WebhookRepeats, SeenKeysExpireInOrderAndStayBounded) {
    SeenKeys seen(600, 3);
    EXPECT_FALSE(seen.seen("a", 1000));
    EXPECT_TRUE(seen.seen("a", 1600));
    EXPECT_FALSE(seen.seen("a", 1601));  // more than ten minutes after it was first taken
    EXPECT_FALSE(seen.seen("b", 1602));
    EXPECT_FALSE(seen.seen("c", 1603));
    EXPECT_FALSE(seen.seen("d", 1604));  // the oldest ("a") makes room
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen.seen("a", 1605));
    EXPECT_TRUE(seen.seen("d", 1606));
    EXPECT_FALSE(seen.seen("zz", 5000));  // all others expired on the way
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(Webhook, BotsOnOnePortShareTheListenerByPath) {
    addHookBot("APPA", "secret-a", "/a");
    addHookBot("APPB", "secret-b", "b");
    EXPECT_EQ(post(test::forwardedEvent("APPB", "secret-b", "", "GROUP_AT_MESSAGE_CREATE", groupMessage()), "", 0, "/b").status,
              200);
    ASSERT_TRUE(logHas("[hook推送] appid APPB 事件"));
    // /a belongs to the first bot: the second bot's secret is refused there.
    EXPECT_EQ(post(test::forwardedEvent("APPB", "secret-b", "", "T", nullptr), "", 0, "/a").status, 403);
    EXPECT_EQ(countLog("webhook 接收服务已启动"), 1);
    auto items = mgr->Snapshot();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0].online && items[1].online);

    // Switched off: answered, the event ignored. Deleted: the path no longer answers.
    ASSERT_TRUE(mgr->SetOn("APPA", false));
    EXPECT_EQ(post(test::forwardedEvent("APPA", "secret-a", "", "GROUP_AT_MESSAGE_CREATE", groupMessage()), "", 0, "/a")
                  .status,
              200);
    EXPECT_TRUE(logHas("[hook推送] appid APPA 官机已停用，事件 GROUP_AT_MESSAGE_CREATE 忽略"));
    ASSERT_TRUE(mgr->Del("APPB"));
    EXPECT_EQ(post(test::forwardedEvent("APPB", "secret-b", "", "T", nullptr), "", 0, "/b").status, 404);
}

TEST_F(Webhook, RegistersWithTheHookCentreAndDeregistersAtShutdown) {
    addHookBot();
    auto reg = qq.http().waitForRequest("/reg");
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->method, "POST");
    Json body = Json::parse(reg->body);
    EXPECT_EQ(body["address"], fmt::format("http://203.0.113.7:{}/qq/event", port));
    EXPECT_EQ(body["appid"], kApp);
    EXPECT_EQ(body["secret"], kSecret);
    ASSERT_TRUE(logHas(fmt::format("*4050 已注册 hook 中心（本机推送地址 http://203.0.113.7:{}/qq/event）", port)));
    EXPECT_TRUE(logHas("→ https://hook.example.com/cb/1"));
    EXPECT_EQ(countLog("══════════════════════════════════════"), 2);

    // The hook centre on this machine's public address: forwarded to 127.0.0.1.
    qq.http().route("GET", "/ip", [](const test::HttpRequest&) { return test::HttpResponse::text("127.0.0.1"); });
    EXPECT_EQ(mgr->hooks().regAddress(*mgr->session(kApp)), fmt::format("http://127.0.0.1:{}/qq/event", port));
    // No public address: 127.0.0.1 too; an answer that is no address counts as none.
    qq.http().route("GET", "/ip", [](const test::HttpRequest&) { return test::HttpResponse::text("<html>", 200); });
    EXPECT_EQ(mgr->hooks().regAddress(*mgr->session(kApp)), fmt::format("http://127.0.0.1:{}/qq/event", port));

    qq.http().clearRequests();
    stopMgr();
    auto dereg = qq.http().requestsTo("/reg");
    ASSERT_EQ(dereg.size(), 1u);
    EXPECT_EQ(dereg[0].method, "DELETE");
    EXPECT_EQ(Json::parse(dereg[0].body), Json({{"secret", kSecret}}));
}

TEST_F(Webhook, RegistrationIsRetriedAndRepeatedWhenThePublicAddressChanges) {
    qq.http().route("POST", "/reg", [](const test::HttpRequest&) {
        return test::HttpResponse::json(Json{{"ok", false}, {"message", "busy"}}, 503);
    });
    addHookBot();
    ASSERT_TRUE(logHas("*4050 hook 注册被拒(HTTP 503)"));
    settle();
    clock.advance(5s);
    settle();
    clock.advance(10s);
    settle();
    EXPECT_EQ(qq.http().requestsTo("/reg").size(), 3u);
    EXPECT_TRUE(logHas("*4050 hook 注册 3 次均失败"));
    qq.http().route("POST", "/reg", [](const test::HttpRequest&) {
        return test::HttpResponse::json(Json{{"ok", true}, {"callback", "https://hook.example.com/cb/2"}});
    });
    clock.advance(20s);
    settle();
    ASSERT_TRUE(logHas("已注册 hook 中心"));
    EXPECT_EQ(qq.http().requestsTo("/reg").size(), 4u);

    // The same address later: nothing; a new one: registered again with it.
    clock.advance(600s);
    settle();
    EXPECT_EQ(qq.http().requestsTo("/reg").size(), 4u);
    qq.http().route("GET", "/ip", [](const test::HttpRequest&) { return test::HttpResponse::text("198.51.100.9"); });
    clock.advance(600s);
    settle();
    auto regs = qq.http().requestsTo("/reg");
    ASSERT_EQ(regs.size(), 5u);
    EXPECT_EQ(Json::parse(regs[4].body)["address"], fmt::format("http://198.51.100.9:{}/qq/event", port));
}

TEST_F(Webhook, APortThatCannotBeOpenedIsReportedRetriedAndNotOnline) {
    auto blocker = std::make_unique<platform::HttpServer>();
    ASSERT_TRUE(blocker->listen("127.0.0.1", port));
    startMgr();
    ASSERT_TRUE(mgr->Add(kApp, kSecret, "", "webhook", qq.hookHost(), port, ""));
    ASSERT_TRUE(logHas(fmt::format("webhook 接收服务启动失败 127.0.0.1:{}", port)));
    EXPECT_FALSE(mgr->Snapshot()[0].online);
    blocker->stop();
    blocker.reset();
    settle();
    clock.advance(30s);
    settle();
    ASSERT_TRUE(mgr->hooks().listening(port));
    EXPECT_TRUE(mgr->Snapshot()[0].online);
    EXPECT_EQ(post(test::forwardedEvent(kApp, kSecret, "", "GROUP_AT_MESSAGE_CREATE", groupMessage())).status, 200);
}

}  // namespace
}  // namespace orvinex::offi
