#include "web/web_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "core/config.hpp"
#include "onebot/link.hpp"
#include "support/raw_client.hpp"
#include "support/wait.hpp"
#include "web/panel_client.hpp"
#include "web/panel_page.hpp"
#include "web/web_server_fixture.hpp"

namespace orvinex::web {
namespace {

using namespace std::chrono_literals;
using platform::ServerRequest;
using test::PanelClient;

TEST_F(WebServerTest, GateAndMethodsAnswerAsSpecified) {
    PanelClient in = http();
    ASSERT_EQ(in.login(kPass)["ok"], true);
    PanelClient out = http();
    PanelClient stale = http();
    stale.cookie = std::string(64, 'a');
    const std::vector<std::pair<std::string, std::string>> xrw = {{"X-Requested-With", "XMLHttpRequest"}};
    struct Case {
        PanelClient* who;
        std::string method, path;
        bool withXrw;
        int status;
        std::string message;  // empty: an ok answer
    };
    const std::vector<Case> cases = {
        {&in, "POST", "/api/state", false, 403, "非法请求"},  // even with a valid cookie
        {&in, "GET", "/api/state", false, 200, ""},           // a GET needs no header
        {&out, "GET", "/api/state", true, 401, "未登录"},
        {&stale, "GET", "/api/state", true, 401, "登录已过期，请重新登录"},
        {&out, "POST", "/api/connect", true, 401, "未登录"},
        {&in, "PUT", "/api/config", true, 405, "方法不允许"},
        {&in, "GET", "/api/connect", true, 405, "方法不允许"},
        {&in, "GET", "/api/disconnect", true, 405, "方法不允许"},
        {&in, "GET", "/api/test", true, 405, "方法不允许"},
        {&in, "GET", "/api/clearlogs", true, 405, "方法不允许"},
        {&in, "DELETE", "/api/accounts", true, 405, "方法不允许"},
        {&out, "GET", "/api/login", true, 405, "方法不允许"},
        {&out, "POST", "/api/login", false, 403, "非法请求"},  // another site's form cannot set the header
        {&in, "POST", "/api/op/Nope", true, 404, "未知操作: Nope"},
        {&in, "POST", "/api/op/DeleteAccount", true, 400, "参数错误"},  // not an argument list
        {&in, "GET", "/api/op/ListAccounts", true, 405, "方法不允许"},
        {&in, "POST", "/api/accounts", true, 400, "参数错误"},  // empty body
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto r = c.who->request(c.method, c.path, c.method == "POST" || c.method == "PUT" ? "{]" : "",
                                c.withXrw ? xrw : decltype(xrw){});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
        ASSERT_FALSE(r.body.empty());
        EXPECT_EQ(r.body.back(), '\n');
        Json j = r.json();
        if (c.message.empty()) {
            EXPECT_EQ(j["ok"], true);
        } else {
            EXPECT_EQ(j, (Json{{"ok", false}, {"message", c.message}}));
        }
    }
}

TEST_F(WebServerTest, PageAndOtherPaths) {
    PanelClient c = http();
    auto page = c.get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(page.body, std::string(panelPage()));
    EXPECT_NE(page.body.find("<title>雾橙面板 · 远程访问</title>"), std::string::npos);
    auto icon = c.get("/favicon.ico");
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.header("content-type"), "image/svg+xml");
    EXPECT_TRUE(icon.body.starts_with("<svg")) << icon.body;
    for (const char* path : {"/index.html", "/api/login/", "/api/unknown"}) {
        auto r = c.get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, "404 page not found") << path;
    }
}

