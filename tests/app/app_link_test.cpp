#include "app/app.hpp"

#include <gtest/gtest.h>

#include "support/fake_onebot.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orvinex::app {
namespace {

using namespace std::chrono_literals;
using test::FakeOneBot;
using test::TokenRefusal;

bool logged(App& app, std::string_view text) {
    for (const auto& e : app.ReadLogs())
        if (e.text.find(text) != std::string::npos) return true;
    return false;
}

TEST(AppLink, ConnectsToTheActiveAccountAndReportsState) {
    FakeOneBot server("tok");
    server.script("get_login_info", test::Reply::ok(Json{{"user_id", 10099}, {"nickname", "雾橙"}}));
    test::TempDir dir;
    dir.write("accounts.json", R"({"accounts":[{"name":"A","ws_url":")" + server.url() +
                                   R"(","token":"tok"}],"active":"A"})");
    AppOptions o;
    o.baseDir = dir.path();
    o.bot.reconnectDelay = 100ms;
    App app(o);
    std::mutex mu;
    std::vector<onebot::WsState> states;
    app.wsStateSink = [&](const onebot::WsState& s) {
        std::lock_guard lock(mu);
        states.push_back(s);
    };
    EXPECT_EQ(app.ConnectBot().message, "引擎未就绪，请重启面板");
    app.startup();
    EXPECT_FALSE(app.GetWsState().connected);  // start-up does not connect
    EXPECT_TRUE(app.ConnectBot().success);
    ASSERT_TRUE(server.waitForOpenConnections(1));
    EXPECT_TRUE(test::waitUntil([&] { return app.GetWsState().connected; }, 10s)) << "the link reports connected";
    {
        std::lock_guard lock(mu);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.front().text, "已连接");
    }
    // Once the peer has said who the bot is, the accounts list names it.
    EXPECT_TRUE(test::waitUntil([&] { return app.ListAccounts().at(0).bot == "雾橙（10099）"; }, 10s))
        << app.ListAccounts().at(0).bot;
    // Switching accounts disconnects.
    ASSERT_TRUE(app.SaveAccount(AccountDTO{"", "B", "ws://127.0.0.1:1", "", "", "", "", false}));
    ASSERT_TRUE(app.UseAccount("B"));
    ASSERT_TRUE(server.waitForOpenConnections(0));
    app.shutdown();
}

TEST(AppLink, ConnectionTestReportsEachOutcome) {
    test::TempDir dir;
    AppOptions o;
    o.baseDir = dir.path();
    App app(o);
    app.startup();

    EXPECT_EQ(app.TestConnection("  ", "").message, "请先填写 WS 地址");

    FakeOneBot ok("tok");
    auto r = app.TestConnection(ok.url(), "tok");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.message, "WebSocket 握手成功，服务端已接受连接");
    EXPECT_TRUE(logged(app, "开始连接测试：" + ok.url()));
    EXPECT_TRUE(logged(app, "[连接] 连接测试成功：握手 101，耗时 "));

    FakeOneBot refusing("tok");
    refusing.setTokenRefusal(TokenRefusal::Frame1403);
    r = app.TestConnection(refusing.url(), "wrong");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "服务端拒绝访问（HTTP 401）：Token 校验未通过，请检查 Token");

    FakeOneBot web("");
    web.serveHttpStatus(200);
    r = app.TestConnection(web.url(), "");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "端口可达，但目标不是 WebSocket 服务（HTTP 200），请确认端口");
    EXPECT_TRUE(logged(app, "[连接] 连接测试未通过：HTTP 200"));

    r = app.TestConnection("ws://127.0.0.1:1/", "");
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.message.starts_with("连接失败：")) << r.message;
}

}  // namespace
}  // namespace orvinex::app
