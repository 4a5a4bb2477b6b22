#include "moderation/permissions.hpp"

#include <algorithm>
#include <sstream>

#include <unistd.h>

#include "base/lists.hpp"
#include "base/strings.hpp"
#include "core/brand.hpp"
#include "core/log.hpp"
#include "group/confirm.hpp"
#include "group/switches.hpp"
#include "group/confirm.hpp"
#include "group/pipeline.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace orvinex::moderation {

using namespace std::chrono_literals;
using core::logErr;
using core::logLine;
using core::GroupCfg;
using group::saveCfg;

namespace {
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
    auto status = platform::readFile("/proc/self/status");
    if (!status) return 1;
    std::istringstream in(*status);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("Threads:")) {
            auto n = parseInt64(trim(std::string_view(line).substr(8)));
            return n ? *n : 1;
        }
    return 1;
}

// Writes config.json after a change and answers; a failed write adds the same note as a
// failed group save.
void saveConfigReply(Engine& eng, const Event& e, const std::string& text) {
    if (auto saved = eng.config().save(); !saved) {
        logErr("[配置]", "保存失败: {}", saved.error());
        eng.reply(e, text + "\n（注意：配置保存失败，重启后可能丢失）");
        return;
    }
    eng.reply(e, text);
}

const group::SwitchCmd kPermSwitch[] = {
    {"开群权限", "关群权限", &GroupCfg::perm_on, group::SwitchRights::Owner, "群权限当前已开", "群权限当前已关",
     "已开启群权限\n默认权限：群主/管理员可使用基础指令\n群主可发送 加权限@x 授权普通成员",
     "已关闭群权限（授权名单保留但暂不生效）"},
};
const group::SwitchCmd kMenuPermSwitch[] = {
    {"开菜单权限", "关菜单权限", &GroupCfg::menu_perm_on, group::SwitchRights::Caller, "菜单权限当前已开",
     "菜单权限当前已关", "已开启菜单权限\n（普通成员调用菜单不再响应且无提示，管理员与授权成员不受影响）",
     "已关闭菜单权限（所有人可查看菜单）"},
};

// The resident memory of the process (what the system counts against it), in MiB.
double residentMegabytes() {
    auto statm = platform::readFile("/proc/self/statm");
    if (!statm) return 0;
    std::istringstream in(*statm);
    std::size_t size = 0, resident = 0;
    if (!(in >> size >> resident)) return 0;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}
}  // namespace

namespace {
bool permAddRemove(Engine& eng, const Event& e, const GroupCfgPtr& gc, std::string_view arg, bool add) {
    auto qq = group::parseAt(arg);
    if (!qq) {
        if (!isOwnerOrMaster(eng, e)) return false;
        eng.reply(e, add ? "用法：加权限@x（@需要授权的成员）" : "用法：删权限@x（@需要移除授权的成员）");
        return true;
    }
    if (!requireOwner(eng, e)) return true;
    if (!gc->perm_on) {
        eng.reply(e, std::string(kPermOff));
        return true;
    }
    const bool present = listed(gc->extra_perms, *qq);
    if (add) {
        if (present) {
            eng.reply(e, "该成员已在授权名单中");
            return true;
        }
        saveCfg(eng, e, [&](GroupCfg& c) { c.extra_perms.push_back(*qq); },
                fmt::format("已授权 {} 使用基础指令（当前授权 {} 人）", *qq, gc->extra_perms.size() + 1));
    } else {
        if (!present) {
            eng.reply(e, "该成员不在授权名单中");
            return true;
        }
        saveCfg(eng, e, [&](GroupCfg& c) { std::erase(c.extra_perms, *qq); },
                fmt::format("已移除 {} 的授权（当前授权 {} 人）", *qq, gc->extra_perms.size() - 1));
    }
    return true;
}
}  // namespace

