#include "onebot/dial_in.hpp"

#include <charconv>

#include "base/strings.hpp"
#include "platform/crypto.hpp"

namespace orvinex::onebot {

namespace {

// The token the peer sent: "Authorization: Bearer …", else the access_token query parameter.
std::optional<std::string> sentToken(const platform::WsUpgradeRequest& req) {
    const std::string auth = req.header("authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (auth.size() >= kBearer.size() && asciiLower(auth.substr(0, kBearer.size())) == asciiLower(kBearer))
        return auth.substr(kBearer.size());
    return req.queryParam("access_token");
}

}  // namespace

int64_t dialInSelfId(const platform::WsUpgradeRequest& req) {
    const std::string text = trim(req.header("x-self-id"));
    int64_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end != text.data() + text.size() || id <= 0) return 0;
    return id;
}

std::optional<DialInVerdict> judgeDialIn(const platform::WsUpgradeRequest& req, const std::string& token,
                                         int64_t knownSelf, bool busy) {
    if (!token.empty()) {
        const auto sent = sentToken(req);
        if (!sent) return DialInVerdict{401, "缺少访问令牌"};
        if (!platform::constantTimeEqual(*sent, token)) return DialInVerdict{401, "访问令牌不符"};
    }
    const int64_t self = dialInSelfId(req);
    if (self == 0) return DialInVerdict{400, "缺少 X-Self-ID 请求头"};
    if (knownSelf != 0 && self != knownSelf)
        return DialInVerdict{403, fmt::format("X-Self-ID {} 不是本账号（{}）", self, knownSelf)};
    // One connection carries both events and calls; an API-only or event-only client would
    // need a second one.
    const std::string role = trim(req.header("x-client-role"));
    if (!role.empty() && asciiLower(role) != "universal")
        return DialInVerdict{400, fmt::format("不支持的 X-Client-Role：{}（请使用 Universal）", role)};
    if (busy) return DialInVerdict{409, "已有连接在线，一次只接受一个连接"};
    return std::nullopt;
}

}  // namespace orvinex::onebot
