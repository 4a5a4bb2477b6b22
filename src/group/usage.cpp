#include "group/usage.hpp"

#include "base/strings.hpp"

namespace orvinex::group {

namespace {

enum class Arg {
    Member,  // meant when a mention or a number follows ("踢球" is chat, "踢123x" is not)
    Any,     // the word itself is no chat: anything after it means the command
};

struct Usage {
    std::string_view word;
    Arg arg;
    std::string_view text;
};

// Longer words first where one begins another ("踢黑" before "踢").
constexpr Usage kUsages[] = {
    {"踢黑", Arg::Member, "用法：踢黑@x（踢出并拉黑）"},
    {"踢", Arg::Member, "用法：踢@x（踢黑@x 踢出并拉黑）"},
    {"禁言", Arg::Member, "用法：禁言@x 时间（默认分钟，如：禁言@x 10、也可 10分钟 / 2小时 / 1天）"},
    {"解禁", Arg::Member, "用法：解禁@x"},
    {"撤以上", Arg::Any, "用法：撤以上条数（如：撤以上5，撤回最近 5 条消息）"},
    {"撤回", Arg::Member, "用法：撤回@x 条数（如：撤回@123 3）"},
    {"改名", Arg::Member, "用法：改名@x 内容"},
    {"取消锁定", Arg::Member, "用法：取消锁定@x 或 取消锁定QQ号"},
    {"锁定", Arg::Member, "用法：锁定@x 名片内容"},
    {"针对禁言", Arg::Any, "用法：针对禁言@x（其发言将被禁言），或 针对禁言10分钟（设置时长）"},
    {"针对撤回", Arg::Any, "用法：针对撤回@x（其发言将被撤回）"},
    {"删除针对", Arg::Any, "用法：删除针对@x 或 删除针对QQ号"},
    {"删定时任务", Arg::Any, "用法：删定时任务序号（如：删定时任务1；查定时任务列表 可看序号）"},
    {"删循环任务", Arg::Any, "用法：删循环任务序号（如：删循环任务1；查循环任务列表 可看序号）"},
    {"查定时任务", Arg::Any, "用法：查定时任务序号（如：查定时任务1），或 查定时任务列表"},
    {"查循环任务", Arg::Any, "用法：查循环任务序号（如：查循环任务1），或 查循环任务列表"},
    {"查违规", Arg::Member, "用法：查违规@x（查看成员有效期内的违规记录）"},
    {"清违规", Arg::Member, "用法：清违规@x（清除成员的违规记录，可在操作记录中撤销）"},
    {"放行", Arg::Member, "用法：放行@x（让新成员提前离开新人沙盒）"},
};

// A mention or a QQ number (ASCII or full-width digits) comes first.
bool namesSomeone(std::string_view rest) {
    rest = trimView(rest);
    if (rest.empty()) return false;
    const unsigned char c = static_cast<unsigned char>(rest.front());
    if (c == '@' || (c >= '0' && c <= '9')) return true;
    return rest.starts_with("＠") || (rest.size() >= 3 && rest.substr(0, 2) == "\xEF\xBC" &&
                                       static_cast<unsigned char>(rest[2]) >= 0x90 &&
                                       static_cast<unsigned char>(rest[2]) <= 0x99);
}

}  // namespace

std::optional<std::string> usageFor(std::string_view text) {
    text = trimView(text);
    for (const auto& u : kUsages) {
        if (!text.starts_with(u.word)) continue;
        const std::string_view rest = text.substr(u.word.size());
        if (u.arg == Arg::Member && !namesSomeone(rest)) return std::nullopt;
        return std::string(u.text);
    }
    return std::nullopt;
}

}  // namespace orvinex::group
