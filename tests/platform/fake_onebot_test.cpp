// The fake OneBot server answers as later tests rely on: scripts, delays, silence.
#include "support/fake_onebot.hpp"

#include <future>

#include <gtest/gtest.h>

#include "platform/ws_client.hpp"

namespace orvinex::test {
namespace {

using namespace std::chrono_literals;

struct Client {
    explicit Client(const FakeOneBot& bot) {
        auto c = platform::wsDial(bot.url(), {});
        if (!c) throw std::runtime_error(c.error().message());
        conn = std::move(*c);
    }
    Json call(const Json& request) {
        EXPECT_TRUE(conn->writeText(request.dump()));
        return next();
    }
    Json next() {
        auto frame = conn->read();
        if (!frame) throw std::runtime_error(frame.error().message());
        return Json::parse(*frame);
    }
    std::unique_ptr<platform::WsConnection> conn;
};

TEST(FakeOneBot, AnswersFromTheScript) {
    FakeOneBot bot;
    bot.script("get_login_info", Reply::fixture("response-get_login_info.json"));
    bot.script("set_friend_add_request", Reply::fixture("response-set_friend_add_request.json"));
    bot.scriptOnce("set_group_card", Reply::failed(1200, "设置群名片未生效"));
    bot.script("set_group_card", Reply::ok());
    bot.script("get_group_info",
               Responder([](const ApiCall& c) { return Reply::ok({{"group_id", c.params["group_id"]}}); }));
    bot.script("delete_msg", Reply::ok().withEcho(FakeOneBot::echoAsNumber));
    bot.script("never", Reply::none());
    Client client(bot);

    struct Case {
        Json request;
        int retcode;
        std::optional<Json> data;  // nothing: no "data" key
        Json echo;
        std::string wording;
    };
    const Json login = FakeOneBot::fixture("response-get_login_info.json")["data"];
    const Case cases[] = {
        {{{"action", "get_login_info"}, {"echo", "e1"}}, 0, login, "e1", ""},
        {{{"action", "set_friend_add_request"}, {"echo", "e2"}}, 0, std::nullopt, "e2", ""},
        {{{"action", "set_group_card"}, {"echo", "e3"}}, 1200, Json(), "e3", "设置群名片未生效"},
        {{{"action", "set_group_card"}, {"echo", "e4"}}, 0, Json(), "e4", ""},
        {{{"action", "get_group_info"}, {"params", {{"group_id", 42}}}, {"echo", "e5"}}, 0, Json{{"group_id", 42}},
         "e5", ""},
        {{{"action", "delete_msg"}, {"echo", "e6"}}, 0, Json(), 6, ""},
        {{{"action", "unscripted"}}, 0, Json(), "", ""},  // no echo: NapCat answers ""
    };
    for (const auto& c : cases) {
        Json r = client.call(c.request);
        EXPECT_EQ(r["retcode"], c.retcode) << c.request;
        EXPECT_EQ(r["status"], c.retcode == 0 ? "ok" : "failed") << c.request;
        if (c.data) EXPECT_EQ(r["data"], *c.data) << c.request;
        else EXPECT_FALSE(r.contains("data")) << c.request;
        EXPECT_EQ(r["echo"], c.echo) << c.request;
        EXPECT_EQ(r["wording"], c.wording) << c.request;
    }

    // An unanswered request: the next answer is the next request's.
    ASSERT_TRUE(client.conn->writeText(R"({"action":"never","echo":"e8"})"));
    EXPECT_EQ(client.call({{"action", "x"}, {"echo", "e9"}})["echo"], "e9");
    // A frame that is not JSON: 1400 without echo.
    ASSERT_TRUE(client.conn->writeText("{oops"));
    Json bad = client.next();
    EXPECT_EQ(bad["retcode"], 1400);
    EXPECT_TRUE(bad["echo"].is_null());

    auto calls = bot.calls();
    ASSERT_EQ(calls.size(), 9u);
    EXPECT_EQ(calls[4].params, (Json{{"group_id", 42}}));
    EXPECT_EQ(bot.calls("set_group_card").size(), 2u);
    EXPECT_EQ(bot.waitForCall("set_group_card", 1s, 1)->echo, "e4");
    EXPECT_FALSE(bot.waitForCall("set_group_card", 10ms, 2));
}

TEST(FakeOneBot, DelayedAnswersComeAfterLaterOnes) {
    FakeOneBot bot;
    bot.script("slow", Reply::ok(1).after(300ms));
    Client client(bot);
    ASSERT_TRUE(client.conn->writeText(R"({"action":"slow","echo":"e1"})"));
    ASSERT_TRUE(client.conn->writeText(R"({"action":"fast","echo":"e2"})"));
    EXPECT_EQ(client.next()["echo"], "e2");
    Json late = client.next();
    EXPECT_EQ(late["echo"], "e1");
    EXPECT_EQ(late["data"], 1);
}

TEST(FakeOneBot, SilenceHoldsRequestsUntilResumed) {
    FakeOneBot bot;
    Client client(bot);
    ASSERT_TRUE(bot.waitForOpenConnections(1));
    bot.goSilent();
    ASSERT_TRUE(client.conn->writeText(R"({"action":"held","echo":"e1"})"));
    auto pending = std::async(std::launch::async, [&] { return client.next(); });
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(bot.callCount(), 0u);
    EXPECT_EQ(bot.openConnections(), 1u);  // silent, not closed
    bot.resume();
    EXPECT_EQ(pending.get()["echo"], "e1");
}

TEST(FakeOneBot, EventsReachEveryOpenConnectionAndRefusedOnesNeverOpen) {
    FakeOneBot bot;
    bot.setLifecycleEvent(true);
    Client a(bot), b(bot);
    EXPECT_EQ(a.next()["meta_event_type"], "lifecycle");
    EXPECT_EQ(b.next()["meta_event_type"], "lifecycle");
    ASSERT_TRUE(bot.waitForOpenConnections(2));
    Json event = FakeOneBot::fixture("event-group-message-array.json");
    EXPECT_EQ(bot.pushEvent(event), 2u);
    EXPECT_EQ(a.next(), event);
    EXPECT_EQ(b.next(), event);

    bot.refuseNew(true);
    EXPECT_FALSE(platform::wsDial(bot.url(), {}));
    // A graceful drop is a close frame: the clients see the close when they read.
    bot.dropAll(true);
    for (auto* c : {&a, &b}) {
        auto r = c->conn->read();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "对端关闭了连接（1000）");
    }
    EXPECT_TRUE(bot.waitForOpenConnections(0));
    EXPECT_EQ(bot.acceptedTotal(), 2u);
}

TEST(FakeOneBot, ABurstArrivesInOrderAndAnswersStillGetThrough) {
    FakeOneBot bot;
    Client client(bot);
    ASSERT_TRUE(bot.waitForOpenConnections(1));
    std::vector<std::string> burst;
    for (int i = 0; i < 500; ++i) burst.push_back(Json{{"n", i}}.dump());
    EXPECT_EQ(bot.pushTexts(burst), 1u);
    ASSERT_TRUE(client.conn->writeText(R"({"action":"after_burst","echo":"e1"})"));
    for (int i = 0; i < 500; ++i) ASSERT_EQ(client.next()["n"], i);
    EXPECT_EQ(client.next()["echo"], "e1");
    EXPECT_TRUE(bot.waitForPushesWritten());
    auto call = bot.waitForCall("after_burst");
    ASSERT_TRUE(call);
    EXPECT_LE(call->at, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace orvinex::test
