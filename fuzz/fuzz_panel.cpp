// Untrusted requests to the remote panel, answered as the server would answer them, without
// a socket or a timer thread. A login with the right password is made first; "$SESSION" in an input stands
// for its session cookie, so the fuzzer also reaches the handlers behind the login.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "fuzz_request.hpp"
#include "platform/clock.hpp"
#include "web/web_server.hpp"

namespace {

using namespace orvinex;

// The application side: plain answers, nothing changes outside this process.
class Ops : public web::PanelOps {
public:
    onebot::WsState wsState() override { return {false, "未连接", "", 0}; }
    std::optional<platform::TimePoint> botCreatedAt() override { return platform::systemClock().now(); }
    std::string version() override { return "v0"; }
    web::WebSettings webSettings() override { return {8080, "pw"}; }
    std::pair<std::string, std::string> wsTarget() override { return {"ws://127.0.0.1:1", "t"}; }
    core::PanelConfig getConfig() override { return config; }
    Result<> saveConfig(const core::PanelConfig& c) override {
        config = c;
        return {};
    }
    OrderedJson listAccounts() override { return OrderedJson::array(); }
    Result<> saveAccount(const Json& item) override {
        if (!item.is_object()) return fail("bad");
        return {};
    }
    Result<> deleteAccount(const std::string&) override { return fail("账号不存在"); }
    Result<> useAccount(const std::string&) override { return {}; }
    onebot::WsResult connect() override { return {true, "正在连接"}; }
    onebot::WsResult disconnect() override { return {true, "已断开"}; }
    std::pair<bool, std::string> testConnection(const std::string&, const std::string&) override {
        return {false, "连接失败"};
    }
    core::LogBuffer* mainLog() override { return &log; }
    core::LogBuffer* offiLog() override { return nullptr; }
    void clearLogs() override { log.Clear(); }
    offi::OffiMgr* offi() override { return nullptr; }

    core::PanelConfig config;
    core::LogBuffer log{800, platform::systemClock()};
};

web::WebOptions options(const platform::Clock& clock) {
    web::WebOptions o;
    o.clock = &clock;
    return o;
}

// Time is a virtual clock moved on by a second per input: no timer thread, and the lock-outs,
// session expiry and log summaries still come due.
struct Panel {
    platform::VirtualClock clock;
    Ops ops;
    web::WebServer server{ops, "pw", options(clock)};
    std::string cookie;
    Panel() {
        platform::ServerRequest login;
        login.method = "POST";
        login.path = login.target = "/api/login";
        login.headers["x-requested-with"] = "XMLHttpRequest";
        login.body = R"({"password":"pw"})";
        login.remote = "192.0.2.9";
        auto r = server.handle(login);
        for (const auto& [name, value] : r.headers)
            if (name == "Set-Cookie") cookie = value.substr(0, value.find(';'));
    }
};

void substitute(std::string& text, const std::string& cookie) {
    for (std::size_t at = text.find("$SESSION"); at != std::string::npos; at = text.find("$SESSION", at + 1))
        text.replace(at, 8, cookie);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Panel panel;
    panel.clock.advance(std::chrono::seconds(1));
    auto req = fuzz::requestOf(std::string_view(reinterpret_cast<const char*>(data), size));
    for (auto& [name, value] : req.headers) substitute(value, panel.cookie);
    auto res = panel.server.handle(req);
    if (res.status < 100 || res.status > 599) __builtin_trap();
    return 0;
}
