/*
 * Tests a one-off WebSocket handshake used to tell whether an address and token work. wsPrepare
 * splits an address into the parts a request needs, wsProbe connects and reports the outcome, and
 * wsStatusText turns an HTTP status into advice for the user. A probe result holds either a status
 * or an error: any parsed HTTP status is a value, even 404, while failures to connect, time out or
 * parse are errors. Local fake peers play each kind of server, so the cases need no outside
 * network.
 */
#include "onebot/ws_probe.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "support/fake_onebot.hpp"
#include "support/tls_server.hpp"

namespace orvinex::onebot {
namespace {

using namespace std::chrono_literals;
using test::FakeOneBot;
using test::TokenRefusal;

constexpr auto kTimeout = 5s;
// Time allowed for a frame after a 101 answer. A peer may accept the upgrade first and refuse the
// token only in its first frame, so the probe cannot stop at the status line.
constexpr auto kFirstFrameWait = 300ms;

// Leaves out the scheme on purpose of the callers' requests: a bare host:port has to be read as
// ws.
std::string hostOf(const FakeOneBot& bot) { return "127.0.0.1:" + std::to_string(bot.port()); }

TEST(WsStatusText, TextPerStatus) {
    // 401 and 403 differ only in the number shown. 500 and 302 have no advice of their own and
    // share the general refusal text.
    const std::pair<int, std::string> cases[] = {
        {200, "端口可达，但目标不是 WebSocket 服务（HTTP 200），请确认端口"},
        {401, "服务端拒绝访问（HTTP 401）：Token 校验未通过，请检查 Token"},
        {403, "服务端拒绝访问（HTTP 403）：Token 校验未通过，请检查 Token"},
        {404, "服务端返回 404：未找到该 WS 路径，请检查端口与路径"},
        {500, "握手被拒绝（HTTP 500）"},
        {302, "握手被拒绝（HTTP 302）"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(wsStatusText(status), text) << status;
}

TEST(WsPrepare, AddressesBecomeHostPortAndTarget) {
    struct Case {
        std::string url;
        std::string scheme, hostHeader, hostPort, target;
        uint16_t port;
    };
    // http and https map to ws and wss, and an address without a scheme is ws. The Host header
    // carries a port only if the address wrote one, while hostPort fills in 80 or 443. The scheme
    // is lowercased but the host keeps its case; user info and the fragment are dropped. In the
    // target a space becomes %20, yet an existing %2F stays as it is, since decoding it would
    // change the path.
    const Case cases[] = {
        {"127.0.0.1:3001/ws?x=1", "ws", "127.0.0.1:3001", "127.0.0.1:3001", "/ws?x=1", 3001},
        {"https://bot.example.com", "wss", "bot.example.com", "bot.example.com:443", "/", 443},
        {"http://bot.example.com/a b", "ws", "bot.example.com", "bot.example.com:80", "/a%20b", 80},
        {"  wss://[::1]:8443/p%2Fq?t=1&u=2#frag \n", "wss", "[::1]:8443", "[::1]:8443", "/p%2Fq?t=1&u=2", 8443},
        {"WS://Host:1", "ws", "Host:1", "Host:1", "/", 1},
        {"ws://user:pw@10.0.0.2/?", "ws", "10.0.0.2", "10.0.0.2:80", "/?", 80},
    };
    for (const auto& c : cases) {
        auto a = wsPrepare(c.url);
        // Stops here on failure because the lines below dereference the result.
        ASSERT_TRUE(a) << c.url << ": " << a.error().message();
        EXPECT_EQ(a->scheme, c.scheme) << c.url;
        EXPECT_EQ(a->hostHeader, c.hostHeader) << c.url;
        EXPECT_EQ(a->hostPort, c.hostPort) << c.url;
        EXPECT_EQ(a->target, c.target) << c.url;
        EXPECT_EQ(a->port, c.port) << c.url;
    }
}

TEST(WsPrepare, BadAddressesAreRefused) {
    // Blank text counts as empty, since whitespace is trimmed first. A port must be numeric and
    // fit 16 bits, so 99999 is refused, and the message quotes the offending text.
    const std::pair<std::string, std::string> cases[] = {
        {"", "WS 地址不能为空"},
        {" \t ", "WS 地址不能为空"},
        {"ftp://x", "不支持的协议: ftp"},
        {"ws://:3001/x", "缺少主机或端口"},
        {"ws:///x", "缺少主机或端口"},
        {"ws://h:99999/", "地址解析失败: 端口无效：\"99999\""},
        {"ws://h:x1/", "地址解析失败: 端口无效：\"x1\""},
    };
    for (const auto& [url, message] : cases) {
        auto a = wsPrepare(url);
        ASSERT_FALSE(a) << url;
        EXPECT_EQ(a.error().message(), message) << url;
    }
}

TEST(WsProbe, StatusOfEachKindOfPeer) {
    struct Case {
        const char* name;
        std::function<void(FakeOneBot&)> setup;
        std::string token;
        int status;
        // True when the peer answered 101 and then refused the token in a frame. The status is
        // then reported as 401, so callers see the same number as for a refusal during the
        // handshake.
        bool refusedAfterUpgrade;
    };
    const Case cases[] = {
        {"websocket, right token", [](FakeOneBot&) {}, "tok", 101, false},
        {"websocket, lifecycle event first", [](FakeOneBot& b) { b.setLifecycleEvent(true); }, "tok", 101, false},
        {"wrong token answered 401", [](FakeOneBot& b) { b.setTokenRefusal(TokenRefusal::Http401); }, "bad", 401,
         false},
        {"wrong token answered by a 1403 frame", [](FakeOneBot& b) { b.setTokenRefusal(TokenRefusal::Frame1403); },
         "bad", 401, true},
        {"no token at all, 1403 frame", [](FakeOneBot& b) { b.setTokenRefusal(TokenRefusal::Frame1403); }, "", 401,
         true},
        {"plain web server", [](FakeOneBot& b) { b.serveHttpStatus(200); }, "tok", 200, false},
        {"wrong path", [](FakeOneBot& b) { b.serveHttpStatus(404); }, "tok", 404, false},
        {"http 401", [](FakeOneBot& b) { b.serveHttpStatus(401); }, "tok", 401, false},
    };
    for (const auto& c : cases) {
        // A new peer for each case keeps one case's setup from leaking into the next.
        FakeOneBot bot("tok");
        c.setup(bot);
        auto r = wsProbe(bot.url("/"), c.token, kTimeout, kFirstFrameWait);
        ASSERT_TRUE(r.status) << c.name << ": " << r.status.error().message();
        EXPECT_EQ(*r.status, c.status) << c.name;
        EXPECT_EQ(r.refusedAfterUpgrade, c.refusedAfterUpgrade) << c.name;
        EXPECT_GE(r.latencyMs, 0) << c.name;
        EXPECT_LT(r.latencyMs, 5000) << c.name;
    }
}

TEST(WsProbe, HandMadeRequestHead) {
    FakeOneBot bot;
    bot.serveHttpStatus(404);
    // The token has a leading space and a trailing line break. Both must be trimmed, because a CR
    // LF left inside the header value would end the Authorization line early and break the request
    // head.
    auto r = wsProbe(hostOf(bot) + "/ws?x=1", " secret\r\n", kTimeout, kFirstFrameWait);
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(*r.status, 404);

    std::string head = bot.lastRequestHead();
    std::vector<std::string> lines;
    // Splits the head at each CR LF and steps over its two bytes. The blank line that closes the
    // head becomes an empty last entry, so eight lines of text give nine entries.
    for (std::size_t at = 0; at < head.size();) {
        auto end = head.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "every line ends with CR LF: " << head;
        lines.push_back(head.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(lines.size(), 9u) << head;
    EXPECT_EQ(lines[0], "GET /ws?x=1 HTTP/1.1");
    EXPECT_EQ(lines[1], "Host: " + hostOf(bot));
    EXPECT_EQ(lines[2], "Upgrade: websocket");
    EXPECT_EQ(lines[3], "Connection: Upgrade");
    ASSERT_TRUE(lines[4].starts_with("Sec-WebSocket-Key: "));
    // Base64 writes each 3 bytes as 4 characters and pads the last group, so 16 bytes take 6
    // groups, or 24 characters.
    EXPECT_EQ(lines[4].size(), std::string("Sec-WebSocket-Key: ").size() + 24);  // 16 bytes in Base64
    EXPECT_EQ(lines[5], "Sec-WebSocket-Version: 13");
    EXPECT_EQ(lines[6], "Authorization: Bearer secret");
    EXPECT_EQ(lines[7], "User-Agent: Corvanta-WS/1.0");
    EXPECT_EQ(lines[8], "");

    // A blank token sends no Authorization line; every handshake draws a fresh key.
    ASSERT_TRUE(wsProbe(hostOf(bot) + "/ws?x=1", " \r\n ", kTimeout, kFirstFrameWait).status);
    std::string second = bot.lastRequestHead();
    EXPECT_EQ(second.find("Authorization"), std::string::npos) << second;
    // Cuts from the header name to the end of its line. The header must be present: if find fails,
    // substr is given npos and throws.
    auto keyLine = [](const std::string& h) {
        auto at = h.find("Sec-WebSocket-Key: ");
        return h.substr(at, h.find("\r\n", at) - at);
    };
    EXPECT_NE(keyLine(second), keyLine(head));
}

TEST(WsProbe, FailuresCarryTheirCause) {
    uint16_t closedPort;
    {
        // The server lives only inside this block. Its port is known to have been usable, and once
        // it is destroyed nothing of this test listens there, so the connection is refused.
        FakeOneBot gone;
        closedPort = gone.port();
    }
    auto refused = wsProbe("ws://127.0.0.1:" + std::to_string(closedPort), "", kTimeout, kFirstFrameWait);
    ASSERT_FALSE(refused.status);
    EXPECT_TRUE(refused.status.error().message().starts_with("无法建立连接（127.0.0.1:" + std::to_string(closedPort) +
                                                             "）: "))
        << refused.status.error().message();

    // A peer that accepts the connection and never answers: the timeout bounds the exchange.
    FakeOneBot silent;
    silent.goSilent();
    auto mute = wsProbe(silent.url("/"), "", 400ms, kFirstFrameWait);
    ASSERT_FALSE(mute.status);
    EXPECT_TRUE(mute.status.error().message().starts_with("未收到有效握手响应: ")) << mute.status.error().message();
    // Latency is measured for failed probes too. The bound sits 50 ms under the 400 ms timeout to
    // leave room for timer rounding.
    EXPECT_GE(mute.latencyMs, 350);
    silent.resume();

    // https means TLS, and a certificate nobody vouches for ends the test with the x509 reason.
    test::SelfSignedTlsServer tls;
    std::string tlsHost = "localhost:" + std::to_string(tls.port());
    auto untrusted = wsProbe("https://" + tlsHost + "/ws", "", kTimeout, kFirstFrameWait);
    ASSERT_FALSE(untrusted.status);
    EXPECT_TRUE(untrusted.status.error().message().starts_with("无法建立连接（" + tlsHost +
                                                               "）: TLS 握手失败：x509 证书校验未通过"))
        << untrusted.status.error().message();
    EXPECT_EQ(tls.serverNames(), std::vector<std::string>{"localhost"});

    // The second status is spelled with a letter O, so the line has the right shape but no number.
    // Quoted text in the messages comes without its CR LF. The empty answer stands for a peer that
    // closes without a word.
    const std::pair<std::string, std::string> malformed[] = {
        {"HELLO\r\n", "握手响应格式异常: \"HELLO\""},
        {"HTTP/1.1 1O1 Switching\r\n", "握手状态码解析失败: \"1O1\""},
        {"", "未收到有效握手响应: 连接已被对端关闭"},
    };
    for (const auto& [answer, message] : malformed) {
        FakeOneBot odd;
        odd.serveRaw(answer);
        auto r = wsProbe(odd.url("/"), "", kTimeout, kFirstFrameWait);
        ASSERT_FALSE(r.status) << answer;
        EXPECT_EQ(r.status.error().message(), message);
    }

    // A bad address fails with the same message wsPrepare gives, and the latency stays 0.
    auto bad = wsProbe("ftp://x", "", kTimeout, kFirstFrameWait);
    ASSERT_FALSE(bad.status);
    EXPECT_EQ(bad.status.error().message(), "不支持的协议: ftp");
    EXPECT_EQ(bad.latencyMs, 0);
}

}  // namespace
}  // namespace orvinex::onebot
