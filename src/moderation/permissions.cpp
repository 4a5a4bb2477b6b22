#include "moderation/permissions.hpp"

#include <algorithm>
#include <fstream>

#include <malloc.h>
#include <unistd.h>

#include "core/log.hpp"
#include "base/lists.hpp"
#include "base/strings.hpp"
#include "core/brand.hpp"
#include "group/pipeline.hpp"
#include "platform/clock.hpp"

namespace orvinex::moderation {

using namespace std::chrono_literals;
using core::logErr;
using core::logLine;
using core::GroupCfg;
using group::saveCfg;

namespace {
constexpr std::string_view kNeedManager = "权限不足：需要群主/管理员/授权成员身份";
constexpr std::string_view kNeedOwner = "权限不足：需要群主或全局主人身份";
constexpr std::string_view kPermOff = "请先开启群权限（发送：开群权限）";


// A switch command of the bot configuration.
struct ConfigSwitch {
    std::string_view on, off;
    bool core::Config::*field;
    std::string_view alreadyOn, alreadyOff, turnedOn, turnedOff;
};
const ConfigSwitch kConfigSwitches[] = {
    {"开被邀同意", "关被邀同意", &core::Config::group_invite_agree, "被邀同意当前已开", "被邀同意当前已关",
     "已开启被邀同意\n（他人拉机器人进群将自动同意）", "已关闭被邀同意\n（进群邀请需手动处理）"},
    {"开被加同意", "关被加同意", &core::Config::friend_add_agree, "被加同意当前已开", "被加同意当前已关",
     "已开启被加同意\n（他人申请加机器人好友将自动同意）", "已关闭被加同意\n（好友申请需手动处理）"},
};

// Live threads of the process, the closest thing to a count of running tasks.
int64_t liveThreads() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("Threads:")) {
            auto n = parseInt64(trim(std::string_view(line).substr(8)));
            return n ? *n : 1;
        }
    return 1;
}

void saveConfig(Bot& bot) { (void)bot.config().save(); }

// Bytes of heap in use; where the allocator keeps no statistics (a sanitizer's), the
// resident memory of the process.
double heapMegabytes() {
    struct mallinfo2 mi = mallinfo2();
    std::size_t bytes = mi.uordblks + mi.hblkhd;
    if (bytes == 0) {
        std::ifstream statm("/proc/self/statm");
        std::size_t size = 0, resident = 0;
        if (statm >> size >> resident) bytes = resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    }
    return static_cast<double>(bytes) / 1048576.0;
}
}  // namespace

bool isMaster(Bot& bot, const Event& e) { return bot.config().get()->isMaster(e.user_id); }

bool isOwnerOrMaster(Bot& bot, const Event& e) { return isMaster(bot, e) || e.sender.role == "owner"; }

bool isManager(Bot& bot, const Event& e, const GroupCfgPtr& gc) {
    if (isOwnerOrMaster(bot, e) || e.sender.role == "admin") return true;
    return gc && gc->perm_on && listed(gc->extra_perms, e.user_id);
}

bool requireManager(Bot& bot, const Event& e, const GroupCfgPtr& gc) {
    if (isManager(bot, e, gc)) return true;
    bot.reply(e, std::string(kNeedManager));
    return false;
}

bool requireOwner(Bot& bot, const Event& e) {
    if (isOwnerOrMaster(bot, e)) return true;
    bot.reply(e, std::string(kNeedOwner));
    return false;
}

std::string fmtDur(std::chrono::seconds d) {
    int64_t s = std::max<int64_t>(0, d.count());
    int64_t days = s / 86400, hours = s % 86400 / 3600, minutes = s % 3600 / 60, secs = s % 60;
    if (days > 0) return fmt::format("{}天{}小时{}分{}秒", days, hours, minutes, secs);
    if (hours > 0) return fmt::format("{}小时{}分{}秒", hours, minutes, secs);
    if (minutes > 0) return fmt::format("{}分{}秒", minutes, secs);
    return fmt::format("{}秒", secs);
}

