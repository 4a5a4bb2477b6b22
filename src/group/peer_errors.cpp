#include "group/peer_errors.hpp"

#include <algorithm>
#include <cctype>

#include "base/strings.hpp"

namespace orvinex::group {

namespace {

bool hasAny(const std::string& text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return text.find(p) != std::string::npos; });
}

std::string lowered(const std::string& raw) {
    std::string lower = raw;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

}  // namespace

bool isRiskControl(const Error& error) {
    return hasAny(lowered(error.message()),
                  {"风控", "risk", "频繁", "too frequent", "frequency", "rate limit", "账号被限制", "限制使用"});
}

std::string peerFailureText(std::string_view verb, const Error& error) {
    std::string raw = error.message();
    const std::string lower = lowered(raw);
    const std::string v(verb);
    // The bot's own rights first: "bot is not admin" also names an admin.
    if (hasAny(lower, {"no permission", "permission denied", "not admin", "not an admin", "not group admin",
                       "权限不足", "不是管理员", "没有权限", "无权限", "无管理权限"}))
        return "机器人不是管理员，无法" + v;
    if (hasAny(lower, {"admin", "owner", "管理员", "群主"})) return "无法" + v + "管理员或群主";
    if (hasAny(lower, {"timeout", "timed out", "超时"})) return v + "失败：对方没有及时回应，请稍后再试";
    return v + "失败：" + raw;
}

bool isUnknownCall(const Error& error) {
    const std::string text = error.message();
    return contains(text, "retcode=1404") || contains(text, "不支持") || contains(text, "unknown") ||
           contains(text, "Unknown") || contains(text, "not support");
}

}  // namespace orvinex::group
