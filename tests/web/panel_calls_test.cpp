// The panel's calls of the operations on a stand-in for them: the operations by name, the
// kept paths and their answers, logging out and the session cookie's flags.

#include <gtest/gtest.h>

#include "web/web_server_fixture.hpp"

namespace orvinex::web {
namespace {

using namespace std::chrono_literals;
using platform::ServerRequest;
using test::PanelClient;

TEST_F(WebServerTest, OnlyThePagesOwnPostLogsOut) {
    PanelClient a = http();
    ASSERT_EQ(a.login(kPass)["ok"], true);
    // A link or an image on another site makes the browser GET it, with the cookie.
    auto got = a.get("/api/logout");
    EXPECT_EQ(got.status, 405);
    EXPECT_EQ(got.header("set-cookie"), "");
    EXPECT_EQ(a.get("/api/state").status, 200);
    EXPECT_EQ(a.request("POST", "/api/logout", "{}").status, 403);  // without the page's header
    EXPECT_EQ(a.get("/api/state").status, 200);
    EXPECT_EQ(a.post("/api/logout", Json::object()).status, 200);
    EXPECT_EQ(a.get("/api/state").status, 401);
}

TEST(WebServerCookie, IsSecureOnlyWhenATrustedProxySaysTheBrowserCameOverHttps) {
    platform::VirtualClock clock;
    FakeOps ops(clock);
    core::OpTable table = ops.table();
    WebOptions o;
    o.clock = &clock;
    o.trustedProxies = {"10.0.0.1", "::1"};
    WebServer server(table, "pw", o);
    struct Case {
        std::string remote;
        std::string proto;  // X-Forwarded-Proto; empty: none
        bool secure;
    };
    const std::vector<Case> cases = {
        {"10.0.0.1", "https", true},   {"::1", "HTTPS", true},       {"10.0.0.1", "https, http", true},
        {"10.0.0.1", "http", false},   {"10.0.0.1", "", false},      {"10.0.0.2", "https", false},
        {"10.0.0.10", "https", false}, {"127.0.0.1", "https", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote + " " + c.proto);
        ServerRequest r;
        r.method = "POST";
        r.path = r.target = "/api/login";
        r.body = R"({"password":"pw"})";
        r.remote = c.remote;
        r.headers["x-requested-with"] = "XMLHttpRequest";
        if (!c.proto.empty()) r.headers["x-forwarded-proto"] = c.proto;
        std::string cookie;
        for (const auto& [name, value] : server.handle(r).headers)
            if (name == "Set-Cookie") cookie = value;
        ASSERT_TRUE(cookie.starts_with("cv_session=")) << cookie;
        EXPECT_EQ(cookie.ends_with("; Secure"), c.secure) << cookie;
        // Logging out through the same way clears it with the same flag.
        r.path = r.target = "/api/logout";
        r.body = "{}";
        r.headers["cookie"] = cookie.substr(0, cookie.find(';'));
        for (const auto& [name, value] : server.handle(r).headers)
            if (name == "Set-Cookie") {
                EXPECT_EQ(value.ends_with("; Secure"), c.secure) << value;
            }
    }
}

TEST_F(WebServerTest, StateAnswer) {
    ops.created = clock.now() - (std::chrono::hours(26) + 5min);
    PanelClient c = http();
    c.login(kPass);
    auto r = c.get("/api/state");
    // Key order as the page and other clients expect it.
    EXPECT_EQ(r.body,
              R"x({"ok":true,"connected":true,"ws_text":"已连接","ws_detail":"雾橙(10001)","online_secs":125,)x"
              R"x("uptime":"1天2小时","version":"v2.6.1","web_port":8080,"web_enabled":true})x"
              "\n");
    ops.created.reset();
    ops.webEnabled = false;
    Json j = c.get("/api/state").json();
    EXPECT_EQ(j["uptime"], "");
    EXPECT_EQ(j["web_enabled"], false);
}

TEST_F(WebServerTest, ConfigIsReadAndSavedAsThePanel) {
    PanelClient c = http();
    c.login(kPass);
    EXPECT_EQ(c.get("/api/config").json()["config"]["ws_url"], "ws://onebot:3001");
    const Json body{{"ws_url", "ws://new:1"}, {"masters", "9"}};
    auto r = c.post("/api/config", body);
    EXPECT_EQ(r.json(), (Json{{"ok", true}, {"message", "配置已保存"}}));
    ASSERT_EQ(ops.saved.size(), 1u);
    EXPECT_EQ(ops.saved[0], body);
    // Every call the panel makes is made as the panel.
    for (core::Caller caller : ops.callers) EXPECT_EQ(caller, core::Caller::Panel);
    EXPECT_EQ(c.post("/api/config", Json::array({1})).status, 400);
    EXPECT_EQ(ops.saved.size(), 1u);
}

TEST_F(WebServerTest, EveryOperationIsServedByNameTooAndTheKeptPathsAnswerAsBefore) {
    PanelClient c = http();
    c.login(kPass);
    struct Case {
        std::string path;
        Json args;
        Json answer;
    };
    const std::vector<Case> cases = {
        {"/api/op/ListAccounts", Json::array(), {{"ok", true}, {"result", {{{"name", "A"}, {"active", true}}}}}},
        {"/api/op/UseAccount", Json::array({"B"}), {{"ok", true}, {"result", nullptr}}},
        {"/api/op/DeleteAccount", Json::array({"last"}), {{"ok", false}, {"message", "至少保留一个账号"}}},
        {"/api/op/UseAccount", Json::array({7}), {{"ok", false}, {"message", "参数错误"}}},
        {"/api/op/ReadLogsAfter", Json::array({"main", 0}), {{"ok", true}, {"result", {{"logs", Json::array()}, {"last", 0}}}}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.path + " " + cs.args.dump());
        EXPECT_EQ(c.post(cs.path, cs.args).json(), cs.answer);
    }
    // No body is no arguments.
    EXPECT_EQ(c.request("POST", "/api/op/ListAccounts", "", {{"X-Requested-With", "XMLHttpRequest"}}).json()["ok"], true);
    EXPECT_EQ(ops.callsSoFar(), (std::vector<std::string>{"use:B"}));
    // A call that needs the engine is not served without it on the kept path of the official bots.
    auto offi = c.post("/api/offi", Json{{"action", "del"}, {"app_id", "1"}});
    EXPECT_EQ(offi.status, 503);
    EXPECT_EQ(offi.json(), (Json{{"ok", false}, {"message", "引擎未就绪"}}));
    EXPECT_EQ(c.get("/api/offi").json(), (Json{{"ok", true}, {"bots", Json::array()}}));
}

TEST_F(WebServerTest, AccountActions) {
    PanelClient c = http();
    c.login(kPass);
    EXPECT_EQ(c.get("/api/accounts").json(), (Json{{"ok", true}, {"accounts", {{{"name", "A"}, {"active", true}}}}}));
    struct Case {
        Json body;
        int status;
        Json answer;
    };
    const std::vector<Case> cases = {
        {{{"action", "save"}, {"item", {{"name", "B"}}}}, 200, {{"ok", true}, {"message", "操作成功"}}},
        {{{"action", "use"}, {"name", "B"}}, 200, {{"ok", true}, {"message", "操作成功"}}},
        {{{"action", "delete"}, {"name", "last"}}, 200, {{"ok", false}, {"message", "至少保留一个账号"}}},
        {{{"action", "delete"}, {"name", "B"}}, 200, {{"ok", true}, {"message", "操作成功"}}},
        {{{"action", "rename"}, {"name", "B"}}, 400, {{"ok", false}, {"message", "未知操作"}}},
        {{{"action", "save"}, {"item", "B"}}, 400, {{"ok", false}, {"message", "参数错误"}}},
        {{{"action", 1}}, 400, {{"ok", false}, {"message", "参数错误"}}},
    };
    for (const auto& cs : cases) {
        auto r = c.post("/api/accounts", cs.body);
        EXPECT_EQ(r.status, cs.status) << cs.body.dump();
        EXPECT_EQ(r.json(), cs.answer) << cs.body.dump();
    }
    EXPECT_EQ(ops.callsSoFar(), (std::vector<std::string>{"save:B", "use:B", "delete:B"}));
}

TEST_F(WebServerTest, ConnectionTestAndClearing) {
    PanelClient c = http();
    c.login(kPass);
    EXPECT_EQ(c.post("/api/connect", Json::object()).json(), (Json{{"ok", true}, {"message", "正在连接"}}));
    EXPECT_EQ(c.post("/api/disconnect", Json::object()).json(), (Json{{"ok", true}, {"message", "已断开连接"}}));
    EXPECT_EQ(c.post("/api/test", Json::object()).json(), (Json{{"ok", false}, {"message", "连接失败：refused"}}));
    EXPECT_EQ(ops.callsSoFar().back(), "test:ws://onebot:3001 tok");
    ops.main.Add("INFO", "[连接] a");
    EXPECT_EQ(c.post("/api/clearlogs", Json::object()).json(), (Json{{"ok", true}}));
    Json logs = c.get("/api/logs?after=0").json();
    ASSERT_EQ(logs["logs"].size(), 1u);
    EXPECT_EQ(logs["logs"][0]["text"], "日志已清空");
}

TEST_F(WebServerTest, LogsAfterASequenceNumberFromEitherLog) {
    for (int i = 1; i <= 5; ++i) ops.main.Add("INFO", "[连接] m" + std::to_string(i));
    for (int i = 1; i <= 3; ++i) ops.offiBuf.Add("INFO", "[官机·连接] o" + std::to_string(i));
    PanelClient c = http();
    c.login(kPass);
    struct Case {
        std::string target;
        std::vector<std::string> texts;
        int64_t last;
    };
    const std::vector<Case> cases = {
        {"/api/logs?after=3", {"[连接] m4", "[连接] m5"}, 5},
        {"/api/logs", {"[连接] m1", "[连接] m2", "[连接] m3", "[连接] m4", "[连接] m5"}, 5},
        {"/api/logs?after=abc", {"[连接] m1", "[连接] m2", "[连接] m3", "[连接] m4", "[连接] m5"}, 5},
        {"/api/logs?after=9", {}, 5},  // the program began again: the page reads from 0
        {"/api/logs?ch=offi&after=0", {"[官机·连接] o1", "[官机·连接] o2", "[官机·连接] o3"}, 3},
        {"/api/logs?after=2&ch=offi", {"[官机·连接] o3"}, 3},
        {"/api/logs?ch=other&after=4", {"[连接] m5"}, 5},
    };
    for (const auto& cs : cases) {
        Json j = c.get(cs.target).json();
        ASSERT_EQ(j["ok"], true) << cs.target;
        std::vector<std::string> texts;
        for (const auto& e : j["logs"]) texts.push_back(e["text"]);
        EXPECT_EQ(texts, cs.texts) << cs.target;
        EXPECT_EQ(j["last"], cs.last) << cs.target;
    }
    Json first = c.get("/api/logs?after=4").json()["logs"][0];
    EXPECT_EQ(first["seq"], 5);
    EXPECT_EQ(first["level"], "INFO");
    EXPECT_EQ(first["time"], "2026-12-15 08:30:00");
}

}  // namespace
}  // namespace orvinex::web
