#include "app/operations.hpp"

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "support/temp_dir.hpp"

namespace orvinex::app {
namespace {

using core::Caller;

// The operations of a real App in a temporary folder, called as the window's page calls
// them: a message text naming the operation, its arguments as a JSON array.
class OperationsTest : public ::testing::Test {
protected:
    OperationsTest() : app(options()) {}
    ~OperationsTest() override { app.shutdown(); }

    app::AppOptions options() {
        app::AppOptions o;
        o.baseDir = dir.path();
        return o;
    }
    Result<OrderedJson> call(const std::string& name, Json args = Json::array()) {
        return app.operations().callMessage(Json{{"name", name}, {"args", args}}.dump(), Caller::Window);
    }
    std::string error(const Result<OrderedJson>& r) { return r ? std::string("(成功)") : r.error().message(); }

    test::TempDir dir;
    App app;
};

TEST_F(OperationsTest, EveryOperationOfBothFrontEndsIsARow) {
    const std::vector<std::string> expected{
        "ClearLogs", "ClearOffiLogs", "ConnectBot", "CopyGroup", "DeleteAccount", "DisconnectBot",
        "GetConfig", "GetDataFolder", "GetGroup", "GetSettings", "GetVersion", "GetWsState", "GroupActions",
        "GroupStats", "ListAccounts", "ListGroups", "OffiAdd", "OffiDel", "OffiList", "OffiSave", "OffiToggle",
        "PanelState", "ReadLogs", "ReadLogsAfter", "ReadOffiLogs", "SaveAccount", "SaveConfig",
        "SaveSettings", "SetGroup", "TestConnection", "TestSavedConnection", "UndoAction", "UseAccount"};
    EXPECT_EQ(app.operations().names(), expected);
}

TEST_F(OperationsTest, MalformedCallsAreRefusedWithoutReachingTheApp) {
    app.startup();
    struct Case {
        std::string message;
        std::string error;
    };
    const std::vector<Case> cases{
        {"not json", "参数错误"},
        {R"({"args":[]})", "参数错误"},
        {R"({"name":5})", "参数错误"},
        {R"({"name":"Nope","args":[]})", "未知操作: Nope"},
        {R"({"name":"ListAccounts","args":[1]})", "参数错误"},
        {R"({"name":"ListAccounts","args":{"a":1}})", "参数错误"},
        {R"({"name":"SaveAccount","args":["默认账号"]})", "参数错误"},
        {R"({"name":"SaveAccount","args":[]})", "参数错误"},
        {R"({"name":"UseAccount","args":[7]})", "参数错误"},
        {R"({"name":"DeleteAccount","args":[null]})", "参数错误"},
        {R"({"name":"OffiToggle","args":["1020304050","yes"]})", "参数错误"},
        {R"({"name":"OffiAdd","args":["1","s","","ws","","9000",""]})", "参数错误"},
        {R"({"name":"OffiAdd","args":["1","s","","ws","",1.5,""]})", "参数错误"},
        {R"({"name":"TestConnection","args":["ws://x"]})", "参数错误"},
        {R"({"name":"GetGroup","args":["100"]})", "参数错误"},
        {R"({"name":"SetGroup","args":[100]})", "参数错误"},
        {R"({"name":"SetGroup","args":[100,[{"detect_on":true}]]})", "参数错误"},
        {R"({"name":"CopyGroup","args":[100,"detect_on"]})", "参数错误"},
    };
    for (const auto& c : cases) {
        auto r = app.operations().callMessage(c.message, Caller::Window);
        EXPECT_EQ(error(r), c.error) << c.message;
    }
    // Nothing above changed the accounts.
    auto list = call("ListAccounts");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);
}

// The groups' operations answer in the panel's form, refusals included.
TEST_F(OperationsTest, GroupOperationsAnswerThePanelsForm) {
    auto before = call("ListGroups");
    ASSERT_TRUE(before);
    EXPECT_EQ(*before, (OrderedJson{{"ok", false}, {"message", "引擎未就绪"}}));
    app.startup();
    auto list = call("ListGroups");
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (OrderedJson{{"ok", true}, {"groups", OrderedJson::array()}}));
    // Not connected, the account is in no group.
    auto set = call("SetGroup", Json::array({100, Json{{"detect_on", true}}}));
    ASSERT_TRUE(set);
    EXPECT_EQ((*set)["ok"], false);
    EXPECT_EQ((*set)["message"], "机器号不在群 100 中");
}

TEST_F(OperationsTest, OfficialBotOperationsWaitForTheEngine) {
    // Before start-up there is no engine: the list is empty, the others refuse.
    auto list = call("OffiList");
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, OrderedJson::array());
    EXPECT_EQ(error(call("OffiAdd", Json::array({"1020304050", "secret", "", "ws", "", 0, ""}))), "引擎未就绪，请重启面板");
    EXPECT_EQ(error(call("OffiDel", Json::array({"1020304050"}))), "引擎未就绪，请重启面板");
    EXPECT_EQ(error(call("OffiToggle", Json::array({"1020304050", true}))), "引擎未就绪，请重启面板");

