// Logins under a flood of guesses from many addresses: the limit of all addresses together,
// the allowance of an address the owner logged in from lately (remembered across restarts
// in the account's folder), the cost of a refused guess to its address, and the log.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/log.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "web/panel_client.hpp"
#include "web/known_addresses.hpp"
#include "web/web_server.hpp"

namespace orvinex::web {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kRefused = "登录失败次数过多，请稍后再试";
constexpr std::string_view kOwner = "10.0.0.9";

// The panel as a restart leaves it: a new server on the same file of known addresses.
struct Panel {
    Panel(const platform::Clock& clock, fs::path file) : server(ops, "pw", options(clock, std::move(file))) {}
    static WebOptions options(const platform::Clock& clock, fs::path file) {
        WebOptions o;
        o.clock = &clock;
        o.knownFile = [file] { return file; };
        return o;
    }
    std::string login(std::string_view password, std::string remote) {
        platform::ServerRequest r;
        r.method = "POST";
        r.path = r.target = "/api/login";
        r.body = dumpCompact(Json{{"password", password}});
        r.remote = std::move(remote);
        r.headers["x-requested-with"] = "XMLHttpRequest";
        Json j = Json::parse(server.handle(r).body);
        return j["ok"].get<bool>() ? "ok" : j["message"].get<std::string>();
    }
    core::OpTable ops;
    WebServer server;
};

std::string fresh(int i) { return fmt::format("10.{}.{}.{}", 1 + i / 65536, i / 256 % 256, i % 256); }

class LoginFlood : public ::testing::Test {
protected:
    void SetUp() override { core::connectLogs(&log, &offiLog); }
    void TearDown() override { core::disconnectLogs(&log, &offiLog); }
    int lines(std::string_view start) {
        int n = 0;
        for (const auto& e : log.Snapshot()) n += e.text.starts_with(start);
        return n;
    }
    // Fills the limit of all addresses: 200 failures from 200 new addresses.
    void fill(Panel& p) {
        for (int i = 0; i < 200; ++i) ASSERT_EQ(p.login("guess", fresh(next++)), "密码错误，还可尝试 4 次");
        ASSERT_EQ(p.login("pw", fresh(next++)), kRefused);
    }
    test::TempDir dir;
    fs::path file = dir / "web_logins.json";
    platform::VirtualClock clock;
    core::LogBuffer log{4000, clock};
    core::LogBuffer offiLog{100, clock};
    int next = 0;
};

TEST_F(LoginFlood, AnOwnerWhoLoggedInFromAnAddressBeforeIsNotLockedOutByASlowFlood) {
    {
        Panel before(clock, file);
        ASSERT_EQ(before.login("pw", std::string(kOwner)), "ok");
    }
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
    clock.advance(std::chrono::hours(24 * 2));
    Panel panel(clock, file);  // the program restarted since
    // About 200 new addresses a minute, five guesses each, for four minutes; the owner
    // tries every five seconds.
    int owner = 0;
    for (int step = 0; step < 48; ++step) {
        for (int a = 0; a < 17; ++a, ++next)
            for (int g = 0; g < 5; ++g) (void)panel.login("guess", fresh(next));
        if (panel.login("pw", std::string(kOwner)) == "ok") ++owner;
        // Someone from an address that never logged in waits until the flood is over.
        if (step >= 12) EXPECT_EQ(panel.login("pw", fmt::format("10.250.0.{}", step)), kRefused) << step;
        clock.advance(5s);
    }
    EXPECT_EQ(owner, 48);
    // Said in the log when the limit is reached, and not more than once a minute (four
    // minutes: the first line and a summary a minute).
    EXPECT_EQ(lines("[远程] 1 分钟内登录失败已达 200 次：暂停检验登录，近期登录过的地址除外（IP "), 1);
    int summaries = 0;
    for (const auto& e : log.Snapshot()) summaries += e.text.ends_with("次登录因失败次数过多未检验");
    EXPECT_GE(summaries, 3);
    EXPECT_LE(summaries, 4);
}

TEST_F(LoginFlood, AGuessRefusedByTheLimitCountsAgainstItsAddress) {
    Panel panel(clock, file);
    fill(panel);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(panel.login("guess", "10.200.0.1"), kRefused) << i;
    // Once the flood has passed, that address is locked like one whose guesses were examined;
    // another is examined again.
    clock.advance(61s);
    EXPECT_EQ(panel.login("pw", "10.200.0.1"), "失败次数过多，请 9分钟 后再试");
    EXPECT_EQ(panel.login("pw", "10.200.0.2"), "ok");
}

TEST_F(LoginFlood, AKnownAddressHasASmallAllowanceOfItsOwn) {
    Panel panel(clock, file);
    ASSERT_EQ(panel.login("pw", std::string(kOwner)), "ok");
    fill(panel);
    // Three failures of its own are examined; then it waits like everyone else.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(panel.login("typo", std::string(kOwner)), fmt::format("密码错误，还可尝试 {} 次", 4 - i)) << i;
    EXPECT_EQ(panel.login("pw", std::string(kOwner)), kRefused);
    // An address known a session lifetime ago is not known any more.
    Panel later(clock, file);
    clock.advance(std::chrono::hours(24 * 7));
    fill(later);
    EXPECT_EQ(later.login("pw", std::string(kOwner)), kRefused);
}

// The remote end of it all: over real connections, 200 addresses guess passwords without
// pause and 16 send bodies a byte at a time (eight connections each, twice the places
// there are), while the owner logs in and a browser with a session uses the panel.
TEST_F(LoginFlood, ThePanelAnswersItsOwnerAndANormalClientThroughAFloodAndSlowBodies) {
    core::OpTable ops({{"PanelState", {}, [](const core::OpArgs&, core::Caller) -> Result<OrderedJson> {
                            return OrderedJson{{"connected", true}};
                        }}});
    WebOptions o = Panel::options(clock, file);
    o.host = "127.0.0.1";
    WebServer server(ops, "pw", o);
    ASSERT_TRUE(server.listen(0));
    test::PanelClient owner(server.port()), browser(server.port());
    ASSERT_EQ(owner.login("pw")["ok"], true);  // from 127.0.0.1, before it all starts
    ASSERT_EQ(browser.login("pw")["ok"], true);

    test::SlowCrowd slow(server.port(), 128, 8, 2, 50ms, test::SlowPart::Body, "/api/login");
    std::atomic<bool> stop{false};
    std::atomic<int> guesses{0};
    std::thread flood([&] {
        const std::string guess = R"({"password":"guess"})";
        const std::string request = fmt::format(
            "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Requested-With: XMLHttpRequest\r\n"
            "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
            guess.size(), guess);
        for (int i = 0; !stop; i = (i + 1) % 200) {
            test::RawClient c(server.port(), fmt::format("127.1.0.{}", 1 + i));
            if (c.send(request)) (void)c.readAll();
            ++guesses;
        }
    });
    ASSERT_TRUE(test::waitUntil([&] { return server.connections() >= 64 && guesses >= 400; }, 20s));
    int ownerIn = 0, browserServed = 0;
    for (int i = 0; i < 20; ++i) {
        test::PanelClient again(server.port());
        if (again.login("pw")["ok"] == true) ++ownerIn;
        if (browser.get("/api/state").status == 200 && browser.get("/").status == 200) ++browserServed;
    }
    stop = true;
    flood.join();
    EXPECT_EQ(ownerIn, 20);
    EXPECT_EQ(browserServed, 20);
    // The flood met the limit of all addresses: someone new is not let in meanwhile.
    const std::string right = R"({"password":"pw"})";
    test::RawClient stranger(server.port(), "127.2.0.1");
    ASSERT_TRUE(stranger.send(fmt::format("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Requested-With: XMLHttpRequest\r\n"
                                          "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                          right.size(), right)));
    EXPECT_NE(stranger.readAll().find(std::string(kRefused)), std::string::npos);
    EXPECT_GE(lines("[远程] 1 分钟内登录失败已达 200 次"), 1);
}

TEST(KnownAddresses, StayBoundedNewestKeptAndSurviveARestart) {
    test::TempDir dir;
    const fs::path file = dir / "web_logins.json";
    platform::VirtualClock clock;
    {
        KnownAddresses known([&] { return file; }, std::chrono::hours(24 * 7), 64);
        for (int i = 0; i < 70; ++i) {
            known.remember(fresh(i), clock.now());
            clock.advance(1s);
        }
        EXPECT_EQ(known.size(), 64u);
    }
    KnownAddresses again([&] { return file; }, std::chrono::hours(24 * 7), 64);
    EXPECT_EQ(again.size(), 64u);
    EXPECT_FALSE(again.known(fresh(5), clock.now())) << "the oldest went first";
    EXPECT_TRUE(again.known(fresh(6), clock.now()));
    EXPECT_TRUE(again.known(fresh(69), clock.now()));
    EXPECT_FALSE(again.known(fresh(69), clock.now() + std::chrono::hours(24 * 7))) << "a lifetime later";
    // A damaged file counts as empty and is written anew at the next login.
    dir.write("web_logins.json", "{\"addresses\": [");
    KnownAddresses damaged([&] { return file; }, std::chrono::hours(24 * 7), 64);
    EXPECT_EQ(damaged.size(), 0u);
    damaged.remember("10.0.0.9", clock.now());
    EXPECT_TRUE(KnownAddresses([&] { return file; }, std::chrono::hours(24 * 7), 64).known("10.0.0.9", clock.now()));
}

}  // namespace
}  // namespace orvinex::web
