#include "platform/ws_client.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/json.hpp"
#include "platform/crypto.hpp"
#include "support/fake_onebot.hpp"
#include "support/tls_server.hpp"
#include "support/wait.hpp"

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
    EXPECT_TRUE(test::waitUntil([&] { return threadCount() <= before; }, 5s)) << threadCount() << " threads, " << before << " before";
}

// ---- against a hand-written peer: the handshake answer and the frames are byte-exact ----

namespace raw {

// One listening socket on 127.0.0.1; `serve` runs once for the first connection, on a
// thread of its own, with the connected socket.
class Peer {
public:
    explicit Peer(std::function<void(int fd, const std::string& request)> serve) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, serve = std::move(serve)] {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            timeval tv{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string request;
            char c;
            while (!request.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) request.push_back(c);
            serve(fd, request);
            ::close(fd);
        });
    }
    ~Peer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// The Sec-WebSocket-Accept value a server answers to `key` (RFC 6455, section 4.2.2).
std::string acceptKeyFor(const std::string& key) {
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(joined.data(), joined.size(), digest, &size, EVP_sha1(), nullptr);
    return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// The payload of a close frame: the code (big-endian) and the reason.
std::string closePayload(uint16_t code, std::string_view reason = {}) {
    std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    p.append(reason);
    return p;
}

std::string keyOf(const std::string& request) {
    auto at = request.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return {};
    at += 19;
    return request.substr(at, request.find("\r\n", at) - at);
}

std::string switching(const std::string& accept, const std::string& extra = "") {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + accept + "\r\n" + extra + "\r\n";
}

// An unmasked server frame; payloads up to 64 KiB.
std::string frame(uint8_t first, std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>(first));
    if (payload.size() < 126) {
        f.push_back(static_cast<char>(payload.size()));
    } else {
        f.push_back(static_cast<char>(126));
        f.push_back(static_cast<char>(payload.size() >> 8));
        f.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    f.append(payload);
    return f;
}

std::optional<std::pair<uint8_t, std::string>> readClientFrame(int fd);

// Reads the client's frames until its close frame (or the end), then the peer may hang up
// first, as a server should after the close handshake.
void awaitClose(int fd) {
    while (auto f = readClientFrame(fd))
        if ((f->first & 0x0F) == 0x08) return;
}

void sendAll(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Reads one masked client frame: its first byte and its unmasked payload.
std::optional<std::pair<uint8_t, std::string>> readClientFrame(int fd) {
    auto readN = [fd](std::size_t n) -> std::optional<std::string> {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
            if (r <= 0) return std::nullopt;
            got += static_cast<std::size_t>(r);
        }
        return out;
    };
    auto head = readN(2);
    if (!head) return std::nullopt;
    const uint8_t b1 = static_cast<uint8_t>((*head)[1]);
    if (!(b1 & 0x80) || (b1 & 0x7F) >= 126) return std::nullopt;  // masked short frames only
    auto key = readN(4);
    auto payload = readN(b1 & 0x7F);
    if (!key || !payload) return std::nullopt;
    for (std::size_t i = 0; i < payload->size(); ++i) (*payload)[i] ^= (*key)[i % 4];
    return std::make_pair(static_cast<uint8_t>((*head)[0]), *payload);
}

}  // namespace raw

TEST(WsClient, TheUpgradeAnswerIsCheckedBeforeTheConnectionCounts) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& key)> answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"wrong accept value", [](const std::string&) { return raw::switching("AAAAAAAAAAAAAAAAAAAAAAAAAAA="); },
         "Sec-WebSocket-Accept 不符"},
        {"no upgrade header",
         [](const std::string& key) {
             return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                    raw::acceptKeyFor(key) + "\r\n\r\n";
         },
         "对端未同意升级为 WebSocket"},
        {"an extension nobody asked for",
         [](const std::string& key) {
             return raw::switching(raw::acceptKeyFor(key), "Sec-WebSocket-Extensions: permessage-deflate\r\n");
         },
         "未协商的扩展"},
        {"refused", [](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"); },
         "WebSocket 握手被拒绝（HTTP 403）"},
    };
    for (const auto& c : cases) {
        raw::Peer peer([&](int fd, const std::string& request) { raw::sendAll(fd, c.answer(raw::keyOf(request))); });
        auto conn = wsDial(peer.url(), withToken(""));
        ASSERT_FALSE(conn) << c.name;
        EXPECT_NE(conn.error().message().find(c.error), std::string::npos) << c.name << ": " << conn.error().message();
    }
}

TEST(WsClient, AHeaderWithALineBreakIsNeverSent) {
    std::atomic<bool> requested{false};
    raw::Peer peer([&](int, const std::string& request) { requested = !request.empty(); });
    auto conn = wsDial(peer.url(), withToken("tok\r\nX-Injected: 1"));
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message().find("请求头含有换行"), std::string::npos) << conn.error().message();
    EXPECT_FALSE(requested.load());
}

