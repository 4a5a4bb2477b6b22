// Untrusted requests to the remote panel, answered as the server would answer them, without
// a socket or a timer thread. A login with the right password is made first; "$SESSION" in an input stands
// for its session cookie, so the fuzzer also reaches the handlers behind the login.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "core/op_table.hpp"
#include "fuzz_request.hpp"
#include "platform/clock.hpp"
#include "web/web_server.hpp"

namespace {

using namespace orvinex;

// The application side: the operations the panel calls, with plain answers; nothing
// changes outside this process.
core::OpTable operations() {
    using core::ArgKind;
    auto answer = [](OrderedJson value) {
        return [value](const core::OpArgs&, core::Caller) -> Result<OrderedJson> { return value; };
    };
    auto refuse = [](const core::OpArgs&, core::Caller) -> Result<OrderedJson> { return fail("账号不存在"); };
    const OrderedJson outcome{{"success", true}, {"message", "正在连接"}};
    std::vector<core::Operation> rows{
        {"PanelState", {}, answer(OrderedJson{{"connected", false}, {"ws_text", "未连接"}})},
        {"GetConfig", {}, answer(OrderedJson{{"ws_url", "ws://127.0.0.1:1"}})},
        {"SaveConfig", {ArgKind::Object}, answer(nullptr)},
        {"ListAccounts", {}, answer(OrderedJson::array())},
        {"SaveAccount", {ArgKind::Object}, answer(nullptr)},
        {"DeleteAccount", {ArgKind::Text}, refuse},
        {"UseAccount", {ArgKind::Text}, answer(nullptr)},
        {"ConnectBot", {}, answer(outcome)},
        {"DisconnectBot", {}, answer(outcome)},
        {"TestSavedConnection", {}, answer(outcome)},
        {"ReadLogsAfter", {ArgKind::Text, ArgKind::Integer}, answer(OrderedJson{{"logs", OrderedJson::array()}, {"last", 0}})},
        {"ClearLogs", {}, answer(nullptr)},
        {"OffiList", {}, answer(OrderedJson::array())},
        {"OffiDel", {ArgKind::Text}, refuse},
        {"SetGroup", {ArgKind::Integer, ArgKind::Object}, answer(OrderedJson{{"ok", false}, {"message", "不在群中"}})},
        {"GroupActions", {ArgKind::Integer, ArgKind::Integer, ArgKind::Integer}, answer(OrderedJson{{"ok", true}})},
    };
    return core::OpTable(std::move(rows));
}

web::WebOptions options(const platform::Clock& clock) {
    web::WebOptions o;
    o.clock = &clock;
    return o;
}

// Time is a virtual clock moved on by a second per input: no timer thread, and the lock-outs,
// session expiry and log summaries still come due.
struct Panel {
    platform::VirtualClock clock;
    core::OpTable ops = operations();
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
