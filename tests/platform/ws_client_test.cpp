#include "platform/ws_client.hpp"

#include <dirent.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/fake_onebot.hpp"
#include "support/tls_server.hpp"

namespace orvinex::platform {
namespace {

using namespace std::chrono_literals;
using test::FakeOneBot;
using test::Reply;
using test::TokenRefusal;

WsOptions withToken(const std::string& token) {
    WsOptions o;
    o.headers.push_back({"Authorization", "Bearer " + token});
    o.handshakeTimeout = 10s;
    return o;
}

std::unique_ptr<WsConnection> mustDial(const std::string& url, const WsOptions& options = withToken("")) {
    auto conn = wsDial(url, options);
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().message());
    return conn ? std::move(*conn) : nullptr;
}

// Runs a blocking read on a thread of its own, so the test can act while it waits.
std::future<Result<std::string>> readAsync(WsConnection& conn) {
    return std::async(std::launch::async, [&conn] { return conn.read(); });
}

std::size_t threadCount() {
    std::size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
}

TEST(WsClient, RequestAndResponseRoundTripWithBearerToken) {
    FakeOneBot bot("t0k");
    bot.script("get_login_info", Reply::fixture("response-get_login_info.json"));
    auto conn = mustDial(bot.url("/api?x=1"), withToken("t0k"));
    ASSERT_TRUE(conn);

    ASSERT_TRUE(conn->writeText(R"({"action":"get_login_info","echo":"e1","params":null})"));
    auto frame = conn->read();
    ASSERT_TRUE(frame) << frame.error().message();
    Json response = Json::parse(*frame);
    EXPECT_EQ(response["echo"], "e1");
    EXPECT_EQ(response["retcode"], 0);
    EXPECT_EQ(response["data"], FakeOneBot::fixture("response-get_login_info.json")["data"]);

    auto call = bot.waitForCall("get_login_info");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->echo, "e1");
    EXPECT_TRUE(call->params.is_null());
    std::string head = bot.lastRequestHead();
    EXPECT_TRUE(head.starts_with("GET /api?x=1 HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("\r\nAuthorization: Bearer t0k\r\n"), std::string::npos) << head;
    EXPECT_EQ(bot.acceptedTotal(), 1u);
}

TEST(WsClient, WrongTokenIsRefusedEitherWay) {
    {
        FakeOneBot bot("right");
        bot.setTokenRefusal(TokenRefusal::Http401);
        auto conn = wsDial(bot.url(), withToken("wrong"));
        ASSERT_FALSE(conn);
        EXPECT_NE(conn.error().message().find("HTTP 401"), std::string::npos) << conn.error().message();
        EXPECT_EQ(bot.acceptedTotal(), 0u);
    }
    {
        // The way NapCat does it: the upgrade succeeds, one 1403 frame follows, then the close.
        FakeOneBot bot("right");
        bot.setTokenRefusal(TokenRefusal::Frame1403);
        auto conn = mustDial(bot.url(), withToken("wrong"));
        ASSERT_TRUE(conn);
        auto frame = conn->read();
        ASSERT_TRUE(frame) << frame.error().message();
        Json refusal = Json::parse(*frame);
        EXPECT_EQ(refusal["retcode"], 1403);
        EXPECT_EQ(refusal["wording"], "token验证失败");
        auto next = conn->read();
        ASSERT_FALSE(next);
        EXPECT_NE(next.error().message().find("对端关闭了连接"), std::string::npos) << next.error().message();
        EXPECT_EQ(bot.acceptedTotal(), 0u);
    }
}

TEST(WsClient, DialFailuresAreQuickAndReadable) {
    uint16_t closedPort;
    {
        FakeOneBot gone;
        closedPort = gone.port();
    }
    struct Case {
        std::string url;
        std::string expected;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:" + std::to_string(closedPort) + "/", "Connection refused"},
        {"ftp://127.0.0.1/", "不支持的协议：ftp"},
        {"ws://127.0.0.1:notaport/", "端口无效"},
        {"127.0.0.1:80", "地址无效"},
    };
    for (const auto& c : cases) {
        WsOptions options;
        options.handshakeTimeout = 30s;
        auto started = std::chrono::steady_clock::now();
        auto conn = wsDial(c.url, options);
        ASSERT_FALSE(conn) << c.url;
        EXPECT_NE(conn.error().message().find(c.expected), std::string::npos) << conn.error().message();
        // Far below the handshake timeout: the refusal itself ends the dial.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.url;
    }
}

TEST(WsClient, WssVerifiesTheCertificateAndNamesTheServer) {
    test::SelfSignedTlsServer server;
    const std::string port = std::to_string(server.port());
    // A name goes out as SNI; an address literal does not (RFC 6066).
    const std::pair<std::string, std::string> cases[] = {
        {"wss://localhost:" + port + "/", "localhost"},
        {"wss://127.0.0.1:" + port + "/", ""},
    };
    for (const auto& [url, sni] : cases) {
        WsOptions options;
        options.handshakeTimeout = 10s;
        auto conn = wsDial(url, options);
        ASSERT_FALSE(conn) << url;
        EXPECT_NE(conn.error().message().find("x509 证书校验未通过"), std::string::npos) << conn.error().message();
        EXPECT_NE(conn.error().message().find("self-signed"), std::string::npos) << conn.error().message();
        auto names = server.serverNames();
        ASSERT_FALSE(names.empty()) << url;
        EXPECT_EQ(names.back(), sni) << url;
    }
}

TEST(WsClient, HandshakeTimeoutEndsADialToAPeerThatNeverAnswers) {
    FakeOneBot bot;
    bot.goSilent();
    WsOptions options;
    options.handshakeTimeout = 400ms;
    auto conn = wsDial(bot.url(), options);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message().find("握手超时"), std::string::npos) << conn.error().message();
}

TEST(WsClient, CloseMakesAWaitingReadFailAndLaterWritesFail) {
    FakeOneBot bot;
    auto conn = mustDial(bot.url());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(bot.waitForOpenConnections(1));
    auto pending = readAsync(*conn);
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);