TEST_F(WebServerTest, NamesOtherThanAnAddressOrLocalhostAreRefused) {
    PanelClient c = http();
    auto rebound = c.request("GET", "/", "", {{"Host", "attacker.example.com:8080"}});
    EXPECT_EQ(rebound.status, 403);
    // A browser reads a short page saying why; the calls still answer JSON.
    EXPECT_EQ(rebound.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(rebound.body.find("请用 IP 地址打开面板"), std::string::npos) << rebound.body;
    auto call = c.request("GET", "/api/state", "", {{"Host", "attacker.example.com:8080"}});
    EXPECT_EQ(call.status, 403);
    EXPECT_EQ(Json::parse(call.body, nullptr, false)["message"], "非法请求");
    EXPECT_EQ(c.request("GET", "/", "", {{"Host", "localhost:8080"}}).status, 200);
    EXPECT_EQ(c.request("GET", "/", "", {{"Host", "[::1]:8080"}}).status, 200);
    const std::vector<std::pair<std::string, bool>> hosts = {
        {"192.168.1.5:8080", true}, {"192.168.1.5", true},     {"LocalHost", true},      {"localhost.", true},
        {"[fe80::1]", true},        {"", true},                {"evil.com", false},      {"1.2.3.4.nip.io", false},
        {"256.1.1.1", false},       {"192.168.1:80", false},   {"[::1]x", false},        {"localhost:", false},
        {"10.0.0.1:80:80", false},  {"localhost.evil.com", false},
    };
    for (const auto& [host, ok] : hosts) EXPECT_EQ(hostAllowed(host), ok) << host;
}

TEST_F(WebServerTest, LoginSetsASessionCookieWithItsFlags) {
    PanelClient c = http();
    auto r = c.post("/api/login", Json{{"password", kPass}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), (Json{{"ok", true}}));
    const std::string cookie = r.header("set-cookie");
    ASSERT_TRUE(cookie.starts_with("cv_session=")) << cookie;
    // "cv_session=" is 11 characters long, so the token runs from there to the first semicolon.
    const std::string token = cookie.substr(11, cookie.find(';') - 11);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    // 604800 seconds are seven days, the same span after which the server ends a session.
    for (const char* flag : {"; Path=/", "; HttpOnly", "; SameSite=Lax", "; Max-Age=604800"})
        EXPECT_NE(cookie.find(flag), std::string::npos) << flag << " missing in " << cookie;
    EXPECT_TRUE(logged("[远程] Web 端登录成功（IP 127.0.0.1）"));

    // A second login is another session; neither is extended by use.
    PanelClient other = http();
    ASSERT_EQ(other.login(kPass)["ok"], true);
    EXPECT_NE(other.cookie, token);
    // The first login was a plain post, which leaves the client without a cookie, but the server
    // counts its session all the same.
    EXPECT_EQ(server.sessionCount(), 2u);
}

TEST_F(WebServerTest, TheCookieLivesAsLongAsTheSession) {
    WebOptions o = options();
    o.sessionLife = std::chrono::hours(2);
    WebServer shortLived{table, std::string(kPass), o};
    ServerRequest r;
    r.method = "POST";
    r.path = r.target = "/api/login";
    r.body = dumpCompact(Json{{"password", kPass}});
    r.remote = "10.0.0.9";
    r.headers["host"] = "192.168.1.20:8080";
    r.headers["x-requested-with"] = "XMLHttpRequest";
    auto answer = shortLived.handle(r);
    std::string cookie;
    for (const auto& [name, value] : answer.headers)
        if (name == "Set-Cookie") cookie = value;
    EXPECT_NE(cookie.find("; Max-Age=7200;"), std::string::npos) << cookie;
}

TEST_F(WebServerTest, BadLoginBodiesAreRefused) {
    PanelClient c = http();
    for (const char* body : {"", "not json", "[]", R"({"password": 12})", R"({"password": null, "x": )"}) {
        auto r = c.request("POST", "/api/login", body, {{"X-Requested-With", "XMLHttpRequest"}});
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.json()["message"], "参数错误") << body;
    }
    // A missing password is an empty one: a wrong password.
    EXPECT_EQ(c.post("/api/login", Json::object()).json()["message"], "密码错误，还可尝试 4 次");
}

TEST_F(WebServerTest, FourFailuresThenTheRightPasswordLogsIn) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(loginMessage("wrong"), fmt::format("密码错误，还可尝试 {} 次", 4 - i));
    EXPECT_TRUE(logged("[远程] 登录失败（IP 10.0.0.9）"));
    EXPECT_EQ(loginMessage(kPass), "ok");
    // The tracker was discarded: five more failures are needed for a lock.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(loginMessage("wrong"), fmt::format("密码错误，还可尝试 {} 次", 4 - i));
}