namespace {
using group::CommandContext;
using group::Match;

// Answers "请先开启群权限" when the group's permissions are off; true then.
bool permOff(const CommandContext& c) {
    if (c.group->perm_on) return false;
    c.reply(std::string(kPermOff));
    return true;
}

// "刷新群权限".
bool refreshPerms(const CommandContext& c, std::string_view) {
    Engine& eng = c.actions;
    if (!requireOwner(eng, c.event) || permOff(c)) return true;
    const std::size_t n = c.group->extra_perms.size();
    saveCfg(eng, c.event, [](GroupCfg& g) { g.extra_perms.clear(); },
            n > 0 ? fmt::format("已刷新群权限：清除自定义授权 {} 个\n恢复默认：群主/管理员可使用基础指令", n)
                  : "已刷新群权限：当前无自定义授权\n默认权限：群主/管理员可使用基础指令");
    return true;
}

// "清空权限".
bool clearPerms(const CommandContext& c, std::string_view) {
    Engine& eng = c.actions;
    if (!requireOwner(eng, c.event) || permOff(c)) return true;
    saveCfg(eng, c.event, [](GroupCfg& g) { g.extra_perms.clear(); },
            fmt::format("已清空自定义授权 {} 个（群主/管理员权限不受影响）", c.group->extra_perms.size()));
    return true;
}

// "我的身份".
bool whoAmI(const CommandContext& c, std::string_view) {
    const Event& e = c.event;
    std::string circle = "普通成员";
    if (isMaster(c.actions, e)) circle = "全局主人";
    else if (e.sender.role == "admin") circle = "管理员";
    else if (e.sender.role == "owner") circle = "群主";
    else if (c.group->perm_on && listed(c.group->extra_perms, e.user_id)) circle = "授权成员";
    c.reply("你的身份：" + circle);
    return true;
}

// The commands in the order they are recognised; the first whose word matches decides.
constexpr group::CommandRoute<> kPermRoutes[] = {
    {"刷新群权限", Match::Whole, refreshPerms},
    {"加权限", Match::Prefix,
     [](const CommandContext& c, std::string_view a) { return permAddRemove(c.actions, c.event, c.group, a, true); }},
    {"删权限", Match::Prefix,
     [](const CommandContext& c, std::string_view a) { return permAddRemove(c.actions, c.event, c.group, a, false); }},
    {"清空权限", Match::Whole, clearPerms},
    {"我的身份", Match::Whole, whoAmI},
};

// "开被邀同意" and the other switches of the bot configuration.
bool configSwitch(const CommandContext& c) {
    Engine& eng = c.actions;
    for (const auto& s : kConfigSwitches) {
        if (c.text != s.on && c.text != s.off) continue;
        const bool want = c.text == s.on;
        if ((*eng.config().get()).*s.field == want) {
            c.reply(std::string(want ? s.alreadyOn : s.alreadyOff));
            return true;
        }
        eng.config().update([&](core::Config& cfg) { cfg.*s.field = want; });
        saveConfigReply(eng, c.event, std::string(want ? s.turnedOn : s.turnedOff));
        return true;
    }
    return false;
}

// "退出本群".
bool leaveHere(const CommandContext& c, std::string_view) {
    Engine& eng = c.actions;
    c.reply("收到，正在退出本群…");
    const int64_t g = c.groupId();
    eng.scope().spawn("执行退群时发生错误", [&eng, g] { botLeaveGroup(eng, g, g); });
    return true;
}

// "更新程序".
bool selfUpdate(const CommandContext& c, std::string_view) {
    Engine& eng = c.actions;
    if (const auto& update = eng.registry().services.selfUpdate.fn())
        eng.scope().spawn("self-update", [update, e = c.event] { update(e); });
    return true;
}

// A word of the bot configuration set by a master's command: the usage line (with the
// current value) when none is given, a refusal past `most` characters, else saved and the
// change reported.
struct ConfigWord {
    std::string core::Config::*field;
    std::size_t most;
    std::string (*usage)(const core::Config& cfg);
    std::string_view tooLong;
    std::string (*done)(const std::string& value);
};

bool setConfigWord(const CommandContext& c, std::string_view rest, const ConfigWord& w) {
    Engine& eng = c.actions;
    const std::string value = trim(rest);
    if (value.empty()) {
        c.reply(w.usage(*eng.config().get()));
        return true;
    }
    if (countCodePoints(value) > w.most) {
        c.reply(std::string(w.tooLong));
        return true;
    }
    eng.config().update([&](core::Config& cfg) { cfg.*w.field = value; });
    saveConfigReply(eng, c.event, w.done(value));
    return true;
}

// "设置群管标题xxx".
constexpr ConfigWord kBrand{
    &core::Config::brand, 12,
    [](const core::Config& cfg) {
        return "用法：设置群管标题xxx\n（子菜单标题将变为「xxx · 模块名」）\n当前标题：" + core::brandWord(cfg);
    },
    "设置失败：标题过长（限 12 字以内）",
    [](const std::string& title) {
        return "✔ 群管标题已设置为「" + title + "」\n所有子菜单标题已同步为「" + title + " · 模块名」";
    }};

// "设置群管名称xxx".
constexpr ConfigWord kBotName{
    &core::Config::bot_name, 8,
    [](const core::Config& cfg) {
        const std::string current = core::botName(cfg);
        return "用法：设置群管名称xxx\n（相关指令与文案称呼全量同步，如「" + current + "菜单」）\n当前名称：" + current;
    },
    "设置失败：名称过长（限 8 字以内）",
    [](const std::string& name) {
        return "✔ 群管名称已设置为「" + name + "」\n指令与文案已全量同步（如「" + name + "菜单」「" + name +
               "时长」）\n旧称呼触发词已失效";
    }};

// "退群 群号".
bool leaveGroup(const CommandContext& c, std::string_view rest) {
    Engine& eng = c.actions;
    auto g = parseInt64(trim(rest));
    if (!g || *g < 1) {
        c.reply("用法：退群 群号（退出当前群请发送「退出本群」）");
        return true;
    }
    const int64_t here = c.groupId(), target = *g;
    c.reply(target == here ? std::string("收到，正在退出本群…") : fmt::format("收到，正在退出群 {}…", target));
    eng.scope().spawn("执行退群时发生错误", [&eng, target, here] { botLeaveGroup(eng, target, here); });
    return true;
}

// The masters' commands after the switches, in the order they are recognised.
constexpr group::CommandRoute<> kMasterRoutes[] = {
    {"退出本群", Match::Whole, leaveHere},
    {"更新程序", Match::Whole, selfUpdate},
    {"设置群管标题", Match::Prefix, [](const CommandContext& c, std::string_view a) { return setConfigWord(c, a, kBrand); }},
    {"设置群管名称", Match::Prefix, [](const CommandContext& c, std::string_view a) { return setConfigWord(c, a, kBotName); }},
    {"退群", Match::Prefix, leaveGroup},
};
}  // namespace