    conn->close();
    conn->close();  // idempotent
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "连接已关闭");

    EXPECT_FALSE(conn->writeText("{}"));
    EXPECT_FALSE(conn->ping());
    EXPECT_FALSE(conn->read());
    EXPECT_TRUE(bot.waitForOpenConnections(0));
}

TEST(WsClient, PeerDropIsAReadError) {
    FakeOneBot bot;
    auto conn = mustDial(bot.url());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(bot.waitForOpenConnections(1));
    auto pending = readAsync(*conn);
    bot.dropAll();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(pending.get());
}

TEST(WsClient, IdleTimeoutCutsASilentPeer) {
    FakeOneBot bot;
    WsOptions options = withToken("");
    options.idleTimeout = 500ms;
    auto conn = mustDial(bot.url(), options);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(bot.waitForOpenConnections(1));
    bot.goSilent();
    auto pending = readAsync(*conn);
    // Our pings go unanswered: they are no sign of life from the peer.
    ASSERT_TRUE(conn->ping());
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("空闲超时"), std::string::npos) << result.error().message();
    EXPECT_FALSE(conn->writeText("{}"));
}

TEST(WsClient, PongsCountAsActivity) {
    FakeOneBot bot;
    WsOptions options = withToken("");
    options.idleTimeout = 800ms;
    auto conn = mustDial(bot.url(), options);
    ASSERT_TRUE(conn);
    auto pending = readAsync(*conn);
    // Pings every 100 ms for three idle periods: each pong keeps the connection alive.
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(conn->ping()) << i;
        ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout) << i;
    }
    ASSERT_EQ(bot.pushText(R"({"post_type":"notice"})"), 1u);
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto frame = pending.get();
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_EQ(*frame, R"({"post_type":"notice"})");
}

TEST(WsClient, OversizeMessageFailsTheRead) {
    FakeOneBot bot;
    WsOptions options = withToken("");
    options.maxMessageBytes = 1024;
    auto conn = mustDial(bot.url(), options);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(bot.waitForOpenConnections(1));
    std::string fits(1024, 'a');
    bot.pushText(fits);
    auto first = conn->read();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, fits);

    bot.pushText(std::string(1025, 'b'));
    auto second = conn->read();
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message().find("消息过大"), std::string::npos) << second.error().message();
    EXPECT_FALSE(conn->read());
    EXPECT_TRUE(bot.waitForOpenConnections(0));
}

TEST(WsClient, ManyThreadsWritingConcurrentlyArriveWholeAndInOrder) {
    FakeOneBot bot;
    auto conn = mustDial(bot.url());
    ASSERT_TRUE(conn);
    constexpr int kThreads = 8;
    constexpr int kFrames = 40;
    const std::string pad(20000, 'x');  // several TCP segments per frame
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kFrames; ++i) {
                Json frame = {{"action", "t" + std::to_string(t)}, {"params", {{"seq", i}, {"pad", pad}}}};
                if (!conn->writeText(frame.dump())) ++failures;
            }
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(bot.waitForCalls(kThreads * kFrames, 30s)) << bot.callCount();

    for (int t = 0; t < kThreads; ++t) {
        auto calls = bot.calls("t" + std::to_string(t));
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(kFrames));
        for (int i = 0; i < kFrames; ++i) {
            EXPECT_EQ(calls[i].params["seq"], i);
            EXPECT_EQ(calls[i].params["pad"], pad);
        }
    }
}

TEST(WsClient, ConnectCloseCyclesLeaveNoThreadsOrConnections) {
    FakeOneBot bot;
    {
        auto warmUp = mustDial(bot.url());  // the resolver's helper thread starts once
        ASSERT_TRUE(warmUp);
    }
    // The server counts a connection once its side of the upgrade completes, which may be
    // after the client saw the 101: wait for the count before waiting for the close.
    ASSERT_TRUE(bot.waitForAccepted(1));
    ASSERT_TRUE(bot.waitForOpenConnections(0));
    const std::size_t before = threadCount();

    for (int i = 0; i < 100; ++i) {
        auto conn = mustDial(bot.url());
        ASSERT_TRUE(conn) << i;
        ASSERT_TRUE(conn->writeText(R"({"action":"cycle"})")) << i;
        if (i % 2 == 0) conn->close();  // the other half closes by destruction
    }
    EXPECT_TRUE(bot.waitForAccepted(101, 20s)) << bot.acceptedTotal();
    EXPECT_TRUE(bot.waitForOpenConnections(0, 20s)) << bot.openConnections();
    EXPECT_TRUE(bot.waitForCalls(100));
    for (int i = 0; i < 100 && threadCount() > before; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_LE(threadCount(), before);
}

}  // namespace
}  // namespace orvinex::platform
