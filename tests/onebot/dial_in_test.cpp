#include "onebot/dial_in.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "core/group_store.hpp"
#include "core/log.hpp"
#include "onebot/bot.hpp"
#include "support/fake_onebot.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orvinex::onebot {
namespace {

using namespace std::chrono_literals;
using test::FakeOneBot;
using Headers = std::vector<std::pair<std::string, std::string>>;

platform::WsUpgradeRequest requestOf(std::string target, std::map<std::string, std::string> headers) {
    platform::WsUpgradeRequest r;
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.remote = "127.0.0.1";
    return r;
}

TEST(DialIn, TheRulesOfAnUpgradeRequest) {
    struct Case {
        const char* what;
        std::string target;
        std::map<std::string, std::string> headers;
        std::string token;
        int64_t known;
        bool busy;
        int status;  // 0: admitted
    } cases[] = {
        {"bearer token and self id", "/", {{"authorization", "Bearer tok"}, {"x-self-id", "42"}}, "tok", 0, false, 0},
        {"scheme in any case", "/", {{"authorization", "bearer tok"}, {"x-self-id", "42"}}, "tok", 0, false, 0},
        {"token in the query", "/ws?x=1&access_token=t%2Bk", {{"x-self-id", "42"}}, "t+k", 0, false, 0},
        {"no token asked", "/", {{"x-self-id", "42"}}, "", 0, false, 0},
        {"no token sent", "/", {{"x-self-id", "42"}}, "tok", 0, false, 401},
        {"wrong token", "/", {{"authorization", "Bearer tok2"}, {"x-self-id", "42"}}, "tok", 0, false, 401},
        {"a prefix of the token", "/", {{"authorization", "Bearer to"}, {"x-self-id", "42"}}, "tok", 0, false, 401},
        {"another scheme", "/", {{"authorization", "Token tok"}, {"x-self-id", "42"}}, "tok", 0, false, 401},
        {"no self id", "/", {{"authorization", "Bearer tok"}}, "tok", 0, false, 400},
        {"self id not a number", "/", {{"x-self-id", "42a"}}, "", 0, false, 400},
        {"self id zero", "/", {{"x-self-id", "0"}}, "", 0, false, 400},
        {"the known account", "/", {{"x-self-id", "42"}}, "", 42, false, 0},
        {"another account", "/", {{"x-self-id", "43"}}, "", 42, false, 403},
        {"universal role", "/", {{"x-self-id", "42"}, {"x-client-role", "Universal"}}, "", 0, false, 0},
        {"event-only role", "/", {{"x-self-id", "42"}, {"x-client-role", "Event"}}, "", 0, false, 400},
        {"a connection is open", "/", {{"x-self-id", "42"}}, "", 0, true, 409},
        // The token is checked first: a stranger learns nothing else.
        {"wrong token while busy", "/", {{"authorization", "Bearer x"}}, "tok", 42, true, 401},
    };
    for (const auto& c : cases) {
        auto verdict = judgeDialIn(requestOf(c.target, c.headers), c.token, c.known, c.busy);
        EXPECT_EQ(verdict ? verdict->status : 0, c.status) << c.what;
    }
}

// A Bot whose link waits for the fake implementation to dial in.
class DialInLink : public ::testing::Test {
protected:
    void SetUp() override {
        core::connectLogs(&log, &offi);
        port = FakeOneBot::freePort();
        core::Config c;
        c.ws_url.clear();
        c.ws_listen = "127.0.0.1:" + std::to_string(port);
        c.access_token = "tok";
        cfg.set(c);
        store = std::make_unique<core::GroupStore>(dir / "群数据", 1h);
        (void)store->load();
        BotOptions o;
        o.reconnectDelay = 100ms;
        bot = std::make_unique<Bot>(cfg, *store, o);
        EventRoutes routes;
        routes.groupMessage = [this](const Event&) { ++messages; };
        bot->setRoutes(std::move(routes));
        auto r = bot->link().ConnectBot();
        ASSERT_TRUE(r.success) << r.message;
    }
    void TearDown() override {
        bot->Stop();
        bot.reset();
        peer.reset();
        other.reset();
        core::disconnectLogs(&log, &offi);
    }
    static Headers headers(std::string token, std::string self) {
        Headers h;
        if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
        if (!self.empty()) h.emplace_back("X-Self-ID", self);
        return h;
    }
    bool waitOnline(bool want = true) {
        return test::waitUntil([&] { return bot->link().online() == want; }, 5s);
    }

