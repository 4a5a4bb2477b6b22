// The panel on the real App: started from the active account, restarted when its port or
// password changes, and calling the App's own operations.

#include "app/app.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "support/free_port.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "web/panel_client.hpp"

namespace orvinex::web {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

bool logged(app::App& app, std::string_view level, std::string_view text) {
    for (const auto& e : app.log().Snapshot())
        if (e.level == level && e.text == text) return true;
    return false;
}

class PanelApp : public ::testing::Test {
protected:
    void start(int64_t port, std::string pass, std::function<void(app::AppOptions&)> more = {}) {
        Json accounts = {{"accounts", Json::array({Json{{"name", "A"},
                                                        {"ws_url", "ws://127.0.0.1:1"},
                                                        {"web_port", port},
                                                        {"web_pass", std::move(pass)}}})},
                         {"active", "A"}};
        dir.write("accounts.json", accounts.dump());
        app::AppOptions o;
        o.baseDir = dir.path();
        o.webHost = "127.0.0.1";
        // The pauses that let the answer to the request that caused a restart go out first.
        o.webRestartDelay = 200ms;
        o.webConfigRestartDelay = 300ms;
        if (more) more(o);
        app = std::make_unique<app::App>(o);
        app->startup();
    }
    void TearDown() override {
        if (app) app->shutdown();
    }
    test::TempDir dir;
    std::unique_ptr<app::App> app;
};

TEST_F(PanelApp, RunsOnTheAccountsPortAndRestartsWhenItChanges) {
    const uint16_t first = test::freePort();
    start(first, "pw");
    ASSERT_EQ(app->webPort(), first);
    // The address it listens on is named, not a placeholder.
    EXPECT_TRUE(logged(*app, "INFO", fmt::format("[配置] 远程访问已开启：手机浏览器访问 http://127.0.0.1:{}", first)));

    test::PanelClient c(first);
    ASSERT_EQ(c.login("pw")["ok"], true);
    // The address is remembered in the account's folder, for a flood after a restart.
    EXPECT_EQ(Json::parse(dir.read("雾橙数据/A/web_logins.json"))["addresses"].count("127.0.0.1"), 1u);
    Json state = c.get("/api/state").json();
    EXPECT_EQ(state["web_port"], first);
    EXPECT_EQ(state["web_enabled"], true);
    EXPECT_EQ(state["connected"], false);
    EXPECT_EQ(state["version"], "v2.6.1");
    EXPECT_EQ(state["uptime"], "0分钟");
    EXPECT_EQ(state["confirmed"], 0);  // actions confirmed since start, and without effect
    EXPECT_EQ(state["unconfirmed"], 0);
    EXPECT_EQ(c.get("/api/offi").json(), (Json{{"ok", true}, {"bots", Json::array()}}));
    auto unknown = c.post("/api/offi", Json{{"action", "toggle"}, {"app_id", "404"}, {"on", true}});
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.json()["ok"], false);

    // The settings page of the panel cannot move the panel.
    auto saved = c.post("/api/config", Json{{"ws_url", "ws://127.0.0.1:2"}, {"access_token", ""}, {"masters", "7"},
                                            {"web_port", "1"}, {"web_pass", "other"}});
    EXPECT_EQ(saved.json()["message"], "配置已保存");
    EXPECT_EQ(app->config().get()->web_port, first);
    EXPECT_EQ(app->config().get()->web_pass, "pw");
    EXPECT_EQ(app->config().get()->ws_url, "ws://127.0.0.1:2");

    // Saving the account with another port moves the panel there; sessions start afresh.
    const uint16_t second = test::freePort();
    auto moved = c.post("/api/accounts", Json{{"action", "save"},
                                              {"item", {{"orig", "A"}, {"name", "A"}, {"ws_url", "ws://127.0.0.1:2"},
                                                        {"web_port", std::to_string(second)}, {"web_pass", "pw2"}}}});
    EXPECT_EQ(moved.json(), (Json{{"ok", true}, {"message", "操作成功"}}));
    ASSERT_TRUE(test::waitUntil([&] { return app->webPort() == second; }, 5s));
    test::PanelClient next(second);
    next.cookie = c.cookie;
    EXPECT_EQ(next.get("/api/state").status, 401);
    EXPECT_EQ(next.login("pw")["message"], "密码错误，还可尝试 4 次");
    EXPECT_EQ(next.login("pw2")["ok"], true);

    // Port 0 turns it off.
    ASSERT_TRUE(app->settings().savePanel(core::PanelConfig{"ws://127.0.0.1:2", "", "", "", "pw2"}));
    EXPECT_TRUE(logged(*app, "INFO", "[配置] 远程访问已关闭"));
    ASSERT_TRUE(test::waitUntil([&] { return app->webPort() == 0; }, 5s));
}

TEST_F(PanelApp, APanelPortWithoutAPasswordGetsARandomOneShownToTheOperatorOnly) {
    const uint16_t port = test::freePort();
    std::vector<std::string> told;
    start(port, "", [&](app::AppOptions& o) { o.tellOperator = [&](const std::string& t) { told.push_back(t); }; });
    ASSERT_EQ(told.size(), 1u);
    const std::string before = "远程面板还没有密码，已生成随机密码：";
    ASSERT_TRUE(told[0].starts_with(before)) << told[0];
    const std::string password = told[0].substr(before.size(), 16);
    EXPECT_EQ(Json::parse(dir.read("accounts.json"))["accounts"][0]["web_pass"], password);
    // The panel runs on it; the log says a password was made, never which.
    ASSERT_EQ(app->webPort(), port);
    test::PanelClient c(port);
    EXPECT_EQ(c.login(password)["ok"], true);
    for (const auto& e : app->log().Snapshot()) EXPECT_EQ(e.text.find(password), std::string::npos) << e.text;
    EXPECT_TRUE(logged(*app, "INFO", "[配置] 远程面板未设密码，已生成随机密码并写入 accounts.json（密码只显示在终端）"));
    // A password set stays: the next start makes none.
    app->shutdown();
    told.clear();
    app = std::make_unique<app::App>([&] {
        app::AppOptions o;
        o.baseDir = dir.path();
        o.webHost = "127.0.0.1";
        o.tellOperator = [&](const std::string& t) { told.push_back(t); };
        return o;
    }());
    app->startup();
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(app->config().get()->web_pass, password);
}

