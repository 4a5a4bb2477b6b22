#include "moderation/bw_lists.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/lists.hpp"
#include "base/strings.hpp"
#include "core/log.hpp"
#include "group/pipeline.hpp"
#include "group/rights.hpp"
#include "group/switches.hpp"
#include "group/menus.hpp"

namespace orvinex::moderation {

using core::GroupCfg;
using core::logErr;
using core::logLine;
using group::requireManager;
using group::requireOwner;

namespace {

constexpr std::string_view kSaveFailedNote = "\n（注意：配置保存失败，重启后可能丢失）";

const group::SwitchCmd kSwitches[] = {
    {"开黑名单踢出", "关黑名单踢出", &GroupCfg::black_kick, group::SwitchRights::Owner, "黑名单踢出当前已开",
     "黑名单踢出当前已关", "已开启黑名单踢出（黑名单成员发言将被踢出本群）", "已关闭黑名单踢出"},
    {"开黑名单提示", "关黑名单提示", &GroupCfg::black_notice, group::SwitchRights::Owner, "黑名单提示当前已开",
     "黑名单提示当前已关", "已开启黑名单提示（黑名单成员发言将被提示）", "已关闭黑名单提示"},
};

std::string usage(std::string_view name) { return fmt::format("用法：{}@x 或 {}QQ号", name, name); }

// A blacklisted sender is dropped before any command, so the group owner, a master or
// the bot itself on a blacklist would be locked out of the group's commands.
bool unblockable(Engine& eng, const Event& e, int64_t x) {
    if (eng.config().get()->isMaster(x) || x == eng.link().link().selfID()) return true;
    if (e.user_id == x && e.sender.role == "owner") return true;
    return eng.link().actions().memberRole(e.group_id, x) == "owner";
}
constexpr std::string_view kUnblockable = "不能将群主、主人或机器人自己加入黑名单（否则将无法再使用本群指令）";

// Removes the first matching entry, keeping the order of the rest.
bool eraseOne(std::vector<int64_t>& list, int64_t x) {
    auto it = std::find(list.begin(), list.end(), x);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

// Query commands: the count, then the entries (the name with the number where the group
// knows it), at most kListShown of them.
constexpr std::size_t kListShown = 50;
std::string listText(Engine& eng, int64_t group, std::string_view what, const std::vector<int64_t>& list) {
    if (list.empty()) return fmt::format("{}暂无成员", what);
    std::string out = fmt::format("{}（{} 人）", what, list.size());
    for (std::size_t i = 0; i < list.size() && i < kListShown; ++i)
        out += fmt::format("\n{}. {}", i + 1, eng.memberLabel(group, list[i]));
    if (list.size() > kListShown) out += fmt::format("\n……另有 {} 人未列出", list.size() - kListShown);
    return out;
}

}  // namespace

bool bwEdit(Engine& eng, const Event& e, const GroupCfgPtr& gc, std::string_view name, std::string_view arg,
            bool black, bool add) {
    auto x = group::parseTarget(arg);
    if (!x) {
        if (!group::isManager(eng, e, gc)) return false;
        eng.reply(e, usage(name));
        return true;
    }
    if (!requireManager(eng, e, gc)) return true;
    const std::string_view which = black ? "黑名单" : "白名单";
    std::vector<int64_t> GroupCfg::*field = black ? &GroupCfg::blacklist : &GroupCfg::whitelist;
    if (add) {
        if (listed((*gc).*field, *x)) {
            eng.reply(e, fmt::format("该成员已在{}中", which));
            return true;
        }
        if (black && unblockable(eng, e, *x)) {
            eng.reply(e, std::string(kUnblockable));
            return true;
        }
        bool added = false;
        group::saveCfgIf(
            eng, e,
            [&](GroupCfg& g) {
                auto& list = g.*field;
                if (!listed(list, *x)) list.push_back(*x), added = true;
            },
            [&] { return added; },
            [&] {
                return black ? fmt::format("已将 {} 加入本群黑名单", eng.memberLabel(e.group_id, *x))
                             : fmt::format("已将 {} 加入本群白名单（豁免词汇检测/撤以上/入群验证）", eng.memberLabel(e.group_id, *x));
            },
            [&] { eng.reply(e, fmt::format("该成员已在{}中", which)); });
        if (added)
            eng.actions().noteList(e.group_id, *x, eng.knownName(e.group_id, *x), black ? "blacklist" : "whitelist",
                                   true, group::commandReason(e, fmt::format("{}{}", name, arg)));
        return true;
    }
    bool removed = false;
    group::saveCfgIf(
        eng, e, [&](GroupCfg& g) { removed = eraseOne(g.*field, *x); }, [&] { return removed; },
        [&] { return fmt::format("已将 {} 移出本群{}", eng.memberLabel(e.group_id, *x), which); },
        [&] { eng.reply(e, fmt::format("该成员不在{}中", which)); });
    if (removed)
        eng.actions().noteList(e.group_id, *x, eng.knownName(e.group_id, *x), black ? "blacklist" : "whitelist", false,
                               group::commandReason(e, fmt::format("{}{}", name, arg)));
    return true;
}

bool gbEdit(Engine& eng, const Event& e, std::string_view name, std::string_view arg, bool black, bool add) {
    if (!group::isMaster(eng, e)) return true;
    auto x = group::parseTarget(arg);
    if (!x) {
        eng.reply(e, usage(name));
        return true;
    }
    const std::string_view which = black ? "全局黑名单" : "全局白名单";
    auto field = black ? &core::Config::global_black : &core::Config::global_white;
    if (add && black && !listed((*eng.config().get()).*field, *x) && unblockable(eng, e, *x)) {
        eng.reply(e, std::string(kUnblockable));
        return true;
    }
    bool changed = false;
    eng.config().update([&](core::Config& c) {
        auto& list = c.*field;
        if (!list) list.emplace();
        changed = add ? !listed(*list, *x) : eraseOne(*list, *x);
        if (add && changed) list->push_back(*x);
    });
    if (!changed) {
        eng.reply(e, add ? fmt::format("该成员已在{}中", which) : fmt::format("该成员不在{}中", which));
        return true;
    }
    eng.actions().noteList(e.group_id, *x, eng.knownName(e.group_id, *x), black ? "global_black" : "global_white", add,
                           group::commandReason(e, fmt::format("{}{}", name, arg)));
    std::string text;
    const std::string who = eng.memberLabel(e.group_id, *x);
    if (add)
        text = black ? fmt::format("已将 {} 加入全局黑名单（所有群生效）", who)
                     : fmt::format("已将 {} 加入全局白名单（豁免词汇检测/撤以上/入群验证，所有群生效）", who);
    else
        text = fmt::format("已将 {} 移出{}", who, which);
    if (auto saved = eng.config().save(); !saved) {
        logErr("[配置]", "保存失败: {}", saved.error());
        text += kSaveFailedNote;
    }
    eng.reply(e, text);
    return true;
}

namespace {
using group::CommandContext;
using group::Match;

// "查本群黑" / "查本群白".
bool showGroupList(const CommandContext& c, bool black) {
    if (!requireManager(c.actions, c.event, c.group)) return true;
    c.reply(listText(c.actions, c.groupId(), black ? "本群黑名单" : "本群白名单", black ? c.group->blacklist : c.group->whitelist));
    return true;
}

// "清空黑白".
bool clearGroupLists(const CommandContext& c, std::string_view) {
    Engine& eng = c.actions;
    if (!requireOwner(eng, c.event)) return true;
    std::size_t nb = 0, nw = 0;
    group::saveCfgIf(
        eng, c.event,
        [&](GroupCfg& g) {
            nb = g.blacklist.size(), nw = g.whitelist.size();
            g.blacklist.clear(), g.whitelist.clear();
        },
        [] { return true; }, [&] { return fmt::format("已清空黑白名单（黑 {} 人、白 {} 人）", nb, nw); }, [] {});
    return true;
}

// "查全局黑" / "查全局白".
bool showGlobalList(const CommandContext& c, bool black) {
    if (!requireManager(c.actions, c.event, c.group)) return true;
    auto cfg = c.actions.config().get();
    const auto& list = black ? cfg->global_black : cfg->global_white;
    c.reply(listText(c.actions, c.groupId(), black ? "全局黑名单" : "全局白名单", list ? *list : std::vector<int64_t>{}));
    return true;
}

// "清空全局黑白".
bool clearGlobalLists(const CommandContext& c, std::string_view) {
    Engine& eng = c.actions;
    const Event& e = c.event;
    if (!group::isMaster(eng, e)) return true;
    std::size_t nb = 0, nw = 0;
    eng.config().update([&](core::Config& cfg) {
        nb = cfg.global_black ? cfg.global_black->size() : 0;
        nw = cfg.global_white ? cfg.global_white->size() : 0;
        cfg.global_black = std::vector<int64_t>{};
        cfg.global_white = std::vector<int64_t>{};
    });
    std::string reply = fmt::format("已清空全局黑白名单（黑 {} 人、白 {} 人）", nb, nw);
    if (auto saved = eng.config().save(); !saved) {
        logErr("[配置]", "保存失败: {}", saved.error());
        reply += kSaveFailedNote;
    }
    logLine("[指令]", "群 {} 主人 {} 清空全局黑白名单", e.group_id, e.user_id);
    c.reply(reply);
    return true;
}

// The commands in the order they are recognised; the first whose word matches decides.
// None of the edit words begins another of them.
constexpr group::CommandRoute<> kRoutes[] = {
    {"加黑", Match::Prefix, [](const CommandContext& c, std::string_view a) { return bwEdit(c.actions, c.event, c.group, "加黑", a, true, true); }},
    {"删黑", Match::Prefix, [](const CommandContext& c, std::string_view a) { return bwEdit(c.actions, c.event, c.group, "删黑", a, true, false); }},
    {"加白", Match::Prefix, [](const CommandContext& c, std::string_view a) { return bwEdit(c.actions, c.event, c.group, "加白", a, false, true); }},
    {"删白", Match::Prefix, [](const CommandContext& c, std::string_view a) { return bwEdit(c.actions, c.event, c.group, "删白", a, false, false); }},
    {"加全局黑", Match::Prefix, [](const CommandContext& c, std::string_view a) { return gbEdit(c.actions, c.event, "加全局黑", a, true, true); }},
    {"删全局黑", Match::Prefix, [](const CommandContext& c, std::string_view a) { return gbEdit(c.actions, c.event, "删全局黑", a, true, false); }},
    {"加全局白", Match::Prefix, [](const CommandContext& c, std::string_view a) { return gbEdit(c.actions, c.event, "加全局白", a, false, true); }},
    {"删全局白", Match::Prefix, [](const CommandContext& c, std::string_view a) { return gbEdit(c.actions, c.event, "删全局白", a, false, false); }},
    {"查本群黑", Match::Whole, [](const CommandContext& c, std::string_view) { return showGroupList(c, true); }},
    {"查本群白", Match::Whole, [](const CommandContext& c, std::string_view) { return showGroupList(c, false); }},
    {"清空黑白", Match::Whole, clearGroupLists},
    {"全局名单", Match::Whole, [](const CommandContext& c, std::string_view) {
         c.reply(*group::moduleMenu("全局名单"));
         return true;
     }},
    {"查全局黑", Match::Whole, [](const CommandContext& c, std::string_view) { return showGlobalList(c, true); }},
    {"查全局白", Match::Whole, [](const CommandContext& c, std::string_view) { return showGlobalList(c, false); }},
    {"清空全局黑白", Match::Whole, clearGlobalLists},
};
}  // namespace

bool handleBWCmd(const group::CommandContext& c) {
    return group::runRoutes(kRoutes, c) || group::handleSwitch(c.actions, c.event, c.group, c.text, kSwitches);
}

void handleBlacklisted(Engine& eng, const Event& e, const GroupCfgPtr& gc) {
    const int64_t group = e.group_id, user = e.user_id;
    auto notice = [&eng, group, user, on = gc->black_notice] {
        if (!on) return;
        eng.sendRecalled(group, {onebot::textSeg("黑名单提示\n"), onebot::atSeg(user), onebot::textSeg("\n你已被列入本群黑名单")},
                         "[黑名单]", "发送提示失败");
    };
    if (!gc->black_kick) return notice();
    // The notice follows the kick's answer, so it is posted after the kick.
    eng.act(group::kickAct(group, user, {"黑名单", "", 0}, gc->kick_blocks_rejoin), [group, user, notice](Result<Json> r) {
        if (!r) logErr("[黑名单]", "踢出失败 群 {} 用户 {}: {}", group, user, r.error());
        else if (!group::isRepeat(r)) logLine("[群事件]", "黑名单踢出 群 {} 用户 {}", group, user);
        // A repeat (the kick of a moment ago, on its way or done) is told nothing again.
        if (!group::isRepeat(r)) notice();
    });
}

void BWLists::wire(group::Registry& reg) {
    reg.route(group::Route::BW, name(), handleBWCmd);
    reg.claim(reg.steps.handleBlacklisted, name(),
              [this](const Event& e, const GroupCfgPtr& gc) { handleBlacklisted(eng_, e, gc); });
}

}  // namespace orvinex::moderation