namespace {
bool permAddRemove(Bot& bot, const Event& e, const GroupCfgPtr& gc, std::string_view arg, bool add) {
    auto qq = group::parseAt(arg);
    if (!qq) {
        if (!isOwnerOrMaster(bot, e)) return false;
        bot.reply(e, add ? "用法：加权限@x（@需要授权的成员）" : "用法：删权限@x（@需要移除授权的成员）");
        return true;
    }
    if (!requireOwner(bot, e)) return true;
    if (!gc->perm_on) {
        bot.reply(e, std::string(kPermOff));
        return true;
    }
    const bool present = listed(gc->extra_perms, *qq);
    if (add) {
        if (present) {
            bot.reply(e, "该成员已在授权名单中");
            return true;
        }
        saveCfg(bot, e, [&](GroupCfg& c) { c.extra_perms.push_back(*qq); },
                fmt::format("已授权 {} 使用基础指令（当前授权 {} 人）", *qq, gc->extra_perms.size() + 1));
    } else {
        if (!present) {
            bot.reply(e, "该成员不在授权名单中");
            return true;
        }
        saveCfg(bot, e, [&](GroupCfg& c) { std::erase(c.extra_perms, *qq); },
                fmt::format("已移除 {} 的授权（当前授权 {} 人）", *qq, gc->extra_perms.size() - 1));
    }
    return true;
}
}  // namespace

bool handlePermCmd(Bot& bot, const Event& e, const GroupCfgPtr& gc, const std::string& text) {
    if (text == "开群权限" || text == "关群权限") {
        if (!requireOwner(bot, e)) return true;
        const bool want = text == "开群权限";
        if (gc->perm_on == want) {
            bot.reply(e, want ? "群权限当前已开" : "群权限当前已关");
            return true;
        }
        saveCfg(bot, e, [&](GroupCfg& c) { c.perm_on = want; },
                want ? "已开启群权限\n默认权限：群主/管理员可使用基础指令\n群主可发送 加权限@x 授权普通成员"
                     : "已关闭群权限（授权名单保留但暂不生效）");
        return true;
    }
    if (text == "刷新群权限") {
        if (!requireOwner(bot, e)) return true;
        if (!gc->perm_on) {
            bot.reply(e, std::string(kPermOff));
            return true;
        }
        const std::size_t n = gc->extra_perms.size();
        saveCfg(bot, e, [](GroupCfg& c) { c.extra_perms.clear(); },
                n > 0 ? fmt::format("已刷新群权限：清除自定义授权 {} 个\n恢复默认：群主/管理员可使用基础指令", n)
                      : "已刷新群权限：当前无自定义授权\n默认权限：群主/管理员可使用基础指令");
        return true;
    }
    if (text.starts_with("加权限")) return permAddRemove(bot, e, gc, std::string_view(text).substr(9), true);
    if (text.starts_with("删权限")) return permAddRemove(bot, e, gc, std::string_view(text).substr(9), false);
    if (text == "清空权限") {
        if (!requireOwner(bot, e)) return true;
        if (!gc->perm_on) {
            bot.reply(e, std::string(kPermOff));
            return true;
        }
        saveCfg(bot, e, [](GroupCfg& c) { c.extra_perms.clear(); },
                fmt::format("已清空自定义授权 {} 个（群主/管理员权限不受影响）", gc->extra_perms.size()));
        return true;
    }
    if (text == "我的身份") {
        std::string circle = "普通成员";
        if (isMaster(bot, e)) circle = "全局主人";
        else if (e.sender.role == "admin") circle = "管理员";
        else if (e.sender.role == "owner") circle = "群主";
        else if (gc->perm_on && listed(gc->extra_perms, e.user_id)) circle = "授权成员";
        bot.reply(e, "你的身份：" + circle);
        return true;
    }
    return false;
}