TEST_F(WebServerTest, FiveFailuresLockTheAddressForTenMinutes) {
    // Each wrong password says how many tries are left before the lock-out.
    for (int left = 4; left >= 1; --left) EXPECT_EQ(loginMessage("wrong"), fmt::format("密码错误，还可尝试 {} 次", left));
    // The lock and the answers while it lasts read alike: the time left, minutes rounded up,
    // seconds in the last minute.
    EXPECT_EQ(loginMessage("wrong"), "失败次数过多，请 10分钟 后再试");
    EXPECT_EQ(loginMessage(kPass), "失败次数过多，请 10分钟 后再试");
    EXPECT_EQ(loginMessage(kPass, "10.0.0.10"), "ok") << "another address is not locked";
    clock.advance(1min);
    EXPECT_EQ(loginMessage(kPass), "失败次数过多，请 9分钟 后再试");
    clock.advance(20s);
    EXPECT_EQ(loginMessage(kPass), "失败次数过多，请 9分钟 后再试");
    clock.advance(8min);
    EXPECT_EQ(loginMessage(kPass), "失败次数过多，请 40秒 后再试");
    clock.advance(39s);
    EXPECT_EQ(loginMessage(kPass), "失败次数过多，请 1秒 后再试");
    clock.advance(1s);
    EXPECT_EQ(loginMessage(kPass), "ok");
}

TEST_F(WebServerTest, ALockOverForAnHourIsForgotten) {
    for (int i = 0; i < 5; ++i) (void)loginMessage("wrong");
    EXPECT_EQ(server.trackerCount(), 1u);
    clock.advance(10min + 30min);
    // Within the hour after the lock the tracker stays (and counts from 0 again).
    EXPECT_EQ(loginMessage("wrong"), "密码错误，还可尝试 4 次");
    EXPECT_EQ(server.trackerCount(), 1u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(loginMessage("wrong"), fmt::format("密码错误，还可尝试 {} 次", 3 - i));
    EXPECT_EQ(loginMessage("wrong"), "失败次数过多，请 10分钟 后再试");
    clock.advance(10min + 1h + 1s);
    EXPECT_EQ(loginMessage(kPass, "10.0.0.10"), "ok");
    EXPECT_EQ(server.trackerCount(), 1u);
    EXPECT_EQ(loginMessage("wrong"), "密码错误，还可尝试 4 次");  // the old tracker went; this one is new
    for (int i = 0; i < 3; ++i) EXPECT_EQ(loginMessage("wrong"), fmt::format("密码错误，还可尝试 {} 次", 3 - i));
}

TEST_F(WebServerTest, ParallelGuessesCannotPassTheLimit) {
    constexpr int kGuesses = 40;
    std::vector<std::string> answers(kGuesses);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < kGuesses; ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            answers[i] = loginMessage("guess" + std::to_string(i));
        });
    go = true;
    for (auto& t : threads) t.join();
    int wrong = 0, locked = 0, refused = 0;
    for (const auto& a : answers) {
        if (a.starts_with("密码错误，还可尝试")) ++wrong;
        else if (a == "失败次数过多，请 10分钟 后再试") ++refused;
    }
    EXPECT_EQ(wrong, 4);
    EXPECT_EQ(refused, kGuesses - 4);  // the lock itself and every guess after it
}

TEST(WebServerBounds, TheTrackerMapStaysBounded) {
    platform::VirtualClock clock;
    FakeOps ops(clock);
    core::OpTable table = ops.table();
    WebOptions o;
    o.clock = &clock;
    o.maxTrackers = 8;
    WebServer server(table, "pw", o);
    for (int i = 0; i < 50; ++i) {
        ServerRequest r;
        r.method = "POST";
        r.path = "/api/login";
        r.body = R"({"password":"no"})";
        r.remote = "10.1.0." + std::to_string(i);
        r.headers["x-requested-with"] = "XMLHttpRequest";
        Json answer = Json::parse(server.handle(r).body);
        EXPECT_EQ(answer["message"], "密码错误，还可尝试 4 次");
        EXPECT_LE(server.trackerCount(), 8u);
        clock.advance(1s);
    }
}

