// The panel's saves on the real App: a save changes the fields it names and keeps the
// others, a field of the wrong type refuses the save with its name and nothing is written —
// for the connection settings, the accounts, the official bots and the music settings.

#include <gtest/gtest.h>

#include <functional>

#include "app/app.hpp"
#include "offi/offi_mgr.hpp"
#include "support/fake_open_platform.hpp"
#include "support/free_port.hpp"
#include "support/program_copy.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "web/panel_client.hpp"

namespace orvinex::web {
namespace {

using namespace std::chrono_literals;

constexpr const char* kApp = "1020304050";

class PanelSaves : public ::testing::Test {
protected:
    void SetUp() override {
        port = test::freePort();
        dir.write("config.json", Json{{"offi_api_base", qq.base() + "/"},
                                      {"offi_token_base", qq.base()},
                                      {"offi_hook_scheme", "http"},
                                      {"offi_public_ip_url", qq.base() + "/ip"},
                                      {"offi_listen_host", "127.0.0.1"},
                                      {"music_api_url", "http://m:1"},
                                      {"music_sign", "签"}}
                                     .dump());
        dir.write("accounts.json",
                  test::oneAccount("ws://127.0.0.1:1", {{"masters", {10001, 10002}}, {"web_port", port}, {"web_pass", "pw"}})
                      .dump());
        app::AppOptions o;
        o.baseDir = dir.path();
        o.webHost = "127.0.0.1";
        app = std::make_unique<app::App>(o);
        app->startup();
        client = test::PanelClient(port);
        ASSERT_EQ(client.login("pw")["ok"], true);
        ASSERT_EQ(client.post("/api/offi", Json{{"action", "add"}, {"app_id", kApp}, {"client_secret", "s1"}, {"token", "t1"}})
                      .json()["ok"],
                  true);
        // The bot is up and its name, learnt from the platform, is on disk: nothing else
        // writes the files while the saves are tried.
        ASSERT_TRUE(test::waitUntil([&] { return !bot().Name.empty() && dir.read("雾橙数据/测试/群数据/offi.json").find(bot().Name) != std::string::npos; }, 10s));
    }
    void TearDown() override {
        if (app) app->shutdown();
    }
    std::string files() {
        return dir.read("config.json") + dir.read("accounts.json") + dir.read("雾橙数据/测试/群数据/offi.json");
    }
    const core::Config& cfg() {
        snapshot = app->config().get();
        return *snapshot;
    }
    offi::OffiCfg bot() { return app->offi()->configOf(kApp).value_or(offi::OffiCfg{}); }

    test::FakeOpenPlatform qq;
    test::TempDir dir;
    uint16_t port = 0;
    std::unique_ptr<app::App> app;
    test::PanelClient client{0};
    std::shared_ptr<const core::Config> snapshot;
};

TEST_F(PanelSaves, ASaveChangesTheFieldsItNamesAndARefusalNamesTheFieldAndWritesNothing) {
    using Masters = std::vector<int64_t>;
    struct Case {
        std::string path;
        Json body;
        std::string refusal;          // empty: saved
        std::function<void()> check;  // what the save left (saved ones)
    };
    const std::vector<Case> cases = {
        {"/api/config", Json::object(), "",
         [&] {
             EXPECT_EQ(cfg().ws_url, "ws://127.0.0.1:1");
             EXPECT_EQ(cfg().access_token, "tok");
             EXPECT_EQ(cfg().masters, (Masters{10001, 10002}));
         }},
        {"/api/config", {{"masters", "7"}}, "",
         [&] {
             EXPECT_EQ(cfg().masters, (Masters{7}));
             EXPECT_EQ(cfg().ws_url, "ws://127.0.0.1:1");
             EXPECT_EQ(cfg().access_token, "tok");
         }},
        {"/api/config", {{"masters", {8, 9}}, {"access_token", nullptr}}, "",
         [&] {
             EXPECT_EQ(cfg().masters, (Masters{8, 9}));
             EXPECT_EQ(cfg().access_token, "tok");
         }},
        {"/api/config", {{"ws_url", 5}}, "参数错误：ws_url 应为文本", nullptr},
        {"/api/config", {{"masters", "1"}, {"web_port", "abc"}}, "参数错误：web_port 应为数字", nullptr},
        {"/api/config", {{"web_port", 70000}}, "参数错误：web_port 应为 0-65535 之间的数字", nullptr},
        {"/api/config", {{"masters", {1, "x"}}}, "参数错误：masters 应为文本", nullptr},
        {"/api/accounts", {{"action", "save"}, {"item", {{"orig", "测试"}}}}, "",
         [&] {
             EXPECT_EQ(cfg().ws_url, "ws://127.0.0.1:1");
             EXPECT_EQ(cfg().masters, (Masters{8, 9}));
         }},
        {"/api/accounts", {{"action", "save"}, {"item", {{"orig", "测试"}, {"ws_url", "ws://127.0.0.1:2"}}}}, "",
         [&] {
             EXPECT_EQ(cfg().ws_url, "ws://127.0.0.1:2");
             EXPECT_EQ(cfg().access_token, "tok");
             EXPECT_EQ(Json::parse(dir.read("accounts.json"))["accounts"][0]["token"], "tok");
             EXPECT_EQ(app->webPort(), port);
         }},
        {"/api/accounts", {{"action", "save"}, {"item", {{"orig", "测试"}, {"web_port", true}}}}, "参数错误：web_port 应为数字",
         nullptr},
        {"/api/accounts", {{"action", "save"}, {"item", {{"orig", "测试"}, {"token", {"x"}}}}}, "参数错误：token 应为文本", nullptr},
        {"/api/offi", {{"action", "add"}, {"app_id", kApp}}, "",
         [&] {
             EXPECT_EQ(bot().Secret, "s1");
             EXPECT_EQ(bot().Token, "t1");
         }},
        {"/api/offi", {{"action", "add"}, {"app_id", kApp}, {"token", "t2"}}, "",
         [&] {
             EXPECT_EQ(bot().Secret, "s1");
             EXPECT_EQ(bot().Token, "t2");
         }},
        {"/api/offi", {{"action", "add"}, {"app_id", kApp}, {"hook_port", "x"}}, "参数错误：hook_port 应为数字", nullptr},
        {"/api/offi", {{"action", "toggle"}, {"app_id", kApp}}, "", [&] { EXPECT_TRUE(bot().On); }},
        {"/api/offi", {{"action", "toggle"}, {"app_id", kApp}, {"on", "no"}}, "参数错误：on 应为 true 或 false", nullptr},
        {"/api/op/SaveSettings", Json::array({Json::object()}), "",
         [&] {
             EXPECT_EQ(cfg().music_api_url, "http://m:1");
             EXPECT_EQ(cfg().music_sign, "签");
         }},
        {"/api/op/SaveSettings", Json::array({Json{{"music_sign", 3}}}), "参数错误：music_sign 应为文本", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body.dump());
        const std::string before = files();
        auto r = client.post(c.path, c.body);
        if (c.refusal.empty()) {
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(r.json()["ok"], true) << r.body;
            c.check();
        } else {
            EXPECT_EQ(r.status, 400) << r.body;
            EXPECT_EQ(r.json(), (Json{{"ok", false}, {"message", c.refusal}}));
            EXPECT_EQ(files(), before) << "nothing is written on a refusal";
        }
    }
}

}  // namespace
}  // namespace orvinex::web
