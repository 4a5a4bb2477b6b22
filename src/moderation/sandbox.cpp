#include "moderation/sandbox.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "core/group_settings.hpp"
#include "core/log.hpp"
#include "group/command_context.hpp"
#include "group/command_text.hpp"
#include "group/save_cfg.hpp"
#include "group/action_log.hpp"
#include "group/ladder.hpp"
#include "group/punish.hpp"
#include "group/rights.hpp"
#include "group/sentence.hpp"
#include "group/switches.hpp"
#include "moderation/link_text.hpp"

namespace orvinex::moderation {

using core::GroupCfg;
using core::logErr;
using core::logLine;

namespace {

constexpr std::string_view kTag = "[沙盒]";
constexpr std::string_view kSection = "sandbox";
constexpr group::PunishTexts kTexts{"[沙盒]", "撤回失败", false, "[沙盒]", "[沙盒]", "发送沙盒提示失败"};

int64_t hoursOf(const GroupCfg& g) {
    static const core::Setting& hours = core::settingOf(&GroupCfg::sandbox_hours);
    return hours.effective(g.sandbox_hours);
}
int64_t msgsOf(const GroupCfg& g) {
    static const core::Setting& msgs = core::settingOf(&GroupCfg::sandbox_msgs);
    return msgs.effective(g.sandbox_msgs);
}

const group::SwitchCmd kSwitch[] = {{"开新人沙盒", "关新人沙盒", &GroupCfg::sandbox_on, group::SwitchRights::Owner,
                                     "新人沙盒当前已开", "新人沙盒当前已关", "已开启新人沙盒", "已关闭新人沙盒",
                                     [](const GroupCfg& g) {
                                         return fmt::format(
                                             "已开启新人沙盒\n之后入群的新成员在入群{}小时内且发言满{}条前，"
                                             "发送的链接、二维码、图片、卡片、合并转发和@全体将被撤回",
                                             hoursOf(g), msgsOf(g));
                                     }}};

// What in a message a newcomer may not send yet; "" when nothing.
std::string_view breachOf(const Message& segments) {
    for (const auto& seg : segments) {
        const std::string& t = seg.type;
        if (t == "image") return "图片";
        if (t == "json" || t == "xml") return "卡片";
        if (t == "forward" || t == "node") return "合并转发";
        if (t == "at" && seg.data.get("qq") == "all") return "@全体";
        if (t == "text" && hasLink(seg.data.get("text"))) return "链接";
    }
    return {};
}

bool privileged(const std::string& role) { return role == "owner" || role == "admin"; }

}  // namespace

Sandbox::Sandbox(Engine& eng, std::shared_ptr<core::PendingFile> file)
    : eng_(eng), file_(std::move(file)), scope_("sandbox", eng.clock()) {}

Sandbox::~Sandbox() { Stop(); }

void Sandbox::wire(group::Registry& reg) {
    reg.route(group::Route::Sandbox, name(), [this](const group::CommandContext& c) { return handleCmd(c); });
    reg.stage(group::Stage::Sandbox, name(),
              [this](const group::GroupMessage& m) { return check(m.event, m.group, m.segments); });
    reg.claim(reg.notices.sandboxJoin, name(),
              [this](int64_t group, int64_t member, platform::TimePoint at) { joined(group, member, at); });
}

bool Sandbox::hoursOver(const Newcomer& n, const GroupCfg& gc) const {
    return platform::unixMs(eng_.clock().now()) - n.joinedMs >= hoursOf(gc) * 3'600'000;
}

bool Sandbox::sandboxed(int64_t group, int64_t member) const {
    GroupCfgPtr gc = eng_.groups().find(group);
    if (!gc || !gc->sandbox_on) return false;
    std::lock_guard lock(mu_);
    auto g = groups_.find(group);
    if (g == groups_.end()) return false;
    auto it = g->second.find(member);
    if (it == g->second.end()) return false;
    return !hoursOver(it->second, *gc) || it->second.msgs < msgsOf(*gc);
}

bool Sandbox::check(const Event& e, const GroupCfgPtr& gc, const Message& segments) {
    if (!gc->sandbox_on) return false;
    std::string_view what;
    int64_t breaches = 0;
    {
        std::lock_guard lock(mu_);
        auto g = groups_.find(e.group_id);
        if (g == groups_.end()) return false;
        auto it = g->second.find(e.user_id);
        if (it == g->second.end()) return false;
        Newcomer& n = it->second;
        const bool timeOver = hoursOver(n, *gc);
        what = breachOf(segments);
        if (privileged(e.sender.role) || (timeOver && n.msgs >= msgsOf(*gc))) {
            g->second.erase(it);
            dirty_ = true;
            what = {};
        } else if (what.empty()) {
            // Counted up to the number that matters, so a chatty newcomer is not written each time.
            if (n.msgs < msgsOf(*gc)) ++n.msgs, dirty_ = true;
        } else {
            breaches = ++n.breaches;
            dirty_ = true;
        }
    }
    persistLater();
    if (what.empty()) return false;
    breach(e, gc, what, breaches);
    return true;
}

void Sandbox::breach(const Event& e, const GroupCfgPtr& gc, std::string_view what, int64_t breaches) {
    logLine(kTag, "群 {} 新成员 {} 发送{}，已撤回（第 {} 次）", e.group_id, e.user_id, what, breaches);
    group::ActReason why{"新人沙盒", std::string(what), 0};
    std::string text = fmt::format(" 新成员入群{}小时内暂不能发送链接/图片", hoursOf(*gc));
    if (breaches <= 1) {
        group::recallAndPunish(eng_, e, group::Penalty::None, 0, kTexts, why,
                               Message{onebot::atSeg(e.user_id), onebot::textSeg(text)});
        return;
    }
    const std::string shown = fmt::format("新人沙盒（{}）", what);
    const group::Sentence s = group::sentence(eng_, *gc, e.group_id, e.user_id, shown, why, group::Penalty::None, 0);
    if (s.penalty != group::Penalty::None) text += "\n处理方式：撤回+" + s.ladderText();
    Message notice = s.warning() ? group::warningNotice(e.user_id, shown, s)
                                 : Message{onebot::atSeg(e.user_id), onebot::textSeg(text)};
    group::recallAndPunish(eng_, e, s.penalty, s.muteSeconds, kTexts, why, std::move(notice));
}

void Sandbox::joined(int64_t group, int64_t member, platform::TimePoint at) {
    GroupCfgPtr gc = eng_.groups().find(group);
    if (!gc || !gc->script_on || !gc->sandbox_on) return;
    {
        std::lock_guard lock(mu_);
        Newcomers& list = groups_[group];
        list[member] = Newcomer{platform::unixMs(at), 0, 0};
        if (list.size() > kMaxNewcomers) {
            auto earliest = std::min_element(list.begin(), list.end(), [](const auto& a, const auto& b) {
                return a.second.joinedMs < b.second.joinedMs;
            });
            list.erase(earliest);
        }
        dirty_ = true;
    }
    logLine(kTag, "群 {} 新成员 {} 进入新人沙盒（{}小时）", group, member, hoursOf(*gc));
    persistLater();
}

void Sandbox::forget(int64_t group) {
    {
        std::lock_guard lock(mu_);
        if (groups_.erase(group) == 0) return;
        dirty_ = true;
    }
    persistLater();
}

bool Sandbox::release(const group::CommandContext& c, std::string_view arg) {
    auto target = group::parseTarget(arg);
    if (!target) return false;
    if (!group::requireManager(c.actions, c.event, c.group)) return true;
    const int64_t group = c.groupId();
    const std::string who = c.actions.memberLabel(group, *target);
    const bool was = sandboxed(group, *target);
    {
        std::lock_guard lock(mu_);
        if (auto g = groups_.find(group); g != groups_.end() && g->second.erase(*target) > 0) dirty_ = true;
    }
    if (!was) {
        c.reply(fmt::format("{} 不在新人沙盒中", who));
        return true;
    }
    persistLater();
    group::LogEntry entry;
    entry.group = group;
    entry.kind = std::string(group::kKindSandboxRelease);
    entry.target = *target;
    entry.targetName = c.actions.knownName(group, *target);
    entry.reason = group::reasonText(c.why());
    entry.by = c.event.user_id;
    c.actions.actions().note(std::move(entry));
    logLine(kTag, "群 {} {} 放行新成员 {}", group, c.event.user_id, *target);
    c.reply(fmt::format("已放行 {}，不再受新人沙盒限制", who));
    return true;
}

bool Sandbox::handleCmd(const group::CommandContext& c) {
    if (startsWith(c.text, "放行")) return release(c, c.text.substr(std::string_view("放行").size()));
    const bool before = c.group->sandbox_on;
    if (!group::handleSwitch(c.actions, c.event, c.group, c.text, kSwitch)) return false;
    // Whoever is in the group when the switch turns is no newcomer.
    if (GroupCfgPtr now = c.actions.groups().find(c.groupId()); now && now->sandbox_on != before) forget(c.groupId());
    return true;
}

void Sandbox::persistLater() {
    {
        std::lock_guard lock(mu_);
        if (!dirty_ || queued_) return;
        queued_ = true;
    }
    // The changes of the next moment go together (a wave of newcomers is one write).
    scope_.after(kSaveDelay, "sandbox-save", [this] {
        if (!scope_.spawn("sandbox-save", [this] { persist(); })) persist();
    });
    if (scope_.stopping()) {  // Stop writes what is left
        std::lock_guard lock(mu_);
        queued_ = false;
    }
}

void Sandbox::persist() {
    std::lock_guard plock(persistMu_);
    Json doc = Json::object();
    {
        std::lock_guard lock(mu_);
        queued_ = false;
        if (!dirty_) return;
        dirty_ = false;
        for (const auto& [group, list] : groups_) {
            if (list.empty()) continue;
            Json g = Json::object();
            for (const auto& [member, n] : list)
                g[std::to_string(member)] = Json{{"joined_ms", n.joinedMs}, {"msgs", n.msgs}, {"breaches", n.breaches}};
            doc[std::to_string(group)] = std::move(g);
        }
    }
    if (auto w = file_->write(std::string(kSection), std::move(doc)); !w) logErr(kTag, "保存新人沙盒失败: {}", w.error());
}

void Sandbox::Start() {
    const Json doc = file_->read(std::string(kSection));
    std::lock_guard lock(mu_);
    groups_.clear();
    if (!doc.is_object()) return;
    for (const auto& [gkey, list] : doc.items()) {
        auto group = parseInt64(gkey);
        if (!group || !list.is_object()) continue;
        for (const auto& [mkey, item] : list.items()) {
            auto member = parseInt64(mkey);
            Newcomer n;
            if (!member || !item.is_object() || !readField(item, "joined_ms", n.joinedMs)) continue;
            (void)readField(item, "msgs", n.msgs);
            (void)readField(item, "breaches", n.breaches);
            groups_[*group][*member] = n;
        }
    }
}

void Sandbox::Stop() {
    scope_.Stop();
    persist();
}

void Sandbox::accountSwitched() {
    {
        // What the old account's newcomers had not written yet stays with it.
        std::lock_guard plock(persistMu_);
        std::lock_guard lock(mu_);
        groups_.clear();
        dirty_ = false;
    }
    Start();
}

}  // namespace orvinex::moderation