TEST(WsClient, FramesSentWithTheAnswerPingsFragmentsAndTheCloseHandshake) {
    std::promise<std::vector<std::pair<uint8_t, std::string>>> seen;
    raw::Peer peer([&](int fd, const std::string& request) {
        // The first message travels in the same packet as the 101 answer.
        raw::sendAll(fd, raw::switching(raw::acceptKeyFor(raw::keyOf(request))) + raw::frame(0x81, "first"));
        raw::sendAll(fd, raw::frame(0x89, "are you there") + raw::frame(0x01, "frag") + raw::frame(0x8A, "") +
                             raw::frame(0x80, "mented"));
        std::vector<std::pair<uint8_t, std::string>> got;
        auto pong = raw::readClientFrame(fd);  // the answer to the ping
        if (pong) got.push_back(*pong);
        auto text = raw::readClientFrame(fd);  // what the client wrote
        if (text) got.push_back(*text);
        raw::sendAll(fd, raw::frame(0x88, raw::closePayload(4009, "bye")));
        auto closeEcho = raw::readClientFrame(fd);
        if (closeEcho) got.push_back(*closeEcho);
        seen.set_value(got);
    });
    auto conn = mustDial(peer.url());
    ASSERT_TRUE(conn);
    auto first = conn->read();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, "first");
    auto second = conn->read();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, "fragmented");
    ASSERT_TRUE(conn->writeText("hello"));
    auto end = conn->read();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "对端关闭了连接（4009 bye）");

    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    auto frames = future.get();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], std::make_pair(uint8_t(0x8A), std::string("are you there")));
    EXPECT_EQ(frames[1], std::make_pair(uint8_t(0x81), std::string("hello")));
    EXPECT_EQ(frames[2], std::make_pair(uint8_t(0x88), raw::closePayload(4009)));
}

TEST(WsClient, OurCloseWaitsForThePeersAnswer) {
    std::promise<std::optional<std::pair<uint8_t, std::string>>> seen;
    raw::Peer peer([&](int fd, const std::string& request) {
        raw::sendAll(fd, raw::switching(raw::acceptKeyFor(raw::keyOf(request))));
        auto close = raw::readClientFrame(fd);
        raw::sendAll(fd, raw::frame(0x88, raw::closePayload(1000)));
        seen.set_value(close);
        char c;
        ::recv(fd, &c, 1, 0);  // the client ends the TCP connection
    });
    auto conn = mustDial(peer.url());
    ASSERT_TRUE(conn);
    auto ended = std::make_shared<std::promise<Error>>();
    conn->startReading([](std::string_view) {}, [ended](Error e) { ended->set_value(std::move(e)); });
    conn->close();
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    auto close = future.get();
    ASSERT_TRUE(close);
    EXPECT_EQ(*close, std::make_pair(uint8_t(0x88), raw::closePayload(1000)));
    auto endFuture = ended->get_future();
    ASSERT_EQ(endFuture.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(endFuture.get().message(), "连接已关闭");
}

// Messages arriving together reach the reader, then the idle hook runs (every message received
// so far was handed over); once the reading ends, the connection lets go of its callbacks, so
// a callback that holds the connection is no cycle.
TEST(WsClient, TheIdleHookRunsAfterTheMessagesOfAReadAndIsLetGoAtTheEnd) {
    raw::Peer peer([&](int fd, const std::string& request) {
        raw::sendAll(fd, raw::switching(raw::acceptKeyFor(raw::keyOf(request))) + raw::frame(0x81, "a") +
                             raw::frame(0x81, "b") + raw::frame(0x81, "c"));
        raw::awaitClose(fd);
    });
    std::shared_ptr<WsConnection> conn = mustDial(peer.url());
    ASSERT_TRUE(conn);
    std::mutex mu;
    std::vector<std::string> seen;
    auto ended = std::make_shared<std::promise<void>>();
    auto holder = std::make_shared<std::shared_ptr<WsConnection>>(conn);
    std::weak_ptr<std::shared_ptr<WsConnection>> held = holder;
    conn->startReading(
        [&](std::string_view m) {
            std::lock_guard lock(mu);
            seen.emplace_back(m);
        },
        [ended](Error) { ended->set_value(); },
        [&, holder] {
            std::lock_guard lock(mu);
            if (!seen.empty()) seen.emplace_back("idle");
        });
    holder.reset();
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard lock(mu);
        return seen.size() >= 4;
    }, 5s));
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4), (std::vector<std::string>{"a", "b", "c", "idle"}));
    }
    conn->close();
    ASSERT_EQ(ended->get_future().wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(test::waitUntil([&] { return held.expired(); }, 5s));
}

// The peer answers the upgrade, sends `bytes` and hangs up after the client's close frame.
std::unique_ptr<raw::Peer> peerSending(std::string bytes) {
    return std::make_unique<raw::Peer>([bytes = std::move(bytes)](int fd, const std::string& request) {
        raw::sendAll(fd, raw::switching(raw::acceptKeyFor(raw::keyOf(request))) + bytes);
        raw::awaitClose(fd);
    });
}

