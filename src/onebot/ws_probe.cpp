#include "onebot/ws_probe.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "platform/crypto.hpp"

namespace orvinex::onebot {

namespace {

using Clock = std::chrono::steady_clock;

// A refusal frame is tiny; anything much bigger is a real event, not a refusal.
constexpr uint64_t kMaxFirstFrame = 64 * 1024;
constexpr int kMaxHeaderLines = 200;

enum Opcode : unsigned { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

uint64_t bigEndian(std::string_view bytes) {
    uint64_t v = 0;
    for (unsigned char c : bytes) v = (v << 8) | c;
    return v;
}

// Reads the rest of the 101 response and the server's first data frame (minimal decoding:
// FIN/opcode byte, 7/16/64-bit length, optional mask). True only for a JSON frame with
// retcode 1403. A close frame, the end of the stream or the deadline mean no refusal.
bool firstFrameRefuses(platform::TcpStream& stream) {
    for (int i = 0;; ++i) {
        auto line = stream.readLine();
        if (!line || i >= kMaxHeaderLines) return false;
        if (*line == "\r\n" || *line == "\n") break;
    }
    while (true) {
        auto head = stream.readExactly(2);
        if (!head) return false;
        unsigned opcode = static_cast<unsigned char>((*head)[0]) & 0x0F;
        bool masked = (static_cast<unsigned char>((*head)[1]) & 0x80) != 0;
        uint64_t length = static_cast<unsigned char>((*head)[1]) & 0x7F;
        if (length == 126 || length == 127) {
            auto ext = stream.readExactly(length == 126 ? 2 : 8);
            if (!ext) return false;
            length = bigEndian(*ext);
        }
        if (length > kMaxFirstFrame) return false;
        std::string mask;
        if (masked) {
            auto m = stream.readExactly(4);
            if (!m) return false;
            mask = *m;
        }
        auto payload = stream.readExactly(static_cast<std::size_t>(length));
        if (!payload) return false;
        if (masked)
            for (std::size_t i = 0; i < payload->size(); ++i) (*payload)[i] ^= mask[i % 4];
        if (opcode == kPing || opcode == kPong) continue;
        if (opcode != kText && opcode != kBinary && opcode != kContinuation) return false;
        auto json = parseJson(*payload);
        if (!json || !json->is_object()) return false;
        auto retcode = json->find("retcode");
        return retcode != json->end() && retcode->is_number_integer() && retcode->get<int64_t>() == 1403;
    }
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
    auto stream = platform::tcpConnect(address.host, address.port, address.scheme == "wss", timeout);
    if (!stream) return wrap(stream.error(), "无法建立连接（{}）: {}", address.hostPort);

    auto nonce = platform::randomBytes(16);
    if (!nonce) return std::unexpected(nonce.error());

    std::string request = fmt::format(
        "GET {} HTTP/1.1\r\n"
        "Host: {}\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Key: {}\r\n"
        "Sec-WebSocket-Version: 13\r\n",
        address.target, address.hostHeader, platform::base64Encode(*nonce));
    if (std::string t = cleanToken(token); !t.empty()) request += "Authorization: Bearer " + t + "\r\n";
    request += "User-Agent: Corvanta-WS/1.0\r\n\r\n";
    if (auto w = (*stream)->writeAll(request); !w) return wrap(w.error(), "发送握手请求失败: {}");

    auto line = (*stream)->readLine(4096);
    if (!line) return wrap(line.error(), "未收到有效握手响应: {}");
    std::string statusLine = trim(*line);
    auto parts = fields(statusLine);
    if (parts.size() < 2) return fail("握手响应格式异常: {}", quoteText(statusLine));
    auto status = parseInt64(parts[1]);
    if (!status || *status < INT32_MIN || *status > INT32_MAX) return fail("握手状态码解析失败: {}", quoteText(parts[1]));

    WsHandshake result;
    result.status = static_cast<int>(*status);
    if (result.status == 101) {
        (*stream)->clearDeadline();
        result.stream = std::move(*stream);
    } else {
        (*stream)->close();
    }
    return result;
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
    if (handshake->status == 101) {
        handshake->stream->setDeadline(Clock::now() + firstFrameWait);
        if (firstFrameRefuses(*handshake->stream)) {
            out.status = 401;
            out.refusedAfterUpgrade = true;
        }
        handshake->stream->close();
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
