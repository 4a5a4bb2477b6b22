#include "moderation/targets.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "core/log.hpp"
#include "group/pipeline.hpp"
#include "group/rights.hpp"
#include "group/setting_cmd.hpp"
#include "group/word_commands.hpp"

namespace orvinex::moderation {

using core::GroupCfg;
using core::logLine;
using core::TargetEntry;
using group::fmtDur;
using group::requireOwner;

namespace {
int64_t muteSecs(const GroupCfg& g) { return core::effectiveValue(g, &GroupCfg::target_mute_secs); }

// Adds the member with the act, or changes the act of the member's entry in place.
void putTarget(GroupCfg& g, int64_t x, const std::string& act) {
    if (!g.target_list) g.target_list.emplace();
    for (auto& t : *g.target_list)
        if (t.user_id == x) {
            t.act = act;
            return;
        }
    g.target_list->push_back(TargetEntry{x, act});
}

// A member is named by "@" or by more than five ASCII digits; anything else is a duration.
bool namesMember(std::string_view arg) {
    if (startsWith(arg, "@")) return true;
    return arg.size() > 5 && std::all_of(arg.begin(), arg.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

void targetTip(Engine& eng, const GroupCfgPtr& gc, int64_t group, int64_t member, const std::string& text) {
    if (gc->target_tip_off) return;
    eng.sendGroup(group, {onebot::atSeg(member), onebot::textSeg(" " + text)}, [&eng, group](Result<int64_t> id) {
        if (id) eng.scheduleSelfRecall(group, *id);
    });
}

bool checkTarget(Engine& eng, const Event& e, const GroupCfgPtr& gc) {
    if (!gc->target_on) return false;
    if (e.sender.role == "owner" || e.sender.role == "admin") return false;
    if (!gc->target_list) return false;
    const TargetEntry* entry = nullptr;
    for (const auto& t : *gc->target_list)
        if (t.user_id == e.user_id) {
            entry = &t;
            break;
        }
    if (!entry || entry->act.empty()) return false;
    const int64_t group = e.group_id, member = e.user_id;
    if (entry->act == "mute") {
        const int64_t secs = muteSecs(*gc);
        eng.act(group::muteAct(group, member, secs, {"针对", "", 0}), [&eng, gc, group, member, secs](Result<Json> r) {
            if (!r) return;
            logLine("[群事件]", "针对禁言 群 {} 用户 {} {}秒", group, member, secs);
            targetTip(eng, gc, group, member, "已被禁言 " + fmtDur(std::chrono::seconds(secs)));
        });
    } else if (entry->act == "recall") {
        eng.act(group::recallAct(group, e.message_id, member, {"针对", "", 0}), [&eng, gc, group, member](Result<Json> r) {
            if (!r) return;
            logLine("[群事件]", "针对撤回 群 {} 用户 {}", group, member);
            targetTip(eng, gc, group, member, "的发言已撤回");
        });
    }
    return true;
}

namespace {

using group::CommandContext;
using group::Match;

// "开针对" / "关针对".
bool toggleTargets(const CommandContext& c, std::string_view) {
    if (!requireOwner(c.actions, c.event)) return true;
    const bool want = c.text == "开针对";
    if (c.group->target_on == want) c.reply(want ? "针对当前已开" : "针对当前已关");
    else group::saveCfg(c.actions, c.event, [want](GroupCfg& g) { g.target_on = want; }, want ? "已开针对" : "已关针对");
    return true;
}

// "开针对提示" / "关针对提示".
bool toggleTip(const CommandContext& c, std::string_view) {
    if (!requireOwner(c.actions, c.event)) return true;
    const bool off = c.text == "关针对提示";
    if (c.group->target_tip_off == off) c.reply(off ? "针对提示当前已关" : "针对提示当前已开");
    else
        group::saveCfg(c.actions, c.event, [off](GroupCfg& g) { g.target_tip_off = off; },
                       off ? "已关闭针对提示\n（针对处置不再发送提示）" : "已开启针对提示");
    return true;
}

// "针对禁言@x" targets a member; "针对禁言 时长" sets the mute's length.
bool targetMute(const CommandContext& c, std::string_view rest) {
    Engine& eng = c.actions;
    const std::string arg = trim(rest);
    if (arg.empty()) return false;
    if (namesMember(arg)) {
        auto x = group::parseTarget(arg);
        if (!x) return false;
        if (!requireOwner(eng, c.event)) return true;
        int64_t secs = 600;
        group::saveCfgIf(
            eng, c.event, [&](GroupCfg& g) { putTarget(g, *x, "mute"), secs = muteSecs(g); }, [] { return true; },
            [&] { return fmt::format("已针对 {}\n其发言将被禁言 {}", eng.memberLabel(c.groupId(), *x), fmtDur(std::chrono::seconds(secs))); }, [] {});
        eng.actions().noteList(c.groupId(), *x, eng.knownName(c.groupId(), *x), "target", true, c.why());
        return true;
    }
    const core::Setting& length = core::settingOf(&GroupCfg::target_mute_secs);
    auto secs = group::readNumber(length, arg);
    if (!secs || *secs == 0) return false;
    if (!requireOwner(eng, c.event)) return true;
    group::setNumber(eng, c.event, &GroupCfg::target_mute_secs, arg);
    return true;
}

// "针对撤回@x".
bool targetRecall(const CommandContext& c, std::string_view rest) {
    auto x = group::parseTarget(trim(rest));
    if (!x) return false;
    if (!requireOwner(c.actions, c.event)) return true;
    group::saveCfg(c.actions, c.event, [x = *x](GroupCfg& g) { putTarget(g, x, "recall"); },
                   fmt::format("已针对 {}\n其发言将被撤回", c.actions.memberLabel(c.groupId(), *x)));
    c.actions.actions().noteList(c.groupId(), *x, c.actions.knownName(c.groupId(), *x), "target", true, c.why());
    return true;
}

// "删除针对@x".
bool removeTarget(const CommandContext& c, std::string_view rest) {
    auto x = group::parseTarget(rest);
    if (!x) return false;
    if (!requireOwner(c.actions, c.event)) return true;
    bool removed = false;
    group::saveCfgIf(
        c.actions, c.event,
        [&](GroupCfg& g) {
            if (!g.target_list) return;
            auto& l = *g.target_list;
            auto it = std::find_if(l.begin(), l.end(), [&](const TargetEntry& t) { return t.user_id == *x; });
            if (it != l.end()) l.erase(it), removed = true;
        },
        [&] { return removed; }, [&] { return fmt::format("已删除针对：{}", *x); },
        [&] { c.reply(fmt::format("{} 不在针对名单", *x)); });
    if (removed)
        c.actions.actions().noteList(c.groupId(), *x, c.actions.knownName(c.groupId(), *x), "target", false, c.why());
    return true;
}

// "清空针对名单".
bool clearTargets(const CommandContext& c, std::string_view) {
    if (!requireOwner(c.actions, c.event)) return true;
    std::size_t n = 0;
    group::saveCfgIf(
        c.actions, c.event,
        [&](GroupCfg& g) {
            n = g.target_list ? g.target_list->size() : 0;
            g.target_list = std::vector<TargetEntry>{};
        },
        [] { return true; }, [&] { return fmt::format("已清空针对名单（原 {} 个）", n); }, [] {});
    return true;
}

// "查针对名单".
bool showTargets(const CommandContext& c, std::string_view) {
    if (!requireOwner(c.actions, c.event)) return true;
    const GroupCfgPtr& gc = c.group;
    if (!gc->target_list || gc->target_list->empty()) {
        c.reply("针对名单为空\n添加：针对禁言@x / 针对撤回@x");
        return true;
    }
    std::string out = fmt::format("针对名单（共 {} 个，禁言时长 {}）", gc->target_list->size(),
                                  fmtDur(std::chrono::seconds(muteSecs(*gc))));
    int i = 0;
    for (const auto& t : *gc->target_list)
        out += fmt::format("\n{}. {} {}", ++i, t.user_id, t.act == "mute" ? "禁言" : "撤回");
    c.reply(out);
    return true;
}

// The commands in the order they are recognised; the first whose word matches decides.
constexpr group::CommandRoute<> kRoutes[] = {
    {"开针对", Match::Whole, toggleTargets},
    {"关针对", Match::Whole, toggleTargets},
    {"开针对提示", Match::Whole, toggleTip},
    {"关针对提示", Match::Whole, toggleTip},
    {"针对禁言", Match::Prefix, targetMute},
    {"针对撤回", Match::Prefix, targetRecall},
    {"删除针对", Match::Prefix, removeTarget},
    {"清空针对名单", Match::Whole, clearTargets},
    {"查针对名单", Match::Whole, showTargets},
};

}  // namespace

bool handleTargetCmd(const group::CommandContext& c) { return group::runRoutes(kRoutes, c); }

void Targets::wire(group::Registry& reg) {
    reg.route(group::Route::Target, name(), [](const group::CommandContext& c) { return handleTargetCmd(c); });
    reg.stage(group::Stage::Target, name(), [this](const group::GroupMessage& m) { return checkTarget(eng_, m.event, m.group); });
}

}  // namespace orvinex::moderation