    core::LogBuffer log{800}, offi{800};
    test::TempDir dir;
    core::SharedConfig cfg{dir / "config.json"};
    uint16_t port = 0;
    std::unique_ptr<FakeOneBot> peer = std::make_unique<FakeOneBot>();
    std::unique_ptr<FakeOneBot> other = std::make_unique<FakeOneBot>();
    std::unique_ptr<core::GroupStore> store;
    std::unique_ptr<Bot> bot;
    std::atomic<int> messages{0};
};

TEST_F(DialInLink, ServesThePeerThatDialsInAndRefusesTheOthers) {
    EXPECT_EQ(bot->link().GetWsState().text, "等待连入");
    EXPECT_EQ(other->dialIn(port, "/", headers("", "3889000001")), 401);
    EXPECT_EQ(other->dialIn(port, "/", headers("wrong", "3889000001")), 401);
    EXPECT_EQ(other->dialIn(port, "/", headers("tok", "")), 400);
    EXPECT_FALSE(bot->link().online());

    ASSERT_EQ(peer->dialIn(port, "/onebot/v11/ws", headers("tok", "3889000001")), 101);
    ASSERT_TRUE(waitOnline());
    EXPECT_EQ(bot->link().GetWsState().detail, "127.0.0.1:" + std::to_string(port));
    // Calls go out and come back by their echo; events take the same path as on a dialled link.
    EXPECT_TRUE(bot->calls().callAPIData("get_status", 5s));
    EXPECT_TRUE(peer->waitForCall("get_status"));
    peer->pushEvent(FakeOneBot::fixture("event-group-message-array.json"));
    EXPECT_TRUE(test::waitUntil([&] { return messages.load() == 1; }, 5s));

    // One connection at a time: a second one, even of the same account, waits its turn.
    EXPECT_EQ(other->dialIn(port, "/", headers("tok", "3889000001")), 409);
    EXPECT_TRUE(bot->calls().callAPIData("get_status", 5s));
    EXPECT_EQ(other->callCount("get_status"), 0u);
}

TEST_F(DialInLink, APeerThatDropsIsServedAgainWhenItDialsBack) {
    ASSERT_EQ(peer->dialIn(port, "/", headers("tok", "3889000001")), 101);
    ASSERT_TRUE(waitOnline());
    peer->dropAll();
    ASSERT_TRUE(waitOnline(false));
    EXPECT_TRUE(test::waitUntil([&] { return bot->link().GetWsState().text == "等待连入"; }, 5s));
    // The account is known now: another account's implementation is refused.
    EXPECT_EQ(other->dialIn(port, "/", headers("tok", "3889000002")), 403);

    ASSERT_EQ(peer->dialIn(port, "/", headers("tok", "3889000001")), 101);
    ASSERT_TRUE(waitOnline());
    EXPECT_TRUE(bot->calls().callAPIData("get_status", 5s));
    EXPECT_TRUE(peer->waitForCall("get_status"));
}

TEST_F(DialInLink, DisconnectClosesTheListener) {
    ASSERT_EQ(peer->dialIn(port, "/", headers("tok", "3889000001")), 101);
    ASSERT_TRUE(waitOnline());
    EXPECT_TRUE(bot->link().DisconnectBot().success);
    ASSERT_TRUE(waitOnline(false));
    EXPECT_TRUE(peer->waitForOpenConnections(0));
    EXPECT_EQ(other->dialIn(port, "/", headers("tok", "3889000001")), 0);
    // Connecting again opens it again.
    ASSERT_TRUE(bot->link().ConnectBot().success);
    ASSERT_EQ(peer->dialIn(port, "/", headers("tok", "3889000001")), 101);
    ASSERT_TRUE(waitOnline());
}

}  // namespace
}  // namespace orvinex::onebot