    app.startup();
    // A refused login is also written to the official log.
    auto added = call("OffiAdd", Json::array({"1020304050", "secret", "", "carrier-pigeon", "", 0, ""}));
    EXPECT_EQ(error(added), "接入方式仅支持 ws 或 webhook");
    auto logs = call("ReadOffiLogs");
    ASSERT_TRUE(logs);
    ASSERT_FALSE(logs->empty());
    EXPECT_EQ(logs->back()["level"], "ERROR");
    EXPECT_EQ(logs->back()["text"], "[官机·错误] 登录失败: 接入方式仅支持 ws 或 webhook");
}

TEST_F(OperationsTest, AccountsSettingsAndLogsTravelAsThePageExpects) {
    app.startup();
    auto list = call("ListAccounts");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["name"], "默认账号");
    EXPECT_EQ((*list)[0]["active"], true);
    EXPECT_EQ((*list)[0]["orig"], "");

    // The page sends what the dialog holds; "active" is ignored on save.
    Json dto{{"orig", ""},        {"name", " 副号 "}, {"ws_url", "ws://127.0.0.1:3002"}, {"token", "t"},
             {"masters", "1、2,3"}, {"web_port", ""}, {"web_pass", ""},                     {"active", true}};
    // A field of the wrong type refuses the whole save, named.
    Json typo = dto;
    typo["web_port"] = "x";
    EXPECT_EQ(error(call("SaveAccount", Json::array({typo}))), "参数错误：web_port 应为数字");
    EXPECT_EQ(call("ListAccounts")->size(), 1u);
    auto saved = call("SaveAccount", Json::array({dto}));
    ASSERT_TRUE(saved) << error(saved);
    EXPECT_TRUE(saved->is_null());
    list = call("ListAccounts");
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1]["name"], "副号");
    EXPECT_EQ((*list)[1]["masters"], "1、2、3");
    EXPECT_EQ((*list)[1]["active"], false);
    EXPECT_NE(dir.read("accounts.json").find("副号"), std::string::npos);
    // The App's refusals come back as the call's error text.
    dto["name"] = "副号";
    EXPECT_EQ(error(call("SaveAccount", Json::array({dto}))), "账号名已存在");
    EXPECT_EQ(error(call("UseAccount", Json::array({"无此号"}))), "账号不存在");

    Json settings{{"music_api_url", " http://127.0.0.1:3300/api/v1 "},
                  {"music_api_token", "k"},
                  {"music_sign_url", ""},
                  {"music_sign", "签"}};
    ASSERT_TRUE(call("SaveSettings", Json::array({settings})));
    auto back = call("GetSettings");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (OrderedJson{{"music_api_url", "http://127.0.0.1:3300/api/v1"},
                                  {"music_api_token", "k"},
                                  {"music_sign_url", ""},
                                  {"music_sign", "签"}}));

    auto state = call("GetWsState");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["connected"], false);
    EXPECT_TRUE(state->contains("online_secs"));
    EXPECT_EQ(*call("GetVersion"), "v2.6.1");

    ASSERT_TRUE(call("ClearLogs"));
    auto logs = call("ReadLogs");
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->size(), 1u);
    EXPECT_EQ((*logs)[0]["text"], "日志已清空");
    EXPECT_GT((*logs)[0]["seq"].get<int64_t>(), 1);
    EXPECT_EQ((*logs)[0]["time"].get<std::string>().size(), 19u);
}

}  // namespace
}  // namespace orvinex::app
