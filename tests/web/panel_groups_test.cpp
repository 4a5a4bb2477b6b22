// The panel's calls on the groups behind its login, on the real App with the fake OneBot
// server: what a browser without the session or without the page's header gets, the
// answers' form, and requests too big or malformed, none of which changes a group file.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/app.hpp"
#include "core/group_store.hpp"
#include "support/engine_harness.hpp"
#include "support/fake_onebot.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "web/panel_client.hpp"

namespace orvinex::web {
namespace {

using namespace std::chrono_literals;
using test::Reply;

constexpr int64_t kGroup = 100;

std::string readText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class PanelGroups : public ::testing::Test {
protected:
    void SetUp() override {
        server.script("get_login_info", Reply::ok(Json{{"user_id", test::kSelf}, {"nickname", "雾橙"}}));
        server.script("get_group_list",
                      Reply::ok(Json::array({Json{{"group_id", kGroup}, {"group_name", "测试群"}, {"member_count", 3}}})));
        port = test::freePort();
        client = test::PanelClient(port);
        dir.write("accounts.json", Json{{"accounts", Json::array({Json{{"name", "A"},
                                                                        {"ws_url", server.url()},
                                                                        {"token", "tok"},
                                                                        {"web_port", port},
                                                                        {"web_pass", "pw"}}})},
                                        {"active", "A"}}
                                       .dump());
        app::AppOptions o;
        o.baseDir = dir.path();
        o.webHost = "127.0.0.1";
        o.storeFlushPeriod = std::chrono::hours(1);
        app = std::make_unique<app::App>(o);
        app->startup();
        ASSERT_TRUE(app->bot()->link().ConnectBot().success);
        ASSERT_TRUE(test::waitUntil([&] { return app->bot()->actions().joinedGroups().size() == 1; }, 10s));
        ASSERT_EQ(client.login("pw")["ok"], true) << "the panel is up on " << port;
    }
    void TearDown() override {
        if (app) app->shutdown();
    }
    std::filesystem::path groupFile() { return app->groups()->dir() / (std::to_string(kGroup) + ".json"); }

    test::FakeOneBot server{"tok"};
    test::TempDir dir;
    uint16_t port = 0;
    std::unique_ptr<app::App> app;
    test::PanelClient client{0};  // pointed at the panel's port by SetUp
};

TEST_F(PanelGroups, AnswersInThePanelsFormBehindTheLogin) {
    Json list = client.get("/api/groups").json();
    ASSERT_EQ(list["ok"], true) << list.dump();
    EXPECT_EQ(list["groups"][0]["group_name"], "测试群");

    auto saved = client.post("/api/groups/100", Json{{"script_on", true}, {"blacklist", {{"add", {123456}}}}});
    ASSERT_EQ(saved.status, 200);
    EXPECT_EQ(saved.json()["ok"], true) << saved.body;
    EXPECT_EQ(saved.json()["group"]["blacklist"], (Json{123456}));
    EXPECT_EQ(Json::parse(readText(groupFile()))["blacklist"], (Json{123456}));
    EXPECT_EQ(client.get("/api/groups/100").json()["group"]["script_on"], true);
    EXPECT_EQ(client.get("/api/groups/100/stats").json()["ok"], true);
    EXPECT_EQ(client.post("/api/groups/100/copy", Json{{"keys", {"script_on"}}, {"to", {100}}}).json()["ok"], false);
    const std::string before = readText(groupFile());

    // Refusals: each leaves the file as it was.
    test::PanelClient stranger(port);
    struct Case {
        const char* what;
        test::PanelReply reply;
        int status;
        std::string message;
    };
    Json tooMany = Json::array();
    for (int i = 0; i < 100'001; ++i) tooMany.push_back(1);
    const Case cases[] = {
        {"no session", stranger.post("/api/groups/100", Json{{"detect_on", true}}), 401, "未登录"},
        {"no session, reading", stranger.get("/api/groups"), 401, "未登录"},
        {"no page header",
         client.request("POST", "/api/groups/100", R"({"detect_on":true})", {{"Content-Type", "application/json"}}), 403,
         "非法请求"},
        {"unknown key", client.post("/api/groups/100", Json{{"detect_onn", true}}), 200, "detect_onn"},
        {"wrong type", client.post("/api/groups/100", Json{{"detect_on", 1}}), 200, "词汇检测"},
        {"not in the group", client.post("/api/groups/999", Json{{"detect_on", true}}), 200, "999"},
        {"not JSON", client.request("POST", "/api/groups/100", "{", {{"X-Requested-With", "XMLHttpRequest"}}), 400,
         "参数错误"},
        {"a bad number", client.get("/api/groups/01"), 404, ""},
        {"a wrong method", client.post("/api/groups", Json::object()), 405, "方法不允许"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.reply.status, c.status) << c.what << ": " << c.reply.body;
        if (!c.message.empty()) {
            EXPECT_EQ(c.reply.json()["ok"], false) << c.what;
            EXPECT_NE(c.reply.json().value("message", "").find(c.message), std::string::npos) << c.what << ": " << c.reply.body;
        }
    }
    // A list of 100,001 entries is more than a request may carry: refused before it is read.
    auto huge = client.post("/api/groups/100", Json{{"blacklist", tooMany}});
    EXPECT_EQ(huge.status, 413);
    EXPECT_EQ(readText(groupFile()), before);
    EXPECT_FALSE(app->groups()->find(kGroup)->detect_on);

    // The action log as the page asks for it ("before=0": from the newest).
    auto actions = client.get("/api/groups/100/actions?before=0&limit=20");
    EXPECT_EQ(actions.status, 200) << actions.body;
    EXPECT_EQ(Json::parse(actions.body)["ok"], true) << actions.body;
    // The shared view's files are served beside the page.
    auto js = client.get("/assets/groups.js");
    EXPECT_EQ(js.status, 200);
    EXPECT_NE(js.body.find("groups:enter"), std::string::npos);
    EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(client.get("/assets/groups.css").status, 200);
}

}  // namespace
}  // namespace orvinex::web
