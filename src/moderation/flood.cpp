#include "moderation/flood.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "base/lists.hpp"
#include "base/strings.hpp"
#include "core/log.hpp"
#include "core/text_fold.hpp"
#include "group/command_context.hpp"
#include "group/command_text.hpp"
#include "group/save_cfg.hpp"
#include "group/ladder.hpp"
#include "group/punish.hpp"
#include "group/sentence.hpp"
#include "group/switches.hpp"

namespace orvinex::moderation {

using core::GroupCfg;
using core::logLine;

namespace {

constexpr std::string_view kTag = "[刷屏]";
constexpr std::string_view kRule = "刷屏检测";
constexpr group::PunishTexts kTexts{"[刷屏]", "撤回失败", false, "[刷屏]", "[刷屏]", "发送刷屏提示失败"};

const group::SwitchCmd kSwitch[] = {{"开刷屏检测", "关刷屏检测", &GroupCfg::flood_on, group::SwitchRights::Owner,
                                     "刷屏检测当前已开", "刷屏检测当前已关", "已开启刷屏检测", "已关闭刷屏检测",
                                     [](const GroupCfg& g) {
                                         const FloodRules r = FloodRules::of(g);
                                         return fmt::format(
                                             "已开启刷屏检测\n{}秒内超过{}条、1分钟内{}条相似消息，或{}人1分钟内发送相同内容，"
                                             "将撤回并处罚",
                                             r.window.count(), r.msgs, r.same, r.members);
                                     }}};

// "撤回+禁言10分钟": what the punishment of a flood comes to.
std::string outcome(const group::Sentence& s, std::size_t recalls) {
    std::string out = fmt::format("撤回{}条", recalls);
    if (s.rung) return out + "+" + s.ladderText();
    if (s.penalty == group::Penalty::Mute) return out + "+禁言" + group::durationText(s.muteSeconds);
    if (s.penalty == group::Penalty::Kick) return out + "+踢出";
    return out;
}

}  // namespace

FloodGuard::FloodGuard(Engine& eng, std::shared_ptr<MsgBuf> buffer) : eng_(eng), buffer_(std::move(buffer)) {}

void FloodGuard::wire(group::Registry& reg) {
    reg.route(group::Route::Flood, name(), [this](const group::CommandContext& c) { return handleCmd(c); });
    reg.stage(group::Stage::Flood, name(),
              [this](const group::GroupMessage& m) { return check(m.event, m.group, m.segments, m.config); });
}

void FloodGuard::accountSwitched() {
    std::lock_guard lock(mu_);
    detector_ = FloodDetector{};
}

bool FloodGuard::handleCmd(const group::CommandContext& c) {
    if (!group::handleSwitch(c.actions, c.event, c.group, c.text, kSwitch)) return false;
    if (c.text == kSwitch[0].off) {
        std::lock_guard lock(mu_);
        detector_.forget(c.groupId());
    }
    return true;
}

bool FloodGuard::exempt(const Event& e, const GroupCfgPtr& gc, const core::Config& cfg) {
    if (e.sender.role == "owner" || e.sender.role == "admin") return true;
    if (gc->perm_on && listed(gc->extra_perms, e.user_id)) return true;
    if (listed(gc->whitelist, e.user_id)) return true;
    return cfg.isMaster(e.user_id) || listed(cfg.global_white, e.user_id);
}

bool FloodGuard::check(const Event& e, const GroupCfgPtr& gc, const Message& segments, const core::Config& cfg) {
    if (!gc->flood_on || exempt(e, gc, cfg)) return false;
    FloodVerdict v;
    {
        std::lock_guard lock(mu_);
        joined_.clear();
        std::string_view picture;
        for (const auto& seg : segments) {
            if (seg.type == "text") joined_ += seg.data.get("text");
            else if (seg.type == "image" && picture.empty()) {
                picture = seg.data.get("file");
                if (picture.empty()) picture = seg.data.get("url");
            }
        }
        core::foldTextInto(joined_, folded_);
        FloodMessage m{e.message_id, eng_.clock().now(), folded_, trimView(joined_), picture};
        v = detector_.see(e.group_id, e.user_id, m, FloodRules::of(*gc));
        if (folded_.capacity() > 4096) std::u32string().swap(folded_);
        if (joined_.capacity() > 16384) std::string().swap(joined_);
    }
    switch (v.kind) {
        case FloodKind::None: return false;
        case FloodKind::Caught:
            eng_.act(group::recallAct(e.group_id, e.message_id, e.user_id, {std::string(kRule), "同一次刷屏", 0}));
            return true;
        case FloodKind::Rate:
        case FloodKind::Same: punishOne(e, gc, v); return true;
        case FloodKind::Raid: punishRaid(e, gc, v); return true;
    }
    return false;
}

std::vector<int64_t> FloodGuard::stillThere(int64_t group, int64_t member, const FloodVerdict& v) const {
    std::unordered_set<int64_t> buffered;
    for (const auto& r : buffer_->list(group))
        if (r.uid == member) buffered.insert(r.mid);
    std::vector<int64_t> out;
    for (const auto& p : v.posts)
        if (p.member == member && buffered.contains(p.messageId)) out.push_back(p.messageId);
    return out;
}

void FloodGuard::punishOne(const Event& e, const GroupCfgPtr& gc, const FloodVerdict& v) {
    const FloodRules r = FloodRules::of(*gc);
    const std::string what = v.kind == FloodKind::Rate ? fmt::format("{}秒内发送{}条消息", r.window.count(), v.posts.size())
                                                       : fmt::format("1分钟内发送{}条相似消息", v.posts.size());
    logLine(kTag, "群 {} 用户 {} 刷屏：{}", e.group_id, e.user_id, what);
    eng_.link().stats().countDetected();
    std::vector<int64_t> mids = stillThere(e.group_id, e.user_id, v);
    if (mids.empty()) mids.push_back(e.message_id);
    group::ActReason why{std::string(kRule), what, 0};
    const std::string shown = "刷屏（" + what + "）";
    const group::Sentence s = group::sentence(eng_, *gc, e.group_id, e.user_id, shown, why, group::Penalty::Mute,
                                              gc->mute_seconds > 0 ? gc->mute_seconds : 600);
    Message notice = s.warning() ? group::warningNotice(e.user_id, shown, s)
                                 : Message{onebot::textSeg("刷屏检测提示\n"), onebot::atSeg(e.user_id),
                                           onebot::textSeg(fmt::format("\n检测到刷屏：{}\n处理方式：{}", what,
                                                                       outcome(s, mids.size())))};
    group::recallAndPunish(eng_, e, s.penalty, s.muteSeconds, kTexts, why, std::move(notice), mids);
}

void FloodGuard::punishRaid(const Event& e, const GroupCfgPtr& gc, const FloodVerdict& v) {
    const std::string what = fmt::format("{}人1分钟内发送相同内容", v.members);
    if (!v.announced) logLine(kTag, "群 {} 多人刷屏：{}（第 {} 人 {}）", e.group_id, what, v.members, e.user_id);
    std::vector<int64_t> order;
    for (const auto& p : v.posts)
        if (std::find(order.begin(), order.end(), p.member) == order.end()) order.push_back(p.member);
    std::size_t recalls = 0;
    bool first = !v.announced;
    for (int64_t member : order) {
        std::vector<int64_t> mids = stillThere(e.group_id, member, v);
        if (mids.empty()) continue;
        recalls += mids.size();
        Event one = e;
        one.user_id = member;
        one.message_id = mids.back();
        group::ActReason why{std::string(kRule), what, 0};
        const std::string shown = "多人刷屏（" + what + "）";
        const group::Sentence s = group::sentence(eng_, *gc, e.group_id, member, shown, why, group::Penalty::Mute,
                                                  gc->mute_seconds > 0 ? gc->mute_seconds : 600);
        std::optional<Message> notice;
        if (first) {
            const std::string punished = gc->ladder_on ? "按阶梯处罚"
                                                       : "禁言" + group::durationText(s.muteSeconds);
            notice = Message{onebot::textSeg(fmt::format("刷屏检测提示\n检测到多人刷屏：{}\n处理方式：撤回并{}", what,
                                                         punished))};
            first = false;
        }
        group::recallAndPunish(eng_, one, s.penalty, s.muteSeconds, kTexts, why, std::move(notice), mids);
    }
    if (recalls > 0 && !v.announced) logLine(kTag, "群 {} 多人刷屏撤回 {} 条", e.group_id, recalls);
}

}  // namespace orvinex::moderation
