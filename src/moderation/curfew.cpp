#include "moderation/curfew.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "group/command_context.hpp"
#include "core/log.hpp"
#include "group/pipeline.hpp"
#include "group/rights.hpp"
#include "group/switches.hpp"
#include "core/curfew_schedule.hpp"

namespace orvinex::moderation {

using core::activeCurfew;
using core::CurfewPeriod;
using core::curfewPeriodText;
using core::kEveryDay;
using core::nextCurfewChange;
using core::parseCurfewPeriod;
using core::parseCurfewPeriods;

using core::logErr;
using core::logLine;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kTag = "[宵禁]";
constexpr std::string_view kSection = "curfew";
constexpr std::string_view kUsage =
    "用法：设置宵禁 23:00-07:00\n或：设置宵禁 周一至周五 23:30-06:30\n（按时段全员禁言，最多4个时段）";
constexpr int kLiftTries = 10;
constexpr auto kLiftRetry = 30s;
// How long the notice of the schedule's own mute or lift is waited for.
constexpr auto kOwnNoticeWait = 10s;

int64_t unixMs(platform::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
platform::TimePoint fromMs(int64_t ms) { return platform::TimePoint{} + std::chrono::milliseconds(ms); }

std::vector<CurfewPeriod> periodsOf(const core::GroupCfgPtr& gc) {
    if (!gc || !gc->script_on || !gc->curfew_on) return {};
    return parseCurfewPeriods(gc->curfew_periods);
}

const group::SwitchCmd& curfewSwitch() {
    static const group::SwitchCmd cmd = [] {
        auto s = group::plainSwitch("宵禁", &core::GroupCfg::curfew_on, group::SwitchRights::Owner);
        s.turnedOnFor = [](const core::GroupCfg& g) {
            if (g.curfew_periods.empty()) return std::string("已开启宵禁\n尚未设置时段，请发送：设置宵禁 23:00-07:00");
            return fmt::format("已开启宵禁\n共{}个时段，发送「查宵禁」查看", g.curfew_periods.size());
        };
        return s;
    }();
    return cmd;
}
}  // namespace

Curfew::Curfew(group::Engine& eng, std::shared_ptr<core::PendingFile> file)
    : eng_(eng), file_(std::move(file)), scope_("curfew", eng.clock()) {}

Curfew::~Curfew() { Stop(); }

void Curfew::Stop() { scope_.Stop(); }

void Curfew::wire(group::Registry& reg) {
    reg.route(group::Route::Curfew, name(), [this](const group::CommandContext& c) { return handleCmd(c); });
    reg.claim(reg.notices.wholeBan, name(), [this](const onebot::Event& e) { onWholeBan(e); });
    reg.claim(reg.services.resumeCurfews, name(), [this] { reconcileAll(true); });
}

void Curfew::Start() {
    const Json saved = file_->read(std::string(kSection));
    {
        std::lock_guard lock(mu_);
        if (saved.is_object()) {
            if (auto runs = saved.find("runs"); runs != saved.end() && runs->is_array())
                for (const auto& item : *runs) {
                    int64_t group = 0;
                    Run run;
                    if (!item.is_object() || !readField(item, "group_id", group) || !readField(item, "end_ms", run.endMs) ||
                        !readField(item, "set", run.set) || !readField(item, "yielded", run.yielded) || group == 0)
                        continue;
                    runs_[group] = run;
                }
            if (auto hand = saved.find("hand_muted"); hand != saved.end() && hand->is_array())
                for (const auto& id : *hand)
                    if (id.is_number_integer()) handMuted_.insert(id.get<int64_t>());
        }
    }
    // Actions wait for the link (they are taken at the next connect); the timers start now.
    for (const auto& [key, gc] : eng_.groups().all())
        if (auto group = parseInt64(key); group && gc->curfew_on) {
            auto next = nextCurfewChange(periodsOf(gc), eng_.clock().now(), *eng_.clock().zone());
            if (next) arm(*group, *next);
        }
}

void Curfew::accountSwitched() {
    {
        std::lock_guard lock(mu_);
        for (auto& [group, t] : timers_) t->cancel();
        timers_.clear();
        runs_.clear();
        handMuted_.clear();
        ownPending_.clear();
    }
    Start();
}

void Curfew::persist() {
    std::lock_guard plock(persistMu_);
    Json runs = Json::array(), hand = Json::array();
    {
        std::lock_guard lock(mu_);
        for (const auto& [group, r] : runs_)
            runs.push_back(Json{{"group_id", group}, {"end_ms", r.endMs}, {"set", r.set}, {"yielded", r.yielded}});
        for (int64_t g : handMuted_) hand.push_back(g);
    }
    if (auto w = file_->write(std::string(kSection), Json{{"runs", runs}, {"hand_muted", hand}}); !w)
        logErr(kTag, "保存宵禁状态失败: {}", w.error());
}

void Curfew::arm(int64_t group, platform::TimePoint at) {
    const auto delay = std::chrono::ceil<std::chrono::milliseconds>(at - eng_.clock().now());
    auto timer = scope_.after(std::max(delay, 0ms), "curfew", [this, group] { reconcile(group, false); });
    std::lock_guard lock(mu_);
    if (auto it = timers_.find(group); it != timers_.end()) it->second->cancel();
    timers_[group] = std::move(timer);
}

void Curfew::reconcileAll(bool reassert) {
    std::set<int64_t> groups;
    for (const auto& [key, gc] : eng_.groups().all())
        if (auto group = parseInt64(key); group && gc->curfew_on) groups.insert(*group);
    {
        std::lock_guard lock(mu_);
        for (const auto& [group, run] : runs_) groups.insert(group);
    }
    for (int64_t group : groups) reconcile(group, reassert);
}

void Curfew::reconcile(int64_t group, bool reassert) {
    const auto gc = eng_.groups().find(group);
    const auto periods = periodsOf(gc);
    const auto now = eng_.clock().now();
    const auto zone = eng_.clock().zone();
    const auto span = activeCurfew(periods, now, *zone);
    enum class Step { None, Mute, Reassert, Lift } step = Step::None;
    int64_t endMs = 0;
    {
        std::lock_guard lock(mu_);
        auto it = runs_.find(group);
        if (span) {
            endMs = unixMs(span->end);
            if (it != runs_.end() && it->second.endMs == endMs) {
                if (reassert && it->second.set && !it->second.yielded) step = Step::Reassert;
            } else if (it != runs_.end() && it->second.set && !it->second.yielded && it->second.endMs < endMs &&
                       fromMs(it->second.endMs) >= span->start) {
                // A run that goes straight on into the next: the mute stays, its end moves.
                it->second.endMs = endMs;
            } else if (handMuted_.contains(group)) {
                runs_[group] = Run{endMs, false, false};
                logLine(kTag, "群 {} 宵禁开始，群已由管理员全员禁言，宵禁不再处理", group);
            } else {
                runs_[group] = Run{endMs, true, false};
                step = Step::Mute;
            }
        } else if (it != runs_.end()) {
            if (it->second.set && !it->second.yielded) {
                step = Step::Lift;
                endMs = it->second.endMs;
            } else {
                runs_.erase(it);
            }
        }
    }
    persist();
    if (step == Step::Mute || step == Step::Reassert) mute(group, endMs, step == Step::Mute);
    if (step == Step::Lift) lift(group, endMs, 1);
    if (auto next = nextCurfewChange(periods, now, *zone)) arm(group, *next);
}

void Curfew::mute(int64_t group, int64_t endMs, bool announce) {
    {
        std::lock_guard lock(mu_);
        ownPending_[group] = eng_.clock().now();
    }
    const std::tm end = eng_.clock().localTime(fromMs(endMs));
    const std::string until = fmt::format("{:02}:{:02}", end.tm_hour, end.tm_min);
    eng_.act(group::wholeMuteAct(group, true, {"宵禁", "至" + until, 0}), [this, group, until, announce](Result<Json> r) {
        if (!r) {
            logErr(kTag, "群 {} 开启宵禁全员禁言失败: {}", group, r.error());
            return;
        }
        logLine(kTag, "群 {} 宵禁开始，全员禁言至 {}", group, until);
        if (announce) eng_.sendGroup(group, {onebot::textSeg(fmt::format("宵禁时间到，已开启全员禁言，{} 解除", until))});
    });
}

void Curfew::lift(int64_t group, int64_t endMs, int attempt) {
    {
        std::lock_guard lock(mu_);
        ownPending_[group] = eng_.clock().now();
    }
    eng_.act(group::wholeMuteAct(group, false, {"宵禁", "宵禁结束", 0}), [this, group, endMs, attempt](Result<Json> r) {
        if (!r) {
            logErr(kTag, "群 {} 解除宵禁全员禁言失败（第 {} 次）: {}", group, attempt, r.error());
            // Tried again on a timer and at the next connect, until it is lifted.
            if (attempt < kLiftTries)
                scope_.after(kLiftRetry, "curfew-lift", [this, group, endMs, attempt] {
                    {
                        std::lock_guard lock(mu_);
                        auto it = runs_.find(group);
                        if (it == runs_.end() || it->second.endMs != endMs || !it->second.set) return;
                    }
                    lift(group, endMs, attempt + 1);
                });
            return;
        }
        {
            std::lock_guard lock(mu_);
            auto it = runs_.find(group);
            if (it != runs_.end() && it->second.endMs == endMs) runs_.erase(it);
        }
        persist();
        logLine(kTag, "群 {} 宵禁结束，已解除全员禁言", group);
        eng_.sendGroup(group, {onebot::textSeg("宵禁结束，已解除全员禁言")});
    });
}

void Curfew::onWholeBan(const onebot::Event& e) {
    if (e.user_id != 0) return;
    const bool on = e.sub_type == "ban";
    if (!on && e.sub_type != "lift_ban") return;
    const int64_t group = e.group_id;
    bool changed = false;
    {
        std::lock_guard lock(mu_);
        // The notice of the schedule's own action changes nothing.
        if (auto own = ownPending_.find(group); own != ownPending_.end()) {
            const bool fresh = eng_.clock().now() - own->second <= kOwnNoticeWait;
            ownPending_.erase(own);
            if (fresh && e.operator_id == eng_.link().link().selfID()) return;
        }
        auto run = runs_.find(group);
        const bool curfewHolds = run != runs_.end() && run->second.set && !run->second.yielded;
        if (on) {
            if (!curfewHolds) changed = handMuted_.insert(group).second;
        } else {
            changed = handMuted_.erase(group) > 0;
            if (curfewHolds) {
                run->second.set = false;
                run->second.yielded = true;
                changed = true;
                logLine(kTag, "群 {} 管理员解除了宵禁的全员禁言，本时段不再禁言", group);
            }
        }
    }
    if (changed) persist();
}

// ---- commands ----

bool Curfew::handleCmd(const group::CommandContext& c) {
    static constexpr group::CommandRoute<Curfew> kRoutes[] = {
        {"设置宵禁", group::Match::Prefix,
         [](Curfew& self, const group::CommandContext& c, std::string_view rest) {
             self.addPeriod(c, rest);
             return true;
         }},
        {"删宵禁", group::Match::Prefix,
         [](Curfew& self, const group::CommandContext& c, std::string_view rest) {
             self.removePeriod(c, rest);
             return true;
         }},
        {"查宵禁", group::Match::Whole,
         [](Curfew& self, const group::CommandContext& c, std::string_view) {
             self.listPeriods(c);
             return true;
         }},
    };
    if (group::handleSwitch(c.actions, c.event, c.group, c.text, {&curfewSwitch(), 1})) {
        if (c.text == curfewSwitch().on || c.text == curfewSwitch().off) reconcile(c.groupId(), false);
        return true;
    }
    return group::runRoutes(kRoutes, *this, c);
}

void Curfew::addPeriod(const group::CommandContext& c, std::string_view rest) {
    if (!group::requireOwner(c.actions, c.event)) return;
    auto period = parseCurfewPeriod(rest);
    if (!period) return c.reply(std::string(kUsage));
    const std::string text = curfewPeriodText(*period);
    const auto existing = parseCurfewPeriods(c.group->curfew_periods);
    if (std::find(existing.begin(), existing.end(), *period) != existing.end())
        return c.reply("该宵禁时段已存在：" + text);
    if (c.group->curfew_periods.size() >= kMaxCurfewPeriods)
        return c.reply(fmt::format("宵禁时段最多{}个，请先发送「删宵禁N」删除一个", kMaxCurfewPeriods));
    const std::size_t n = c.group->curfew_periods.size() + 1;
    std::string reply = fmt::format("已添加宵禁时段{}：{}", n, text);
    if (!c.group->curfew_on) reply += "\n发送「开宵禁」后按时段全员禁言";
    group::saveCfg(c.actions, c.event, [text](core::GroupCfg& g) { g.curfew_periods.push_back(text); }, reply);
    logLine("[指令]", "群 {} 用户 {} 添加宵禁时段 {}", c.groupId(), c.event.user_id, text);
    reconcile(c.groupId(), false);
}

void Curfew::removePeriod(const group::CommandContext& c, std::string_view rest) {
    if (!group::requireOwner(c.actions, c.event)) return;
    auto n = parseInt64(trimView(rest));
    const auto& list = c.group->curfew_periods;
    if (!n || *n < 1 || *n > static_cast<int64_t>(list.size()))
        return c.reply(list.empty() ? std::string("尚未设置宵禁时段")
                                    : fmt::format("宵禁时段{}不存在，发送「查宵禁」查看", trim(rest)));
    const std::string removed = list[*n - 1];
    group::saveCfg(c.actions, c.event,
                   [i = *n - 1, removed](core::GroupCfg& g) {
                       if (i < static_cast<int64_t>(g.curfew_periods.size()) && g.curfew_periods[i] == removed)
                           g.curfew_periods.erase(g.curfew_periods.begin() + i);
                   },
                   fmt::format("已删除宵禁时段{}：{}", *n, removed));
    reconcile(c.groupId(), false);
}

void Curfew::listPeriods(const group::CommandContext& c) {
    if (!group::requireOwner(c.actions, c.event)) return;
    const auto& list = c.group->curfew_periods;
    if (list.empty()) return c.reply("尚未设置宵禁时段\n" + std::string(kUsage));
    std::string out = fmt::format("宵禁：{}", c.group->curfew_on ? "已开启" : "已关闭（发送「开宵禁」开启）");
    for (std::size_t i = 0; i < list.size(); ++i) out += fmt::format("\n{}. {}", i + 1, list[i]);
    const auto span = activeCurfew(periodsOf(c.group), eng_.clock().now(), *eng_.clock().zone());
    if (span) {
        const std::tm end = eng_.clock().localTime(span->end);
        out += fmt::format("\n当前处于宵禁中，{:02}:{:02} 结束", end.tm_hour, end.tm_min);
    }
    c.reply(out);
}

}  // namespace orvinex::moderation