TEST_F(WebServerTest, SessionsExpireAfterSevenDaysAndLogoutEndsOnlyItsOwn) {
    PanelClient a = http(), b = http();
    ASSERT_EQ(a.login(kPass)["ok"], true);
    ASSERT_EQ(b.login(kPass)["ok"], true);
    auto out = a.post("/api/logout", Json::object());
    EXPECT_EQ(out.json(), (Json{{"ok", true}}));
    const std::string cleared = out.header("set-cookie");
    // An empty value with Max-Age=0 makes the browser drop its cookie.
    EXPECT_TRUE(cleared.starts_with("cv_session=;")) << cleared;
    EXPECT_NE(cleared.find("Max-Age=0"), std::string::npos) << cleared;
    // The client ignores the cleared cookie and sends the old token again, so this 401 shows that
    // the session is gone on the server as well.
    EXPECT_EQ(a.get("/api/state").status, 401);
    EXPECT_EQ(b.get("/api/state").status, 200);

    // The clock has not moved since the logins, so this is one second before the limit. The next
    // step lands exactly on seven days, where the session is already over, although it was used a
    // second earlier.
    clock.advance(std::chrono::hours(24 * 7) - 1s);
    EXPECT_EQ(b.get("/api/state").status, 200) << "use does not extend a session, but it has not run out yet";
    clock.advance(1s);
    auto expired = b.get("/api/state");
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.json()["message"], "登录已过期，请重新登录");
    // One session ended by logout and the other by age; neither is left behind.
    EXPECT_EQ(server.sessionCount(), 0u);
}

TEST_F(WebServerTest, RequestsBeyondTheLimitsAreRefusedAndServingGoesOn) {
    // A body over 64 KiB (announced) and a header block over the limit.
    const std::string big = test::rawExchange(
        server.port(), "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 70000\r\n\r\n");
    EXPECT_NE(big.find("HTTP/1.1 413"), std::string::npos) << big;
    const std::string huge = test::rawExchange(
        server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " + std::string(10'000, 'a') + "\r\n\r\n");
    EXPECT_NE(huge.find("HTTP/1.1 431"), std::string::npos) << huge.substr(0, 200);
    // A body just under the limit is read and answered.
    PanelClient c = http();
    std::string padded = R"({"password":"x","pad":")" + std::string(60'000, 'p') + "\"}";
    auto r = c.request("POST", "/api/login", padded, {{"X-Requested-With", "XMLHttpRequest"}});
    EXPECT_EQ(r.json()["message"], "密码错误，还可尝试 4 次");
    EXPECT_EQ(c.get("/").status, 200);
}

