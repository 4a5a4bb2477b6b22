// The fake OneBot server answers as later tests rely on: scripts, delays, silence.
#include "support/fake_onebot.hpp"

#include <future>

#include "support/fake_peer.hpp"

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


TEST(FakeOneBot, ActingLikeAPeerItSendsTheNoticeOfEachActionAndDropsTheShareChosen) {
    FakeOneBot bot;
    bot.actLikePeer(true);
    constexpr int64_t kNow = 1755158540;
    bot.peer().setSelf(3889000001);
    bot.peer().setTime([] { return kNow; });
    Client c(bot);
    ASSERT_TRUE(bot.waitForOpenConnections(1));
    Json message = FakeOneBot::fixture("event-group-message-array.json");
    message["group_id"] = 824315907;
    message["user_id"] = 2154433001;
    message["message_id"] = 1283927162;
    bot.pushEvent(message);
    ASSERT_EQ(c.next()["message_id"], 1283927162);

    const Json g = 824315907, u = 2154433001;
    struct Case {
        Json request;
        const char* notice;  // the recorded sample it matches (its time aside)
    } cases[] = {
        {{{"action", "delete_msg"}, {"params", {{"message_id", 1283927162}}}}, "event-notice-group_recall.json"},
        {{{"action", "set_group_ban"}, {"params", {{"group_id", g}, {"user_id", u}, {"duration", 600}}}},
         "event-notice-group_ban-ban.json"},
        {{{"action", "set_group_ban"}, {"params", {{"group_id", g}, {"user_id", u}, {"duration", 0}}}},
         "event-notice-group_ban-lift.json"},
        {{{"action", "set_group_whole_ban"}, {"params", {{"group_id", g}, {"enable", true}}}},
         "event-notice-group_ban-whole.json"},
        {{{"action", "set_group_card"}, {"params", {{"group_id", g}, {"user_id", u}, {"card", "小明-已改"}}}},
         "event-notice-group_card.json"},
        {{{"action", "set_group_kick"}, {"params", {{"group_id", g}, {"user_id", u}, {"reject_add_request", false}}}},
         "event-notice-group_decrease-kick.json"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(c.call(k.request)["retcode"], 0) << k.notice;
        Json got = c.next(), want = FakeOneBot::fixture(k.notice);
        EXPECT_EQ(got["time"], kNow);
        got.erase("time"), want.erase("time");
        if (std::string(k.notice).find("card") != std::string::npos) want["card_old"] = "";  // the peer's first card
        EXPECT_EQ(got, want) << k.notice;
    }
    // What a read-back finds: the member gone after the kick.
    Json info = c.call({{"action", "get_group_member_info"}, {"params", {{"group_id", g}, {"user_id", u}}}});
    EXPECT_EQ(info["retcode"], 1200);

    // Half of the targets dropped: answered "ok", nothing follows, and every try alike.
    bot.peer().dropShare(0.5);
    auto ban = [&](int64_t user) {
        return c.call({{"action", "set_group_ban"}, {"params", {{"group_id", 7}, {"user_id", user}, {"duration", 60}}}});
    };
    EXPECT_EQ(ban(1)["retcode"], 0);
    EXPECT_EQ(c.next()["notice_type"], "group_ban");
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(ban(2)["retcode"], 0);
        // No notice came: the next frame is the answer to the next call.
        EXPECT_EQ(c.call({{"action", "get_login_info"}, {"echo", "x"}})["echo"], "x");
    }
    EXPECT_EQ(bot.peer().dropped().size(), 2u);
    Json readBack = c.call({{"action", "get_group_member_info"}, {"params", {{"group_id", 7}, {"user_id", 2}}}});
    EXPECT_EQ(readBack["data"]["shut_up_timestamp"], 0) << "a dropped mute left the member as they were";
    EXPECT_EQ(bot.peerNotices(), 7u);
}

}  // namespace
}  // namespace orvinex::test
