#include "app/link_ops.hpp"

#include "app/app.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "onebot/ws_probe.hpp"

namespace orvinex::app {

OrderedJson toJson(const TestResult& r) {
    return OrderedJson{{"success", r.success}, {"message", r.message}, {"latency_ms", r.latency_ms}};
}

TestResult testConnection(App& app, std::string_view rawUrl, std::string_view rawToken) {
    const std::string url = trim(rawUrl);
    const std::string token = trim(rawToken);
    if (url.empty()) return {false, "请先填写 WS 地址", 0};
    app.emitLog(kInfo, "开始连接测试：{}", maskUrlSecrets(url));
    auto probe = onebot::wsProbe(url, token, std::chrono::seconds(5));
    if (!probe.status) {
        std::string text = probe.status.error().message();
        if (contains(text, "x509") || contains(text, "certificate"))
            text += "（若为自签名证书，请改用 ws:// 或将证书装入系统）";
        logErr("[连接]", "连接测试失败：{}", maskUrlSecrets(text));
        return {false, "连接失败：" + text, probe.latencyMs};
    }
    const int status = *probe.status;
    if (status == 101) {
        logLine("[连接]", "连接测试成功：握手 101，耗时 {}ms", probe.latencyMs);
        return {true, "WebSocket 握手成功，服务端已接受连接", probe.latencyMs};
    }
    logLine("[连接]", "连接测试未通过：HTTP {}", status);
    return {false, onebot::wsStatusText(status), probe.latencyMs};
}

}  // namespace orvinex::app
