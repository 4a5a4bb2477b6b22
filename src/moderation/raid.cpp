#include "moderation/raid.hpp"

#include <vector>

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "core/group_settings.hpp"
#include "core/log.hpp"
#include "group/pipeline.hpp"
#include "group/rights.hpp"
#include "group/setting_cmd.hpp"

namespace orvinex::moderation {

using core::GroupCfg;
using core::logErr;
using core::logLine;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kSection = "raid";
constexpr int kUnmuteTries = 10;
constexpr auto kUnmuteRetry = 30s;
constexpr auto kLinkWait = 5s;

int64_t unixMs(platform::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The three numbers of "设置防炸群", in the order they are given.
constexpr int64_t GroupCfg::*kRaidNumbers[] = {&GroupCfg::raid_joins, &GroupCfg::raid_hits, &GroupCfg::raid_minutes};
}  // namespace

RaidGuard::RaidGuard(group::BotParts parts, std::shared_ptr<core::PendingFile> file)
    : bot_(parts), file_(std::move(file)), scope_("raid", parts.clock) {}

RaidGuard::~RaidGuard() { Stop(); }

void RaidGuard::Stop() { scope_.Stop(); }

void RaidGuard::wire(group::Registry& reg) {
    reg.route(group::Route::Raid, name(), [this](const group::CommandContext& c) { return handleCmd(c); });
    reg.claim(reg.notices.raidJoin, name(), [this](const Event& e, const GroupCfgPtr& gc) { return onJoin(e, gc); });
    reg.claim(reg.notices.raidGuarded, name(), [this](int64_t group) { return guarded(group); });
    reg.claim(reg.services.countViolation, name(), [this](int64_t group) { onHit(group); });
}

bool RaidGuard::guarded(int64_t group) const {
    std::lock_guard lock(mu_);
    return guards_.contains(group);
}

bool RaidGuard::onJoin(const Event& e, const GroupCfgPtr& gc) {
    if (gc->raid_on) count(e.group_id, true);
    return guarded(e.group_id);
}

void RaidGuard::onHit(int64_t group) {
    GroupCfgPtr gc = bot_.groups.find(group);
    if (gc && gc->script_on && gc->raid_on) count(group, false);
}

void RaidGuard::count(int64_t group, bool join) {
    GroupCfgPtr gc = bot_.groups.find(group);
    if (!gc) return;
    // A number edited by hand out of its bounds acts as the declaration allows (never 0 joins).
    const int64_t limit = core::effectiveValue(*gc, join ? &GroupCfg::raid_joins : &GroupCfg::raid_hits);
    const int64_t minutes = core::effectiveValue(*gc, &GroupCfg::raid_minutes);
    std::string why;
    {
        std::lock_guard lock(mu_);
        if (guards_.contains(group)) return;
        const auto now = bot_.clock.now();
        auto& seen = join ? watch_[group].joins : watch_[group].hits;
        seen.push_back(now);
        while (!seen.empty() && now - seen.front() >= 1min) seen.pop_front();
        if (static_cast<int64_t>(seen.size()) < limit) return;
        watch_.erase(group);
        why = join ? fmt::format("1分钟内入群{}人", limit) : fmt::format("1分钟内违规{}条", limit);
        Guard g;
        g.until = now + std::chrono::minutes(minutes);
        g.why = why;
        guards_[group] = std::move(g);
    }
    enter(group, why, minutes);
}

void RaidGuard::enter(int64_t group, const std::string& why, int64_t minutes) {
    logLine("[防护]", "群 {} 进入防炸群模式：{}", group, why);
    persist();
    {
        std::lock_guard lock(mu_);
        if (auto it = guards_.find(group); it != guards_.end()) arm(group, it->second.until);
    }
    bot_.actor.act(group::wholeMuteAct(group, true, {"防炸群", why, 0}), [this, group, why, minutes](Result<Json> r) {
        if (!r) {
            logErr("[防护]", "群 {} 开启全员禁言失败: {}", group, r.error());
            bot_.actor.sendGroup(group, {onebot::textSeg(fmt::format(
                                      "检测到疑似炸群（{}），但开启全员禁言失败（{}），新成员仍需完成入群验证", why,
                                      r.error().message()))});
            return;
        }
        bot_.actor.sendGroup(group, {onebot::textSeg(fmt::format(
                                  "检测到疑似炸群（{}），已开启全员禁言{}分钟，新成员需完成入群验证", why, minutes))});
    });
}

// Called with mu_ held.
void RaidGuard::arm(int64_t group, platform::TimePoint until) {
    auto& g = guards_[group];
    if (g.timer) g.timer->cancel();
    const auto now = bot_.clock.now();
    const auto delay = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    g.timer = scope_.after(std::max(delay, std::chrono::milliseconds(0)), "raid-end",
                           [this, group, until] {
                               {
                                   std::lock_guard lock(mu_);
                                   auto it = guards_.find(group);
                                   if (it == guards_.end() || it->second.until != until) return;
                               }
                               end(group, true);
                           });
}

void RaidGuard::end(int64_t group, bool announce) {
    {
        std::lock_guard lock(mu_);
        auto it = guards_.find(group);
        if (it == guards_.end()) return;
        if (it->second.timer) it->second.timer->cancel();
        guards_.erase(it);
    }
    logLine("[防护]", "群 {} 防炸群防护已解除", group);
    persist();
    unmute(group, 1, announce);
}

void RaidGuard::unmute(int64_t group, int attempt, bool announce) {
    // A protection that ended while the link is down is lifted (and said so) once it is back.
    if (!bot_.actor.linkUp()) {
        scope_.after(kLinkWait, "raid-unmute", [this, group, attempt, announce] { unmute(group, attempt, announce); });
        return;
    }
    if (announce) bot_.actor.sendGroup(group, {onebot::textSeg("防炸群防护已解除")});
    bot_.actor.act(group::wholeMuteAct(group, false, {"防炸群", "防护结束", 0}), [this, group, attempt](Result<Json> r) {
        if (r) return;
        logErr("[防护]", "群 {} 关闭全员禁言失败（第 {} 次）: {}", group, attempt, r.error());
        if (attempt < kUnmuteTries) scope_.after(kUnmuteRetry, "raid-unmute", [this, group, attempt] {
            unmute(group, attempt + 1, false);
        });
    });
}

void RaidGuard::persist() {
    std::lock_guard plock(persistMu_);
    Json list = Json::array();
    {
        std::lock_guard lock(mu_);
        for (const auto& [group, g] : guards_)
            list.push_back(Json{{"group_id", group}, {"until_ms", unixMs(g.until)}, {"why", g.why}});
    }
    if (auto w = file_->write(std::string(kSection), std::move(list)); !w)
        logErr("[防护]", "保存防炸群防护失败: {}", w.error());
}

void RaidGuard::accountSwitched() {
    {
        std::lock_guard lock(mu_);
        for (auto& [group, g] : guards_)
            if (g.timer) g.timer->cancel();
        guards_.clear();
        watch_.clear();
    }
    Start();
}

void RaidGuard::Start() {
    const Json list = file_->read(std::string(kSection));
    if (!list.is_array()) return;
    std::lock_guard lock(mu_);
    for (const auto& item : list) {
        int64_t group = 0, untilMs = 0;
        std::string why;
        if (!item.is_object() || !readField(item, "group_id", group) || !readField(item, "until_ms", untilMs) ||
            !readField(item, "why", why) || group == 0)
            continue;
        Guard g;
        g.until = platform::TimePoint{} + std::chrono::milliseconds(untilMs);
        g.why = why;
        guards_[group] = std::move(g);
        // A protection that ran out while the program was down ends at once; its unmute
        // waits for the link.
        arm(group, guards_[group].until);
        logLine("[防护]", "群 {} 防炸群防护继续至 {}", group, bot_.clock.formatDateTime(guards_[group].until));
    }
}

bool RaidGuard::switchCmd(const group::CommandContext& c, bool want) {
    const Event& e = c.event;
    const GroupCfgPtr& gc = c.group;
    if (!group::requireOwner(c.actions, e)) return true;
    if (gc->raid_on == want) {
        c.reply(want ? "防炸群当前已开" : "防炸群当前已关");
        return true;
    }
    if (want) {
        group::saveCfg(c.actions, e, [](core::GroupCfg& g) { g.raid_on = true; },
                       fmt::format("已开启防炸群\n1分钟内入群达到{}人或违规达到{}条时自动进入防护", gc->raid_joins,
                                   gc->raid_hits));
        return true;
    }
    group::saveCfg(c.actions, e, [](core::GroupCfg& g) { g.raid_on = false; }, "已关闭防炸群");
    {
        std::lock_guard lock(mu_);
        watch_.erase(e.group_id);
    }
    end(e.group_id, false);
    return true;
}

// "设置防炸群 入群数 违规数 分钟" (the word of raid_joins' declaration; each number checked by its own).
bool RaidGuard::setCmd(const group::CommandContext& c, std::string_view rest) {
    const Event& e = c.event;
    if (!group::requireOwner(c.actions, e)) return true;
    const auto args = fields(rest);
    int64_t values[std::size(kRaidNumbers)] = {};
    bool ok = args.size() == std::size(kRaidNumbers);
    for (std::size_t i = 0; ok && i < args.size(); ++i) {
        auto n = parseInt64(args[i]);
        ok = n && core::settingOf(kRaidNumbers[i]).number(*n).has_value();
        if (ok) values[i] = *n;
    }
    if (!ok) {
        c.reply(std::string(core::settingOf(&GroupCfg::raid_joins).chat->usage));
        return true;
    }
    group::saveCfg(c.actions, e,
                   [&](core::GroupCfg& g) {
                       for (std::size_t i = 0; i < std::size(kRaidNumbers); ++i) g.*kRaidNumbers[i] = values[i];
                   },
                   fmt::format("防炸群已设置：1分钟内入群{}人或违规{}条，防护{}分钟", values[0], values[1], values[2]));
    return true;
}

// "解除防护".
bool RaidGuard::releaseCmd(const group::CommandContext& c) {
    if (!group::requireManager(c.actions, c.event, c.group)) return true;
    if (!guarded(c.groupId())) {
        c.reply("当前未处于防炸群防护中");
        return true;
    }
    end(c.groupId(), true);
    return true;
}

bool RaidGuard::handleCmd(const group::CommandContext& c) {
    using group::Match;
    // The commands in the order they are recognised; the first whose word matches decides.
    static const group::CommandRoute<RaidGuard> kRoutes[] = {
        {"开防炸群", Match::Whole, [](RaidGuard& r, const group::CommandContext& c, std::string_view) { return r.switchCmd(c, true); }},
        {"关防炸群", Match::Whole, [](RaidGuard& r, const group::CommandContext& c, std::string_view) { return r.switchCmd(c, false); }},
        {group::chatWord(&GroupCfg::raid_joins), Match::Prefix, [](RaidGuard& r, const group::CommandContext& c, std::string_view a) { return r.setCmd(c, a); }},
        {"解除防护", Match::Whole, [](RaidGuard& r, const group::CommandContext& c, std::string_view) { return r.releaseCmd(c); }},
    };
    return group::runRoutes(kRoutes, *this, c);
}

}  // namespace orvinex::moderation