bool handlePermCmd(const group::CommandContext& c) {
    return group::handleSwitch(c.actions, c.event, c.group, c.text, kPermSwitch) || group::runRoutes(kPermRoutes, c);
}

bool handleMasterCmd(const group::CommandContext& c) {
    if (!isMaster(c.actions, c.event)) return false;
    return group::handleSwitch(c.actions, c.event, c.group, c.text, kMenuPermSwitch) || configSwitch(c) ||
           group::runRoutes(kMasterRoutes, c);
}

void botLeaveGroup(Engine& eng, int64_t group, int64_t reportTo) {
    if (auto r = eng.link().actions().leaveGroup(group); !r) {
        logLine("[退群]", "退出群 {} 失败: {}", group, r.error());
        (void)eng.sendGroupWait(reportTo, onebot::Message{onebot::textSeg(fmt::format("退群 {} 失败：{}", group, r.error()))});
        return;
    }
    eng.link().actions().removeCachedGroup(group);
    logLine("[指令]", "主人指令退出群 {}", group);
    if (group != reportTo)
        (void)eng.sendGroupWait(reportTo, onebot::Message{onebot::textSeg(fmt::format("已退出群 {}", group))});
}

std::string statusText(Engine& eng) {
    auto uptime = std::chrono::duration_cast<std::chrono::seconds>(eng.clock().now() - eng.link().startAt());
    const std::size_t groups = eng.groups().count();
    const double residentMb = residentMegabytes();
    std::vector<std::string> lines = {
        "Lumeris · 雾橙状态",
        "-",
        "运行时长：" + fmtDur(uptime),
        std::string("连接状态：") + (eng.link().link().online() ? "已连接" : "未连接"),
        fmt::format("管理群组：{} 个", groups),
        fmt::format("待保存的群设置：{} 个", eng.groups().pendingCount()),
        fmt::format("收到消息：{} 条", eng.link().stats().snapshot().msgIn),
        fmt::format("发送消息：{} 条", eng.link().stats().snapshot().msgOut),
        fmt::format("检测违规：{} 次", eng.link().stats().snapshot().detected),
        fmt::format("撤回处理：{} 次", eng.link().stats().snapshot().recalled),
        fmt::format("操作核实：已确认 {} 项，未生效 {} 项", eng.confirmations().confirmed(),
                    eng.confirmations().unconfirmed()),
        fmt::format("内存占用：{:.1f} MB", residentMb),
        fmt::format("后台线程：{} 个", std::max<int64_t>(1, liveThreads())),
        "启动时间：" + eng.clock().formatDateTime(eng.link().startAt()),
    };
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

void handleUptime(Engine& eng, const Event& e) { eng.reply(e, statusText(eng)); }

void Permissions::wire(group::Registry& reg) {
    reg.route(group::Route::Perm, name(), handlePermCmd);
    reg.route(group::Route::Master, name(), handleMasterCmd);
    reg.route(group::Route::Uptime, name(), [this](const group::CommandContext& c) {
        if (c.text != "雾橙时长") return false;
        handleUptime(eng_, c.event);
        return true;
    });
}

}  // namespace orvinex::moderation
