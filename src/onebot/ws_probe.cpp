#include "onebot/ws_probe.hpp"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"

namespace orvinex::onebot {

namespace {

using Clock = std::chrono::steady_clock;

// A refusal frame is tiny; anything much bigger is a real event, not a refusal.
constexpr std::size_t kMaxFirstFrame = 64 * 1024;

// Waits up to `wait` for the peer's first message: true only for a JSON object with
// retcode 1403. The end of the connection or the deadline mean no refusal.
bool firstFrameRefuses(platform::WsConnection& conn, std::chrono::milliseconds wait) {
    auto verdict = std::make_shared<std::promise<bool>>();
    auto decided = std::make_shared<std::atomic<bool>>(false);
    auto decide = [verdict, decided](bool refused) {
        if (!decided->exchange(true)) verdict->set_value(refused);
    };
    auto future = verdict->get_future();
    conn.startReading(
        [decide](std::string_view frame) {
            auto json = parseJson(frame);
            bool refused = false;
            if (json && json->is_object()) {
                auto retcode = json->find("retcode");
                refused = retcode != json->end() && retcode->is_number_integer() && retcode->get<int64_t>() == 1403;
            }
            decide(refused);
        },
        [decide](Error) { decide(false); });
    return future.wait_for(wait) == std::future_status::ready && future.get();
}

std::string cleanToken(std::string_view token) {
    std::string t;
    for (char c : token)
        if (c != '\r' && c != '\n') t += c;
    return trim(t);
}

}  // namespace

Result<WsAddress> wsPrepare(std::string_view url) {
    std::string text = trim(url);
    if (text.empty()) return fail("WS 地址不能为空");
    if (!contains(text, "://")) text = "ws://" + text;
    auto parsed = parseUrl(text);
    if (!parsed) return wrap(parsed.error(), "地址解析失败: {}");

    WsAddress a;
    if (parsed->scheme == "ws" || parsed->scheme == "wss") a.scheme = parsed->scheme;
    else if (parsed->scheme == "http") a.scheme = "ws";
    else if (parsed->scheme == "https") a.scheme = "wss";
    else return fail("不支持的协议: {}", parsed->scheme);

    if (parsed->host.empty()) return fail("缺少主机或端口");
    a.host = parsed->host;
    a.port = parsed->portOr(a.scheme == "wss" ? 443 : 80);
    a.hostHeader = parsed->hostHeader();
    std::string bracketed = contains(a.host, ":") ? "[" + a.host + "]" : a.host;
    a.hostPort = fmt::format("{}:{}", bracketed, a.port);
    a.target = parsed->requestTarget();
    return a;
}

Result<WsHandshake> wsHandshake(const WsAddress& address, std::string_view token, std::chrono::milliseconds timeout) {
    platform::WsOptions options;
    options.handshakeTimeout = timeout;
    options.idleTimeout = std::chrono::milliseconds(0);
    options.maxMessageBytes = kMaxFirstFrame;
    options.userAgent = "Corvanta-WS/1.0";
    if (std::string t = cleanToken(token); !t.empty()) options.headers.emplace_back("Authorization", "Bearer " + t);

    platform::WsDialReport report;
    auto conn = platform::wsDial(address.scheme + "://" + address.hostHeader + address.target, options, &report);
    WsHandshake result;
    if (conn) {
        result.status = 101;
        result.connection = std::move(*conn);
        return result;
    }
    if (!report.connected) return wrap(conn.error(), "无法建立连接（{}）: {}", address.hostPort);
    if (report.status != 0) {
        // The answer was read; only its status counts (an upgrade the client did not accept
        // still answered 101).
        result.status = report.status;
        return result;
    }
    if (!report.statusLine.empty()) {
        std::string statusLine = trim(report.statusLine);
        auto parts = fields(statusLine);
        if (parts.size() < 2) return fail("握手响应格式异常: {}", quoteText(statusLine));
        auto status = parseInt64(parts[1]);
        if (!status || *status < INT32_MIN || *status > INT32_MAX)
            return fail("握手状态码解析失败: {}", quoteText(parts[1]));
    }
    return fail("未收到有效握手响应: {}", report.cause.empty() ? conn.error().message() : report.cause);
}

WsProbeResult wsProbe(std::string_view url, std::string_view token, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds firstFrameWait) {
    WsProbeResult out;
    auto address = wsPrepare(url);
    if (!address) {
        out.status = std::unexpected(address.error());
        return out;
    }
    auto start = Clock::now();
    auto handshake = wsHandshake(*address, token, timeout);
    out.latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (!handshake) {
        out.status = std::unexpected(handshake.error());
        return out;
    }
    out.status = handshake->status;
    if (handshake->connection) {
        if (firstFrameRefuses(*handshake->connection, firstFrameWait)) {
            out.status = 401;
            out.refusedAfterUpgrade = true;
        }
        handshake->connection->close();
    }
    return out;
}

std::string wsStatusText(int status) {
    switch (status) {
        case 200: return "端口可达，但目标不是 WebSocket 服务（HTTP 200），请确认端口";
        case 401:
        case 403: return fmt::format("服务端拒绝访问（HTTP {}）：Token 校验未通过，请检查 Token", status);
        case 404: return "服务端返回 404：未找到该 WS 路径，请检查端口与路径";
        default: return fmt::format("握手被拒绝（HTTP {}）", status);
    }
}

}  // namespace orvinex::onebot