bool handleMasterCmd(Bot& bot, const Event& e, const GroupCfgPtr& gc, const std::string& text) {
    if (!isMaster(bot, e)) return false;
    if (text == "开菜单权限" || text == "关菜单权限") {
        const bool want = text == "开菜单权限";
        if (gc->menu_perm_on == want) {
            bot.reply(e, want ? "菜单权限当前已开" : "菜单权限当前已关");
            return true;
        }
        saveCfg(bot, e, [&](GroupCfg& c) { c.menu_perm_on = want; },
                want ? "已开启菜单权限\n（普通成员调用菜单不再响应且无提示，管理员与授权成员不受影响）"
                     : "已关闭菜单权限（所有人可查看菜单）");
        return true;
    }
    for (const auto& s : kConfigSwitches) {
        if (text != s.on && text != s.off) continue;
        const bool want = text == s.on;
        if ((*bot.config().get()).*s.field == want) {
            bot.reply(e, std::string(want ? s.alreadyOn : s.alreadyOff));
            return true;
        }
        bot.config().update([&](core::Config& c) { c.*s.field = want; });
        saveConfig(bot);
        bot.reply(e, std::string(want ? s.turnedOn : s.turnedOff));
        return true;
    }
    if (text == "退出本群") {
        bot.reply(e, "收到，正在退出本群…");
        const int64_t g = e.group_id;
        bot.spawnTask("leave-group", [&bot, g] { botLeaveGroup(bot, g, g); });
        return true;
    }
    if (text == "更新程序") {
        if (bot.selfUpdate) bot.spawnTask("self-update", [&bot, e] { bot.selfUpdate(e); });
        return true;
    }
    if (text.starts_with("设置群管标题")) {
        const std::string title = trim(std::string_view(text).substr(std::string_view("设置群管标题").size()));
        if (title.empty()) {
            bot.reply(e, "用法：设置群管标题xxx\n（子菜单标题将变为「xxx · 模块名」）\n当前标题：" + core::brandWord());
            return true;
        }
        if (countCodePoints(title) > 12) {
            bot.reply(e, "设置失败：标题过长（限 12 字以内）");
            return true;
        }
        auto c = bot.config().update([&](core::Config& cfg) { cfg.brand = title; });
        core::syncBrand(c.brand, c.bot_name);
        saveConfig(bot);
        bot.reply(e, "✔ 群管标题已设置为「" + title + "」\n所有子菜单标题已同步为「" + title + " · 模块名」");
        return true;
    }
    if (text.starts_with("设置群管名称")) {
        const std::string name = trim(std::string_view(text).substr(std::string_view("设置群管名称").size()));
        if (name.empty()) {
            const std::string current = core::botName();
            bot.reply(e, "用法：设置群管名称xxx\n（相关指令与文案称呼全量同步，如「" + current + "菜单」）\n当前名称：" +
                             current);
            return true;
        }
        if (countCodePoints(name) > 8) {
            bot.reply(e, "设置失败：名称过长（限 8 字以内）");
            return true;
        }
        auto c = bot.config().update([&](core::Config& cfg) { cfg.bot_name = name; });
        core::syncBrand(c.brand, c.bot_name);
        saveConfig(bot);
        bot.reply(e, "✔ 群管名称已设置为「" + name + "」\n指令与文案已全量同步（如「" + name + "菜单」「" + name +
                         "时长」）\n旧称呼触发词已失效");
        return true;
    }
    if (text.starts_with("退群")) {
        auto g = parseInt64(trim(std::string_view(text).substr(std::string_view("退群").size())));
        if (!g || *g < 1) {
            bot.reply(e, "用法：退群 群号（退出当前群请发送「退出本群」）");
            return true;
        }
        const int64_t here = e.group_id, target = *g;
        bot.reply(e, target == here ? std::string("收到，正在退出本群…") : fmt::format("收到，正在退出群 {}…", target));
        bot.spawnTask("leave-group", [&bot, target, here] { botLeaveGroup(bot, target, here); });
        return true;
    }
    return false;
}

void botLeaveGroup(Bot& bot, int64_t group, int64_t reportTo) {
    try {
        auto r = bot.callAPIData("set_group_leave", OrderedJson{{"group_id", group}}, 10s);
        if (!r) {
            logLine("[退群]", "退出群 {} 失败: {}", group, r.error());
            (void)bot.sendGroup(reportTo, onebot::Message{onebot::textSeg(fmt::format("退群 {} 失败：{}", group, r.error()))});
            return;
        }
        bot.removeCachedGroup(group);
        logLine("[指令]", "主人指令退出群 {}", group);
        if (group != reportTo) (void)bot.sendGroup(reportTo, onebot::Message{onebot::textSeg(fmt::format("已退出群 {}", group))});
    } catch (const std::exception& ex) {
        logErr("[异常]", "执行退群时发生错误: {}", ex.what());
    }
}

std::string statusText(Bot& bot) {
    auto uptime = std::chrono::duration_cast<std::chrono::seconds>(bot.clock().now() - bot.startAt());
    const std::size_t groups = bot.groups().count();
    const double heapMb = heapMegabytes();
    std::vector<std::string> lines = {
        "Lumeris · 雾橙状态",
        "-",
        "运行时长：" + fmtDur(uptime),
        std::string("连接状态：") + (bot.online() ? "已连接" : "未连接"),
        fmt::format("管理群组：{} 个", groups),
        fmt::format("哈希表条目：{} 条", groups),
        fmt::format("待落盘条目：{} 条", bot.groups().pendingCount()),
        fmt::format("收到消息：{} 条", bot.msgIn.load()),
        fmt::format("发送消息：{} 条", bot.msgOut.load()),
        fmt::format("检测违规：{} 次", bot.detected.load()),
        fmt::format("撤回处理：{} 次", bot.recalled.load()),
        fmt::format("内存占用：{:.1f} MB", heapMb),
        fmt::format("协程数量：{}", std::max<int64_t>(1, liveThreads())),
        "启动时间：" + platform::formatDateTime(bot.startAt()),
    };
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

void handleUptime(Bot& bot, const Event& e) { bot.reply(e, statusText(bot)); }

}  // namespace orvinex::moderation
