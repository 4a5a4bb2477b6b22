#include "group/peer_errors.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "base/strings.hpp"

namespace orvinex::group {

namespace {

enum class Shape {
    NoRight,    // "机器人不是管理员，无法" + verb
    Protected,  // "无法" + verb + "管理员或群主"
    Failed,     // verb + "失败：" + the words
};

struct Cause {
    std::initializer_list<std::string_view> parts;  // any of them, compared in lower case
    Shape shape;
    std::string_view words;
};

// Checked in order: the bot's own rights first ("bot is not admin" also names an admin).
const Cause kCauses[] = {
    {{"no permission", "permission denied", "not admin", "not an admin", "not group admin", "权限不足", "不是管理员",
      "没有权限", "无权限", "无管理权限"},
     Shape::NoRight, ""},
    {{"admin", "owner", "管理员", "群主"}, Shape::Protected, ""},
    {{"timeout", "timed out", "超时"}, Shape::Failed, "对方没有及时回应，请稍后再试"},
    {{"尚未连接", "发送失败", "连接已关闭"}, Shape::Failed, "没有连上 OneBot"},
    {{"消息不存在", "message not found", "msg not found", "no such message"}, Shape::Failed, "消息已不存在（可能已被删除）"},
    {{"recall failed"}, Shape::Failed, "消息可能已被删除或超过了可撤回的时间"},
    {{"not in group", "不在群", "member not found"}, Shape::Failed, "成员已不在群内"},
    {{"group not found", "群不存在"}, Shape::Failed, "机器人已不在该群"},
};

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
    const std::string raw = error.message();
    std::string lower = raw;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string v(verb);
    for (const Cause& c : kCauses) {
        const bool hit = std::any_of(c.parts.begin(), c.parts.end(),
                                     [&](std::string_view p) { return lower.find(p) != std::string::npos; });
        if (!hit) continue;
        switch (c.shape) {
            case Shape::NoRight: return "机器人不是管理员，无法" + v;
            case Shape::Protected: return "无法" + v + "管理员或群主";
            case Shape::Failed: return v + "失败：" + std::string(c.words);
        }
    }
    return v + "失败：" + raw;
}

bool isUnknownCall(const Error& error) {
    const std::string text = error.message();
    return contains(text, "retcode=1404") || contains(text, "不支持") || contains(text, "unknown") ||
           contains(text, "Unknown") || contains(text, "not support");
}

}  // namespace orvinex::group