TEST(WebServerBounds, IdleAndExcessConnectionsAreClosedAndServingGoesOn) {
    platform::VirtualClock clock;
    FakeOps ops(clock);
    core::OpTable table = ops.table();
    WebOptions o;
    o.host = "127.0.0.1";
    o.clock = &clock;
    o.readTimeout = 300ms;
    o.maxConnections = 2;
    WebServer server(table, "pw", o);
    ASSERT_TRUE(server.listen(0));
    namespace net = boost::asio;
    net::io_context io;
    std::vector<std::unique_ptr<net::ip::tcp::socket>> idle;
    for (int i = 0; i < 2; ++i) {
        idle.push_back(std::make_unique<net::ip::tcp::socket>(io));
        idle.back()->connect({net::ip::make_address("127.0.0.1"), server.port()});
    }
    // A third connection beyond the cap takes the place of an idle one and is answered.
    EXPECT_NE(test::rawExchange(server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").find("HTTP/1.1 200"),
              std::string::npos);
    // The idle ones are closed: one to make room, the other once its time to send a request ran out.
    for (auto& s : idle) {
        char c;
        boost::system::error_code ec;
        s->read_some(net::buffer(&c, 1), ec);
        EXPECT_TRUE(ec) << "an idle connection was left open";
    }
    test::PanelClient c(server.port());
    EXPECT_TRUE(test::waitUntil([&] { return c.get("/").status == 200; }, 5s));
}

TEST(WebServerBounds, ANormalClientIsAnsweredWhileSixtyFourSlowOnesHangOn) {
    platform::VirtualClock clock;
    FakeOps ops(clock);
    core::OpTable table = ops.table();
    WebOptions o;
    o.host = "127.0.0.1";
    o.clock = &clock;
    WebServer server(table, "pw", o);
    ASSERT_TRUE(server.listen(0));
    struct Case {
        const char* name;
        int perAddress;
    };
    for (const Case& c : {Case{"from eight addresses, filling every place", 8}, Case{"all from one address", 64}}) {
        // Each sends a header byte now and then and never finishes its request.
        test::SlowCrowd crowd(server.port(), 64, c.perAddress, 2, 50ms);
        ASSERT_TRUE(test::waitUntil([&] { return crowd.open() >= (c.perAddress == 8 ? 64 : 8); }, 10s)) << c.name;
        int answered = 0;
        for (int i = 0; i < 20; ++i)
            if (PanelClient(server.port()).get("/").status == 200) ++answered;
        EXPECT_EQ(answered, 20) << c.name;
    }
}

TEST_F(WebServerTest, ACallerStillSendingAnOversizedBodyReadsThe413) {
    bool sendFailed = false, reset = false;
    std::string answer = test::postWholeBody(server.port(), "/api/login", 2u << 20, &sendFailed, &reset);
    EXPECT_FALSE(sendFailed) << "the connection was reset while the body was going out";
    EXPECT_FALSE(reset);
    EXPECT_NE(answer.find("HTTP/1.1 413"), std::string::npos) << answer.substr(0, 100);
}

TEST_F(WebServerTest, GuessesSpreadOverManyAddressesMeetAGlobalLimit) {
    // 4,200 addresses, one guess each, within a minute: the per-address lock never fires.
    int examined = 0;
    for (int i = 0; i < 4200; ++i) {
        std::string m = loginMessage("guess", fmt::format("10.{}.{}.{}", i / 65536, i / 256 % 256, i % 256));
        if (m.starts_with("密码错误") || m.starts_with("失败次数过多，请")) ++examined;
        if (i % 100 == 0) clock.advance(1s);
    }
    EXPECT_LE(examined, 200);
    // Even the right password waits until the minute has passed.
    EXPECT_EQ(loginMessage(kPass, "10.200.0.1"), "登录失败次数过多，请稍后再试");
    clock.advance(61s);
    EXPECT_EQ(loginMessage(kPass, "10.200.0.1"), "ok");
}

TEST_F(WebServerTest, AFloodOfFailedLoginsWritesOneLineAMinute) {
    for (int i = 0; i < 150; ++i) (void)loginMessage("guess", fmt::format("10.9.0.{}", i));
    auto lines = [&] {
        int n = 0;
        for (const auto& e : log.Snapshot())
            if (e.text.starts_with("[远程] 登录失败")) ++n;
        return n;
    };
    EXPECT_EQ(lines(), 1);
    // A minute after the first line the others are summed up, once.
    clock.advance(61s);
    EXPECT_TRUE(logged("[远程] 过去 1 分钟内另有 149 次登录失败未逐条记录"));
    (void)loginMessage("guess", "10.9.1.1");
    EXPECT_EQ(lines(), 1);
    clock.advance(61s);
    EXPECT_TRUE(logged("[远程] 过去 1 分钟内另有 1 次登录失败未逐条记录"));
    clock.advance(61s);
    (void)loginMessage("guess", "10.9.1.2");
    EXPECT_TRUE(logged("[远程] 登录失败（IP 10.9.1.2）"));
    EXPECT_EQ(log.Snapshot().size(), 4u);
}

// Shows the two largest units, days with hours or hours with minutes, and only minutes below an
// hour. The rest is cut off and not rounded: 580 seconds are 9 minutes, and 93659 seconds are one
// day and two hours. Negative spans count as zero.
TEST(WebHelpers, DurationText) {
    const std::vector<std::pair<std::chrono::seconds, std::string>> cases = {
        {0s, "0分钟"},          {59s, "0分钟"},          {580s, "9分钟"},        {3599s, "59分钟"},
        {3600s, "1小时0分钟"}, {5400s, "1小时30分钟"}, {86399s, "23小时59分钟"}, {86400s, "1天0小时"},
        {93600s + 59s, "1天2小时"}, {-5s, "0分钟"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(durationText(d), text) << d.count();
}

TEST(WebHelpers, CookieAndQueryValues) {
    EXPECT_EQ(cookieValue("a=1; cv_session=abc; b=2", "cv_session"), "abc");
    // The name must match in full, so cv_session_x is passed over. The space after a semicolon is
    // optional, and quotes around the value are removed.
    EXPECT_EQ(cookieValue("cv_session_x=1;cv_session=\"q\"", "cv_session"), "q");
    EXPECT_EQ(cookieValue("a=1", "cv_session"), "");
    EXPECT_EQ(cookieValue("", "cv_session"), "");
    EXPECT_EQ(queryValue("ch=offi&after=12", "after"), "12");
    // Names are decoded as well as values: %68 is "h" and %66 is "f", so this reads as ch=offi.
    EXPECT_EQ(queryValue("c%68=of%66i", "ch"), "offi");
    EXPECT_EQ(queryValue("after", "after"), "");
    // Escapes that are not two hex digits stay in the text as they are.
    EXPECT_EQ(queryValue("x=%zz%4", "x"), "%zz%4");
}

}  // namespace
}  // namespace orvinex::web
