#include "app/app.hpp"

#include "app/link_ops.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "support/engine_harness.hpp"
#include "support/fake_onebot.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orvinex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeOneBot;
using test::TokenRefusal;

bool logged(App& app, std::string_view text) {
    for (const auto& e : app.log().Snapshot())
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
    auto early = app.operations().call("ConnectBot", Json::array(), core::Caller::Window);
    ASSERT_TRUE(early);
    EXPECT_EQ((*early)["message"], "引擎未就绪，请重启面板");
    app.startup();
    EXPECT_FALSE(app.bot()->link().GetWsState().connected);  // start-up does not connect
    EXPECT_TRUE(app.bot()->link().ConnectBot().success);
    ASSERT_TRUE(server.waitForOpenConnections(1));
    EXPECT_TRUE(test::waitUntil([&] { return app.bot()->link().GetWsState().connected; }, 10s)) << "the link reports connected";
    {
        std::lock_guard lock(mu);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.front().text, "已连接");
    }
    // Once the peer has said who the bot is, the accounts list names it.
    EXPECT_TRUE(test::waitUntil([&] { return app.accounts().list().at(0).bot == "雾橙（10099）"; }, 10s))
        << app.accounts().list().at(0).bot;
    // Switching accounts disconnects.
    ASSERT_TRUE(app.accounts().save(AccountDTO{"", "B", "ws://127.0.0.1:1", "", "", "", "", false}));
    ASSERT_TRUE(app.accounts().use("B"));
    ASSERT_TRUE(server.waitForOpenConnections(0));
    app.shutdown();
}

// Tells when the App moves the stores to another folder.
class MoveWatch final : public core::ManagedStore {
public:
    void Start() override {}
    void Stop() override {}
    void flush() override {}
    void repoint(const fs::path&) override {
        std::lock_guard lock(mu_);
        moved_ = true;
        cv_.notify_all();
    }
    bool waitMoved(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return moved_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool moved_ = false;
};

// The handler of one message is still at work when the operator switches accounts: it
// outlives the link and, to show a switch that does not wait for it, goes on until the
// stores have moved (or half a second has passed). The switch moves the stores only after
// the handler has ended, so its record lands in the old account's folder.
TEST(AppLink, SwitchingAccountsWaitsForTheEventBeingHandled) {
    constexpr int64_t kGroup = 555;
    std::atomic<test::FakeOneBot*> server{nullptr};
    auto watch = std::make_shared<MoveWatch>();
    std::atomic<bool> entered{false};
    test::HarnessOptions o;
    o.without = {"offi"};
    o.wire = [&](group::Engine& eng, group::Registry& reg) {
        reg.stage(group::Stage::RelayEcho, "test", [&](const group::GroupMessage& m) {
            if (m.groupId() != kGroup) return false;
            entered = true;
            EXPECT_TRUE(server.load()->waitForOpenConnections(0, 10s)) << "the switch closes the link";
            EXPECT_FALSE(watch->waitMoved(500ms)) << "the stores moved while an event was being handled";
            (void)eng.groups().update(kGroup, [](core::GroupCfg& g) { g.script_on = true; });
            return false;
        });
    };
    test::EngineHarness h(o);
    server = &h.server();
    h.app().addStore(watch);
    ASSERT_TRUE(h.app().accounts().save(AccountDTO{"", "B", "ws://127.0.0.1:1", "", "", "", "", false, ""}));
    h.server().pushEvent(test::EngineHarness::messageEvent(kGroup, 20002, "你好", "member", 1));
    ASSERT_TRUE(test::waitUntil([&] { return entered.load(); }, 10s)) << "the message reached the handler";

    ASSERT_TRUE(h.app().accounts().use("B"));
    EXPECT_TRUE(fs::exists(h.dir() / "雾橙数据/测试/群数据/555.json")) << "the handler's write went to the old folder";
    EXPECT_FALSE(fs::exists(h.dir() / "雾橙数据/B/群数据/555.json"));
    EXPECT_EQ(h.groups().find(kGroup), nullptr) << "the new account's store holds nothing of the old one";
}

TEST(AppLink, ConnectionTestReportsEachOutcome) {
    test::TempDir dir;
    AppOptions o;
    o.baseDir = dir.path();
    App app(o);
    app.startup();

    EXPECT_EQ(testConnection(app, "  ", "").message, "请先填写 WS 地址");

    FakeOneBot ok("tok");
    auto r = testConnection(app, ok.url(), "tok");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.message, "WebSocket 握手成功，服务端已接受连接");
    EXPECT_TRUE(logged(app, "开始连接测试：" + ok.url()));
    EXPECT_TRUE(logged(app, "[连接] 连接测试成功：握手 101，耗时 "));

    FakeOneBot refusing("tok");
    refusing.setTokenRefusal(TokenRefusal::Frame1403);
    r = testConnection(app, refusing.url(), "wrong");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "服务端拒绝访问（HTTP 401）：Token 校验未通过，请检查 Token");

    FakeOneBot web("");
    web.serveHttpStatus(200);
    r = testConnection(app, web.url(), "");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "端口可达，但目标不是 WebSocket 服务（HTTP 200），请确认端口");
    EXPECT_TRUE(logged(app, "[连接] 连接测试未通过：HTTP 200"));

    r = testConnection(app, "ws://127.0.0.1:1/", "");
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.message.starts_with("连接失败：")) << r.message;
}

}  // namespace
}  // namespace orvinex::app
