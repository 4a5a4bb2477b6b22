#include "platform/ws_endpoint.hpp"

#include <string_view>

#include "base/url.hpp"

namespace orvinex::platform {

Result<WsEndpoint> parseWsEndpoint(const std::string& text) {
    auto url = parseUrl(text);
    if (!url) return wrap(url.error(), "地址无效：{}");
    WsEndpoint ep;
    if (url->scheme == "wss") ep.tls = true;
    else if (url->scheme != "ws") return fail("不支持的协议：{}", url->scheme);
    if (url->host.empty()) return fail("地址缺少主机");
    ep.host = url->host;
    ep.port = std::to_string(url->portOr(ep.tls ? 443 : 80));
    ep.hostHeader = url->hostHeader();
    ep.target = url->requestTarget();
    return ep;
}

namespace {

bool headerSafe(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

}  // namespace

bool upgradeHeadersSafe(const WsEndpoint& ep, const WsOptions& options) {
    bool safe = headerSafe(ep.target) && headerSafe(ep.hostHeader) && headerSafe(options.userAgent);
    for (const auto& [name, value] : options.headers)
        safe = safe && !name.empty() && headerSafe(name) && headerSafe(value) && name.find(':') == std::string::npos;
    return safe;
}

}  // namespace orvinex::platform