WsOptions smallMessages() {
    WsOptions o = withToken("");
    o.maxMessageBytes = 64;
    return o;
}

TEST(WsClient, ProtocolFaultsAndOversizeMessagesEndTheConnection) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // the start of the message
    };
    std::string masked = raw::frame(0x81, "");
    masked[1] = static_cast<char>(0x80);
    masked += std::string(4, '\0');
    const std::vector<Case> cases = {
        {"reserved bit", std::string("\xC1\x00", 2), "读取失败："},
        {"masked by the server", masked, "读取失败："},
        {"unknown opcode", raw::frame(0x83, ""), "读取失败："},
        {"fragmented control frame", raw::frame(0x09, ""), "读取失败："},
        {"control frame too long", raw::frame(0x89, std::string(126, 'p')), "读取失败："},
        {"continuation of nothing", raw::frame(0x80, "x"), "读取失败："},
        {"new message before the last ended", raw::frame(0x01, "a") + raw::frame(0x81, "b"), "读取失败："},
        {"one frame over the limit", raw::frame(0x81, std::string(65, 'x')), "消息过大（超过 64 字节）"},
        {"fragments over the limit", raw::frame(0x01, std::string(40, 'x')) + raw::frame(0x80, std::string(40, 'x')),
         "消息过大（超过 64 字节）"},
        {"text that is not UTF-8", raw::frame(0x81, "\xC0\x80"), "读取失败："},
        {"fragmented text that is not UTF-8", raw::frame(0x01, "\xE6") + raw::frame(0x80, "A"), "读取失败："},
        {"close with half a code", raw::frame(0x88, "\x03"), "读取失败："},
        {"close with a reserved code", raw::frame(0x88, raw::closePayload(1005)), "读取失败："},
    };
    for (const auto& c : cases) {
        auto peer = peerSending(c.bytes);
        auto conn = mustDial(peer->url(), smallMessages());
        ASSERT_TRUE(conn) << c.name;
        auto got = conn->read();
        ASSERT_FALSE(got) << c.name << ": read " << *got;
        EXPECT_TRUE(got.error().message().starts_with(c.error)) << c.name << ": " << got.error().message();
        EXPECT_FALSE(conn->read()) << c.name;
        EXPECT_FALSE(conn->writeText("{}")) << c.name;
    }
}

TEST(WsClient, FragmentsAreJoinedAndTheLimitCountsThePayloadExactly) {
    const std::string han = "汉";  // its three bytes are split over two fragments
    auto peer = peerSending(raw::frame(0x01, "he" + han.substr(0, 1)) + raw::frame(0x8A, "") +
                            raw::frame(0x00, han.substr(1)) + raw::frame(0x80, "llo") +
                            raw::frame(0x82, "\xC0\x80") +  // binary data is not checked as text
                            raw::frame(0x81, std::string(64, 'x')));
    auto conn = mustDial(peer->url(), smallMessages());
    ASSERT_TRUE(conn);
    const std::string expected[] = {"he" + han + "llo", "\xC0\x80", std::string(64, 'x')};
    for (const auto& want : expected) {
        auto got = conn->read();
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, want);
    }
}

TEST(WsClient, ACloseWithoutACodeReadsAsNoStatus) {
    auto peer = peerSending(raw::frame(0x88, ""));
    auto conn = mustDial(peer->url());
    ASSERT_TRUE(conn);
    auto end = conn->read();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "对端关闭了连接（1005）");
}

TEST(WsClient, ClosingWhileMessagesStillArriveEndsTheReading) {
    std::string burst;
    for (int i = 0; i < 2000; ++i) burst += raw::frame(0x81, "event " + std::to_string(i));
    raw::Peer peer([&](int fd, const std::string& request) {
        raw::sendAll(fd, raw::switching(raw::acceptKeyFor(raw::keyOf(request))) + burst);
        raw::awaitClose(fd);
        raw::sendAll(fd, raw::frame(0x88, raw::closePayload(1000)));
    });
    auto conn = mustDial(peer.url());
    ASSERT_TRUE(conn);
    auto ended = std::make_shared<std::promise<Error>>();
    std::atomic<int> seen{0};
    WsConnection* raw = conn.get();
    // The close is asked for on the I/O thread, while the rest of the burst is still coming in.
    conn->startReading([&seen, raw](std::string_view) {
        if (seen++ == 0) raw->close();
    },
                       [ended](Error e) { ended->set_value(std::move(e)); });
    auto endFuture = ended->get_future();
    ASSERT_EQ(endFuture.wait_for(5s), std::future_status::ready) << "messages seen: " << seen.load();
    EXPECT_EQ(endFuture.get().message(), "连接已关闭");
    EXPECT_LT(seen.load(), 2000);  // what came after the close was dropped
}

}  // namespace
}  // namespace orvinex::platform
