#include "moderation/action_cmds.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/lists.hpp"
#include "base/strings.hpp"
#include "core/log.hpp"
#include "group/action_log.hpp"
#include "group/action_outcome.hpp"
#include "group/pipeline.hpp"
#include "group/rights.hpp"

namespace orvinex::moderation {

using core::GroupCfg;
using core::logErr;
using core::logLine;
using group::LogEntry;

namespace {

constexpr std::size_t kShown = 10;
constexpr std::string_view kListCmd = "查操作记录";
constexpr std::string_view kUndoCmd = "撤销操作";
constexpr std::string_view kUndoUsage = "用法：撤销操作N（N 为「查操作记录」中的编号，如：撤销操作12）";

std::string label(const LogEntry& e) {
    if (e.target == 0) return "全体";
    if (e.targetName.empty()) return std::to_string(e.target);
    return fmt::format("{}（{}）", e.targetName, e.target);
}

std::string hhmm(const std::string& time) { return time.size() >= 16 ? time.substr(11, 5) : time; }

}  // namespace

std::string undoBlocker(const LogEntry& e) {
    if (e.undoes != 0) return "撤销本身不能再撤销";
    if (e.result == group::kResultPending) return "该操作尚未完成";
    if (e.result == group::kResultUnconfirmed) return "该操作未生效（平台未执行），无需撤销";
    if (!e.ok()) return "该操作未成功，无需撤销";
    if (e.kind == "kick") return "踢出无法撤销，成员需重新申请入群";
    if (e.kind == "recall") return "撤回的消息无法恢复";
    if (e.kind == "card" && !e.previousCard) return "不知道改名前的名片";
    if (e.kind == "mute" || e.kind == "whole_mute" || e.kind == "card") return "";
    if (e.kind == group::kKindListAdd) return "";
    if (e.kind == "join_request") return "入群审批已提交，无法收回";
    if (e.kind == "unmute" || e.kind == "whole_unmute") return "解除类操作不能撤销，请重新禁言";
    if (e.kind == group::kKindListRemove) return "移出名单不能撤销，请重新添加";
    if (e.kind == group::kKindVerifySkip) return "跳过的验证无法恢复";
    if (e.kind == group::kKindStrikesClear) return "";
    if (e.kind == group::kKindSandboxRelease) return "放行后无法恢复新人沙盒";
    return "该操作不能撤销";
}

namespace {

// Removes the member from the list an entry added them to; false when they are no longer in it.
bool removeFromList(group::Engine& eng, const LogEntry& e) {
    bool removed = false;
    if (e.list == "blacklist" || e.list == "whitelist") {
        std::vector<int64_t> GroupCfg::*field = e.list == "blacklist" ? &GroupCfg::blacklist : &GroupCfg::whitelist;
        auto saved = eng.groups().commit(e.group, [&](GroupCfg& g) {
            auto& list = g.*field;
            auto it = std::find(list.begin(), list.end(), e.target);
            if (it != list.end()) list.erase(it), removed = true;
        });
        if (!saved) logErr("[操作记录]", "撤销时保存群 {} 失败: {}", e.group, saved.error());
    } else if (e.list == "target") {
        auto saved = eng.groups().commit(e.group, [&](GroupCfg& g) {
            if (!g.target_list) return;
            auto& l = *g.target_list;
            auto it = std::find_if(l.begin(), l.end(), [&](const core::TargetEntry& t) { return t.user_id == e.target; });
            if (it != l.end()) l.erase(it), removed = true;
        });
        if (!saved) logErr("[操作记录]", "撤销时保存群 {} 失败: {}", e.group, saved.error());
    } else if (e.list == "global_black" || e.list == "global_white") {
        auto field = e.list == "global_black" ? &core::Config::global_black : &core::Config::global_white;
        eng.config().update([&](core::Config& c) {
            auto& list = c.*field;
            if (!list) return;
            auto it = std::find(list->begin(), list->end(), e.target);
            if (it != list->end()) list->erase(it), removed = true;
        });
        if (removed)
            if (auto saved = eng.config().save(); !saved) logErr("[配置]", "保存失败: {}", saved.error());
    }
    return removed;
}

// Brings back the strikes a "清违规" cleared (those not worn off meanwhile).
void undoClear(group::Engine& eng, const LogEntry& e, const group::ActReason& reason, const UndoDone& done) {
    const auto& restore = eng.registry().services.restoreStrikes;
    const int64_t back = restore ? restore(e.group, e.target, e.n) : 0;
    if (back == 0) return done(false, fmt::format("操作{}无法撤销（清除的违规已过期）", e.n));
    LogEntry undo;
    undo.group = e.group;
    undo.kind = std::string(group::kKindStrikesRestore);
    undo.target = e.target;
    undo.targetName = e.targetName;
    undo.value = std::to_string(back);
    undo.reason = group::reasonText(reason);
    undo.by = reason.by;
    undo.undoes = e.n;
    eng.actions().note(std::move(undo));
    logLine("[操作记录]", "已撤销 群 {} 操作 {}（恢复 {} 的 {} 次违规）", e.group, e.n, e.target, back);
    done(true, fmt::format("已撤销操作{}：已恢复 {} 的 {} 次违规", e.n, label(e), back));
}

}  // namespace

// How many of the member's (or the group's) newer entries are looked through for one that
// ended or replaced an entry's effect.
constexpr std::size_t kLaterLooked = 1000;

std::string effectEnded(group::Engine& eng, const LogEntry& e) {
    const std::string ended = fmt::format("操作{}的效果已结束", e.n);
    if (e.kind == "mute") {
        const auto seconds = parseInt64(e.value).value_or(0);
        const int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(eng.clock().now().time_since_epoch()).count();
        if (seconds > 0 && e.at + seconds <= now) return ended;
    }
    const bool whole = e.kind == "whole_mute";
    if (!whole && e.kind != "mute" && e.kind != "card") return {};
    // A later action on the same member (or the whole group) that was done: an unmute or a
    // kick ended the effect, a newer mute or card took its place.
    // The newest first: the few since this one are at the front.
    auto later = eng.actions().page(e.group, e.target, 0, kLaterLooked);
    for (const LogEntry& l : later.entries) {
        if (l.n <= e.n) break;
        if (!l.ok()) continue;
        const bool lifted =
            whole ? l.kind == "whole_unmute" : l.kind == "kick" || (e.kind == "mute" && l.kind == "unmute");
        if (lifted) return ended;
        if (l.kind == e.kind) return fmt::format("操作{}的效果已由操作{}取代，请撤销操作{}", e.n, l.n, l.n);
    }
    return {};
}

void undoAction(group::Engine& eng, int64_t group, int64_t n, int64_t by, UndoDone done) {
    auto found = eng.actions().entry(group, n);
    if (!found) return done(false, fmt::format("操作{}不存在", n));
    const LogEntry e = *found;
    if (e.undone) return done(false, fmt::format("操作{}已撤销", n));
    if (eng.actions().undoPending(group, n)) return done(false, fmt::format("操作{}正在撤销，请稍候", n));
    if (std::string why = undoBlocker(e); !why.empty()) return done(false, fmt::format("操作{}无法撤销（{}）", n, why));
    if (std::string ended = effectEnded(eng, e); !ended.empty()) return done(false, ended);
    const group::ActReason reason{"撤销操作", std::to_string(n), by};
    const group::Services& services = eng.registry().services;
    // The strike the action punished goes with it.
    auto dropStrike = [&services, e] {
        if (e.strike != 0 && services.dropStrike) services.dropStrike(e.group, e.target, e.strike);
    };

    if (e.kind == group::kKindListAdd) {
        if (!removeFromList(eng, e))
            return done(false, fmt::format("操作{}无法撤销（{} 已不在{}中）", n, label(e), group::listWords(e.list)));
        eng.actions().noteList(group, e.target, e.targetName, e.list, false, reason, n);
        dropStrike();
        logLine("[操作记录]", "已撤销 群 {} 操作 {}（移出{} {}）", group, n, group::listWords(e.list), e.target);
        return done(true, fmt::format("已撤销操作{}：已将 {} 移出{}", n, label(e), group::listWords(e.list)));
    }
    if (e.kind == group::kKindStrikesClear) return undoClear(eng, e, reason, done);

    group::Act a;
    std::string text;
    if (e.kind == "mute") {
        a = group::muteAct(group, e.target, 0, reason);
        text = fmt::format("已解除 {} 的禁言", label(e));
    } else if (e.kind == "whole_mute") {
        a = group::wholeMuteAct(group, false, reason);
        text = "已关闭全体禁言";
    } else {  // card
        a = group::cardAct(group, e.target, *e.previousCard, e.value, reason);
        text = e.previousCard->empty() ? fmt::format("已清除 {} 的名片", label(e))
                                       : fmt::format("已将 {} 的名片改回：{}", label(e), *e.previousCard);
    }
    a.undoes = n;
    eng.act(std::move(a), [group, n, text, dropStrike, done = std::move(done)](Result<Json> r) {
        if (!r) return done(false, fmt::format("撤销操作{}失败：{}", n, r.error().message()));
        dropStrike();
        logLine("[操作记录]", "已撤销 群 {} 操作 {}", group, n);
        done(true, fmt::format("已撤销操作{}：{}", n, text));
    });
}

std::string actionListText(group::Engine& eng, int64_t group, std::optional<int64_t> target) {
    auto page = eng.actions().page(group, target, 0, kShown);
    if (page.total == 0) return "本群暂无操作记录";
    std::string out = fmt::format("本群最近操作（共 {} 条）", page.total);
    for (const auto& e : page.entries) {
        out += fmt::format("\n{}. {} {} {}（{}）", e.n, hhmm(e.time), group::kindText(e), label(e), e.reason);
        if (const group::Outcome o = group::outcomeOf(e); o.code != group::kOutcomeDone) out += "【" + o.text + "】";
    }
    return out;
}

namespace {

using group::CommandContext;
using group::Match;
}  // namespace

// "查操作记录" / "查操作记录@x": the record is read in the commands' own task.
bool ActionCommands::listCmd(ActionCommands& self, const CommandContext& c, std::string_view arg) {
    const std::string_view rest = trimView(arg);
    std::optional<int64_t> target;
    if (!rest.empty()) {
        target = group::parseTarget(rest);
        if (!target) return false;
    }
    if (!group::requireManager(self.eng_, c.event, c.group)) return true;
    self.queue_.post([&eng = self.eng_, group = c.groupId(), target, reply = c.later()] {
        reply(actionListText(eng, group, target));
    });
    return true;
}

// "撤销操作N".
bool ActionCommands::undoCmd(ActionCommands& self, const CommandContext& c, std::string_view arg) {
    const std::string_view rest = trimView(arg);
    if (!group::isManager(self.eng_, c.event, c.group)) {
        if (rest.empty() || !parseCommandNumber(rest)) return false;
        group::requireManager(self.eng_, c.event, c.group);
        return true;
    }
    auto n = parseCommandNumber(rest);
    if (!n || *n <= 0) {
        c.reply(std::string(kUndoUsage));
        return true;
    }
    self.queue_.post([&eng = self.eng_, group = c.groupId(), n = *n, by = c.event.user_id, reply = c.later()] {
        undoAction(eng, group, n, by, [reply](bool, const std::string& message) { reply(message); });
    });
    return true;
}

void ActionCommands::accountSwitched() {
    eng_.scope().spawn("action-log-load", [&eng = eng_] { eng.actions().preload(); });
}

void ActionCommands::wire(group::Registry& reg) {
    // The commands in the order they are recognised; the first whose word matches decides.
    static constexpr group::CommandRoute<ActionCommands> kRoutes[] = {
        {kListCmd, group::Match::Prefix, listCmd},
        {kUndoCmd, group::Match::Prefix, undoCmd},
    };
    reg.route(group::Route::Actions, name(),
              [this](const group::CommandContext& c) { return group::runRoutes(kRoutes, *this, c); });
}

}  // namespace orvinex::moderation
