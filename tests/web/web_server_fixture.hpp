#pragma once
// The panel's server on a stand-in for the application's operations, for the tests of the
// server itself: its login and sessions, its bounds, and how it serves the operations.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/op_table.hpp"
#include "onebot/link.hpp"
#include "web/panel_client.hpp"
#include "web/web_server.hpp"

namespace orvinex::web {

inline constexpr std::string_view kPass = "s3cret-pass";

// Stands in for the application's operations: records what the panel asks and answers
// from fields, under the names the App's rows have.
class FakeOps {
public:
    using Answer = Result<OrderedJson>;
    explicit FakeOps(const platform::Clock& clock) : main(800, clock), offiBuf(800, clock), clock_(clock) {}

    core::OpTable table() {
        auto row = [this](std::string name, std::vector<core::ArgKind> kinds,
                          std::function<Answer(const core::OpArgs&)> fn) {
            return core::Operation{std::move(name), std::move(kinds), [this, fn](const core::OpArgs& a, core::Caller c) {
                                       {
                                           std::lock_guard lock(mu);
                                           callers.push_back(c);
                                       }
                                       return fn(a);
                                   }};
        };
        using core::ArgKind;
        const auto none = std::vector<ArgKind>{};
        return core::OpTable({
            row("PanelState", none, [this](const core::OpArgs&) -> Answer { return state(); }),
            row("GetConfig", none, [](const core::OpArgs&) -> Answer {
                return core::toJson(core::PanelConfig{"ws://onebot:3001", "tok", "1、2", "8080", "pw"});
            }),
            row("SaveConfig", {ArgKind::Object}, [this](const core::OpArgs& a) -> Answer {
                std::lock_guard lock(mu);
                saved.push_back(a.object(0));
                return OrderedJson(nullptr);
            }),
            row("ListAccounts", none, [](const core::OpArgs&) -> Answer {
                return OrderedJson::array({OrderedJson{{"name", "A"}, {"active", true}}});
            }),
            row("SaveAccount", {ArgKind::Object}, [this](const core::OpArgs& a) { return record("save", a.object(0).value("name", "")); }),
            row("DeleteAccount", {ArgKind::Text}, [this](const core::OpArgs& a) -> Answer {
                if (a.text(0) == "last") return fail("至少保留一个账号");
                return record("delete", a.text(0));
            }),
            row("UseAccount", {ArgKind::Text}, [this](const core::OpArgs& a) { return record("use", a.text(0)); }),
            row("ConnectBot", none, [](const core::OpArgs&) -> Answer { return onebot::toJson(onebot::WsResult{true, "正在连接"}); }),
            row("DisconnectBot", none,
                [](const core::OpArgs&) -> Answer { return onebot::toJson(onebot::WsResult{true, "已断开连接"}); }),
            row("TestSavedConnection", none, [this](const core::OpArgs&) -> Answer {
                (void)record("test", "ws://onebot:3001 tok");
                return OrderedJson{{"success", false}, {"message", "连接失败：refused"}, {"latency_ms", 3}};
            }),
            row("ReadLogsAfter", {ArgKind::Text, ArgKind::Integer}, [this](const core::OpArgs& a) -> Answer {
                auto [entries, last] = (a.text(0) == "offi" ? offiBuf : main).SnapshotAfter(a.integer(1));
                OrderedJson list = OrderedJson::array();
                for (const auto& e : entries) list.push_back(core::toJson(e));
                return OrderedJson{{"logs", list}, {"last", last}};
            }),
            row("ClearLogs", none, [this](const core::OpArgs&) -> Answer {
                main.Clear();
                main.Add("INFO", "日志已清空");
                return OrderedJson(nullptr);
            }),
            row("OffiList", none, [](const core::OpArgs&) -> Answer { return OrderedJson::array(); }),
            row("OffiDel", {ArgKind::Text}, [](const core::OpArgs&) -> Answer { return fail("{}", core::kNotReady); }),
        });
    }

    OrderedJson state() {
        std::string uptime;
        if (created) uptime = durationText(std::chrono::round<std::chrono::seconds>(clock_.now() - *created));
        return OrderedJson{{"connected", ws.connected}, {"ws_text", ws.text},      {"ws_detail", ws.detail},
                           {"online_secs", ws.online_secs}, {"uptime", uptime}, {"version", "v2.6.1"},
                           {"web_port", 8080},             {"web_enabled", webEnabled}};
    }
    Result<OrderedJson> record(std::string what, std::string arg) {
        std::lock_guard lock(mu);
        calls.push_back(what + ":" + arg);
        return OrderedJson(nullptr);
    }
    std::vector<std::string> callsSoFar() {
        std::lock_guard lock(mu);
        return calls;
    }

    onebot::WsState ws{true, "已连接", "雾橙(10001)", 125};
    std::optional<platform::TimePoint> created;
    bool webEnabled = true;
    core::LogBuffer main;
    core::LogBuffer offiBuf;
    std::mutex mu;
    std::vector<std::string> calls;
    std::vector<Json> saved;
    std::vector<core::Caller> callers;

private:
    const platform::Clock& clock_;
};

class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        core::connectLogs(&log, &offiLogBuf);
        ASSERT_TRUE(server.listen(0));
    }
    void TearDown() override {
        server.stop();
        core::disconnectLogs(&log, &offiLogBuf);
    }
    WebOptions options() {
        WebOptions o;
        o.host = "127.0.0.1";
        o.clock = &clock;
        return o;
    }
    bool logged(std::string_view text) {
        for (const auto& e : log.Snapshot())
            if (e.text == text) return true;
        return false;
    }
    // A request handed to the panel directly, as if from `remote`.
    platform::ServerResponse direct(std::string method, std::string path, std::string body, std::string remote,
                                    std::string cookie = "") {
        platform::ServerRequest r;
        r.method = std::move(method);
        r.path = std::move(path);
        r.target = r.path;
        r.body = std::move(body);
        r.remote = std::move(remote);
        r.headers["host"] = "192.168.1.20:8080";
        r.headers["x-requested-with"] = "XMLHttpRequest";
        if (!cookie.empty()) r.headers["cookie"] = "cv_session=" + cookie;
        return server.handle(r);
    }
    std::string loginMessage(std::string_view password, std::string remote = "10.0.0.9") {
        auto r = direct("POST", "/api/login", dumpCompact(Json{{"password", password}}), std::move(remote));
        Json j = Json::parse(r.body);
        return j["ok"].get<bool>() ? "ok" : j["message"].get<std::string>();
    }

    platform::VirtualClock clock;
    core::LogBuffer log{800, clock};
    core::LogBuffer offiLogBuf{800, clock};
    FakeOps ops{clock};
    core::OpTable table = ops.table();
    WebServer server{table, std::string(kPass), options()};
    test::PanelClient client{0};
    test::PanelClient http() { return test::PanelClient(server.port()); }
};

}  // namespace orvinex::web