TEST_F(PanelApp, PasswordsAndTokensReachTheBrowserMaskedAndStayWhenSentBackUnchanged) {
    const uint16_t port = test::freePort();
    start(port, "pw");
    ASSERT_TRUE(app->settings().savePanel(core::PanelConfig{"ws://127.0.0.1:1", "secret-token", "", std::to_string(port), "pw"}));
    ASSERT_TRUE(test::waitUntil([&] { return app->webPort() == port; }, 5s));
    test::PanelClient c(port);
    ASSERT_EQ(c.login("pw")["ok"], true);
    const std::string mask = "••••••";

    ASSERT_TRUE(app->settings().saveMusic(core::SettingsDTO{"http://m:1", "music-secret", "", ""}));
    const std::string accounts = c.get("/api/accounts").body;
    const std::string config = c.get("/api/config").body;
    // The same operations by name, as the page calls them.
    std::vector<std::string> byName;
    for (const char* op : {"ListAccounts", "GetConfig", "GetSettings"}) byName.push_back(c.post(fmt::format("/api/op/{}", op), Json::array()).body);
    EXPECT_EQ(Json::parse(byName[2])["result"]["music_api_token"], "••••••");
    byName.push_back(accounts);
    byName.push_back(config);
    for (const auto& body : byName) {
        EXPECT_EQ(body.find("secret-token"), std::string::npos) << body;
        EXPECT_EQ(body.find("music-secret"), std::string::npos) << body;
        EXPECT_EQ(body.find("\"pw\""), std::string::npos) << body;
    }
    // The masked music token sent back keeps the stored one.
    EXPECT_EQ(c.post("/api/op/SaveSettings", Json::array({Json{{"music_api_url", "http://m:2"}, {"music_api_token", "••••••"}}}))
                  .json()["ok"],
              true);
    EXPECT_EQ(app->config().get()->music_api_token, "music-secret");
    Json acc = Json::parse(accounts)["accounts"][0];
    EXPECT_EQ(acc["token"], mask);
    EXPECT_EQ(acc["web_pass"], mask);
    Json cfg = Json::parse(config)["config"];
    EXPECT_EQ(cfg["access_token"], mask);
    EXPECT_EQ(cfg["web_pass"], mask);

    // What comes back as the mask keeps the stored value; anything else replaces it.
    struct Case {
        const char* path;
        Json body;
        const char* token;
    } cases[] = {
        {"/api/accounts",
         {{"action", "save"},
          {"item", {{"orig", "A"}, {"name", "A"}, {"ws_url", "ws://127.0.0.1:3"}, {"token", mask},
                    {"web_port", std::to_string(port)}, {"web_pass", mask}}}},
         "secret-token"},
        {"/api/config",
         {{"ws_url", "ws://127.0.0.1:4"}, {"access_token", mask}, {"masters", ""}, {"web_port", ""}, {"web_pass", mask}},
         "secret-token"},
        {"/api/config",
         {{"ws_url", "ws://127.0.0.1:5"}, {"access_token", "new-token"}, {"masters", ""}, {"web_port", ""},
          {"web_pass", mask}},
         "new-token"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.body.dump());
        EXPECT_EQ(c.post(k.path, k.body).json()["ok"], true);
        EXPECT_EQ(app->config().get()->access_token, k.token);
        EXPECT_EQ(app->config().get()->web_pass, "pw");
        Json file = Json::parse(dir.read("accounts.json"));
        EXPECT_EQ(file["accounts"][0]["token"], k.token);
        EXPECT_EQ(file["accounts"][0]["web_pass"], "pw");
    }
    EXPECT_EQ(app->webPort(), port);
}

TEST_F(PanelApp, APortWithABlankPasswordIsGivenOneAndNoPortLeavesThePanelOff) {
    std::string told;
    start(test::freePort(), "  ", [&](app::AppOptions& o) { o.tellOperator = [&](const std::string& t) { told = t; }; });
    EXPECT_NE(app->webPort(), 0);
    EXPECT_FALSE(told.empty());
    app->shutdown();
    told.clear();
    start(0, "", [&](app::AppOptions& o) { o.tellOperator = [&](const std::string& t) { told = t; }; });
    EXPECT_EQ(app->webPort(), 0);
    EXPECT_TRUE(told.empty()) << "no panel, no password made";
}

TEST_F(PanelApp, APortInUseIsLoggedAndThePanelStaysOff) {
    net::io_context io;
    net::ip::tcp::acceptor busy(io, {net::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = busy.local_endpoint().port();
    start(port, "pw");
    EXPECT_EQ(app->webPort(), 0);
    bool found = false;
    for (const auto& e : app->log().Snapshot())
        if (e.level == "ERROR" && e.text.starts_with("[配置] 远程访问启动失败: ")) found = true;
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace orvinex::web
