#include "group/confirm.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_fields.hpp"
#include "core/log.hpp"
#include "onebot/api_frames.hpp"

namespace orvinex::group {

using core::logLine;
using namespace std::chrono_literals;

namespace {
enum KeyKind { kRecall, kMute, kUnmute, kKick, kCard };
constexpr std::size_t kReportLines = 10;


// What a read-back of the member says of the action.
enum class Seen { Done, NotDone, Unknown };

Seen readBackSays(const Act& a, const Result<Json>& r, int64_t nowUnix) {
    if (!r) {
        // The member is gone: the peer no longer finds them.
        if (a.kind == ActKind::Kick && !onebot::isTransportError(r.error())) return Seen::Done;
        return Seen::Unknown;
    }
    if (!r->is_object()) return Seen::Unknown;
    switch (a.kind) {
        case ActKind::Kick: {
            int64_t id = 0;
            if (readField(*r, "user_id", id) && id != a.user) return Seen::Unknown;
            return Seen::NotDone;
        }
        case ActKind::Mute:
        case ActKind::Unmute: {
            auto it = r->find("shut_up_timestamp");
            if (it == r->end()) return Seen::Unknown;
            const std::optional<int64_t> until = jsonInt64(*it);
            if (!until) return Seen::Unknown;
            const bool muted = *until > nowUnix;
            return muted == (a.kind == ActKind::Mute) ? Seen::Done : Seen::NotDone;
        }
        case ActKind::Card: {
            std::string card;
            if (!readField(*r, "card", card)) return Seen::Unknown;
            return card == a.card ? Seen::Done : Seen::NotDone;
        }
        default: return Seen::Unknown;
    }
}
}  // namespace

Confirmer::Confirmer(platform::TaskScope& scope, ConfirmHooks hooks, ConfirmOptions options)
    : scope_(scope), hooks_(std::move(hooks)), opts_(options) {}

Confirmer::~Confirmer() = default;

bool Confirmer::watched(ActKind kind) {
    return kind == ActKind::Recall || kind == ActKind::Mute || kind == ActKind::Unmute || kind == ActKind::Kick ||
           kind == ActKind::Card;
}

Confirmer::Key Confirmer::keyOf(const Act& a) {
    switch (a.kind) {
        case ActKind::Recall: return {kRecall, a.group, a.messageId};
        case ActKind::Mute: return {kMute, a.group, a.user};
        case ActKind::Unmute: return {kUnmute, a.group, a.user};
        case ActKind::Kick: return {kKick, a.group, a.user};
        default: return {kCard, a.group, a.user};
    }
}

ActDone Confirmer::watch(const Act& a, EntryRef entry, std::string who, ActDone done) {
    if (!watched(a.kind)) return done;
    uint64_t id = 0;
    {
        std::lock_guard lock(mu_);
        id = ++nextId_;
        Watch w;
        w.act = a;
        w.entry = entry;
        w.who = std::move(who);
        watches_.emplace(id, std::move(w));
        byKey_.emplace(keyOf(a), id);
    }
    return [this, id, done = std::move(done)](Result<Json> r) {
        answered(id, r);
        if (done) done(std::move(r));
    };
}

std::optional<Confirmer::Watch> Confirmer::take(uint64_t id) {
    auto it = watches_.find(id);
    if (it == watches_.end()) return std::nullopt;
    Watch w = std::move(it->second);
    watches_.erase(it);
    auto [from, to] = byKey_.equal_range(keyOf(w.act));
    for (auto k = from; k != to; ++k)
        if (k->second == id) {
            byKey_.erase(k);
            break;
        }
    if (w.timer) w.timer->cancel();
    return w;
}

void Confirmer::arm(uint64_t id, Watch& w, Phase phase) {
    w.phase = phase;
    if (w.timer) w.timer->cancel();
    w.timer = scope_.after(opts_.noticeWait, "confirm-wait", [this, id, phase] { waitOver(id, phase); });
}

void Confirmer::answered(uint64_t id, const Result<Json>& r) {
    bool confirmNow = false;
    {
        std::lock_guard lock(mu_);
        auto it = watches_.find(id);
        if (it == watches_.end()) return;
        // A refusal is its own outcome, told as it came.
        if (!r) {
            take(id);
            return;
        }
        Watch& w = it->second;
        if (w.noticeSeen) {
            confirmNow = true;
        } else if (peer_ == Peer::NoNotices && w.act.kind == ActKind::Recall) {
            // A recall has nothing else to check it by: the answer stands, as it always did.
            take(id);
            ++confirmed_;
            return;
        } else {
            arm(id, w, Phase::Notice);
        }
        if (peer_ == Peer::Unknown && !silentCheckArmed_) {
            silentCheckArmed_ = true;
            scope_.after(opts_.noticeLessAfter, "confirm-peer", [this] { peerSilentCheck(); });
        }
    }
    if (confirmNow) confirm(id);
}

void Confirmer::onNotice(const onebot::Event& e) {
    if (e.post_type != "notice" || e.group_id == 0) return;
    const int64_t self = hooks_.selfID ? hooks_.selfID() : 0;
    const bool byBot = e.operator_id == 0 || self == 0 || e.operator_id == self;
    std::optional<Key> key;
    if (e.notice_type == "group_recall" && byBot) key = Key{kRecall, e.group_id, e.message_id};
    else if (e.notice_type == "group_ban" && e.user_id != 0 && e.sub_type == "lift_ban")
        key = Key{kUnmute, e.group_id, e.user_id};
    else if (e.notice_type == "group_ban" && e.user_id != 0 && e.duration > 0) key = Key{kMute, e.group_id, e.user_id};
    else if (e.notice_type == "group_decrease" && e.sub_type == "kick") key = Key{kKick, e.group_id, e.user_id};
    else if (e.notice_type == "group_card") key = Key{kCard, e.group_id, e.user_id};
    if (!key) return;
    std::vector<uint64_t> confirmed;
    {
        std::lock_guard lock(mu_);
        auto [from, to] = byKey_.equal_range(*key);
        for (auto k = from; k != to; ++k) {
            Watch& w = watches_.at(k->second);
            if (w.act.kind == ActKind::Mute && e.duration != w.act.seconds) continue;
            if (w.act.kind == ActKind::Card && e.card_new != w.act.card) continue;
            peer_ = Peer::Notices;
            if (w.phase == Phase::Answer) w.noticeSeen = true;
            else confirmed.push_back(k->second);
        }
    }
    for (uint64_t id : confirmed) confirm(id);
}

void Confirmer::waitOver(uint64_t id, Phase phase) {
    enum class Next { None, ReadBack, Again, Judged, NoEffect } next = Next::None;
    {
        std::lock_guard lock(mu_);
        auto it = watches_.find(id);
        if (it == watches_.end() || it->second.phase != phase) return;
        Watch& w = it->second;
        if (phase == Phase::AfterAgain) next = Next::NoEffect;
        else if (w.act.kind != ActKind::Recall) next = Next::ReadBack;
        else if (peer_ == Peer::Notices) next = Next::Again;
        else next = Next::Judged;
        if (next == Next::ReadBack) w.phase = Phase::ReadBack;
        if (next == Next::Again) w.phase = Phase::Again;
        if (next == Next::Judged) {
            take(id);
            ++confirmed_;
        }
    }
    if (next == Next::ReadBack) readBack(id);
    if (next == Next::Again) tryAgain(id);
    if (next == Next::NoEffect) noEffect(id, "再次尝试后仍不见其效果");
}

std::optional<Act> Confirmer::actOf(uint64_t id, std::optional<Phase> phase) const {
    std::lock_guard lock(mu_);
    auto it = watches_.find(id);
    if (it == watches_.end() || (phase && it->second.phase != *phase)) return std::nullopt;
    return it->second.act;
}

void Confirmer::readBack(uint64_t id) {
    const std::optional<Act> a = actOf(id);
    if (!a) return;
    hooks_.inLane(a->kind, [this, id, group = a->group, user = a->user] {
        hooks_.readMember(group, user, [this, id](Result<Json> r) { judgeReadBack(id, r); });
    });
}

void Confirmer::judgeReadBack(uint64_t id, const Result<Json>& r) {
    enum class Next { None, Confirm, Again, NoEffect } next = Next::None;
    {
        std::lock_guard lock(mu_);
        auto it = watches_.find(id);
        if (it == watches_.end() || it->second.phase != Phase::ReadBack) return;
        Watch& w = it->second;
        switch (readBackSays(w.act, r, scope_.clock().unixSeconds())) {
            case Seen::Done: next = Next::Confirm; break;
            case Seen::Unknown:
                // Nothing to tell by: the answer stands, unreported either way.
                take(id);
                return;
            case Seen::NotDone:
                // A second try is judged by its notice: only where notices are known to come.
                next = peer_ == Peer::Notices ? Next::Again : Next::NoEffect;
                if (next == Next::Again) w.phase = Phase::Again;
                break;
        }
    }
    if (next == Next::Confirm) confirm(id);
    if (next == Next::Again) tryAgain(id);
    if (next == Next::NoEffect) noEffect(id, "回读显示未执行");
}

void Confirmer::tryAgain(uint64_t id) {
    const std::optional<Act> first = actOf(id);
    if (!first) return;
    hooks_.inLane(first->kind, [this, id] {
        const std::optional<Act> a = actOf(id, Phase::Again);
        if (!a) return;
        hooks_.callAgain(*a, [this, id](Result<Json> r) {
            std::lock_guard lock(mu_);
            auto it = watches_.find(id);
            if (it == watches_.end() || it->second.phase != Phase::Again) return;
            if (!r) {
                // Refused the second time (the message may be gone already): nothing to tell by.
                logLine("[核实]", "群 {} {} 再次尝试失败，无法核实: {}", it->second.act.group, actKindText(it->second.act.kind),
                        r.error());
                take(id);
                return;
            }
            arm(id, it->second, Phase::AfterAgain);
        });
    });
}

void Confirmer::confirm(uint64_t id) {
    std::lock_guard lock(mu_);
    if (take(id)) ++confirmed_;
}

void Confirmer::noEffect(uint64_t id, const std::string& why) {
    std::optional<Watch> w;
    {
        std::lock_guard lock(mu_);
        w = take(id);
        if (!w) return;
        ++unconfirmed_;
    }
    const Act& a = w->act;
    if (hooks_.setResult) hooks_.setResult(w->entry, kResultUnconfirmed);
    if (hooks_.forget) hooks_.forget(a);
    const std::string& who = w->who;
    logLine("[核实]", "群 {} {}{} 未生效（平台未执行）：{}", a.group, actKindText(a.kind),
            who.empty() ? std::string() : " " + who, why);
    std::string line = fmt::format("{}未生效（平台未执行）", actKindText(a.kind));
    if (!who.empty()) line += "：" + who;
    report(a.group, std::move(line));
    noteMasters();
}

void Confirmer::report(int64_t group, std::string line) {
    bool first = false;
    {
        std::lock_guard lock(mu_);
        auto& lines = reports_[group];
        first = lines.empty();
        lines.push_back(std::move(line));
    }
    if (first) scope_.after(opts_.reportGather, "confirm-report", [this, group] { flushReports(group); });
}

void Confirmer::flushReports(int64_t group) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mu_);
        auto it = reports_.find(group);
        if (it == reports_.end()) return;
        lines = std::move(it->second);
        reports_.erase(it);
    }
    if (lines.empty() || !hooks_.tellGroup) return;
    std::string text;
    for (std::size_t i = 0; i < lines.size() && i < kReportLines; ++i) text += (i ? "\n" : "") + lines[i];
    if (lines.size() > kReportLines) text += fmt::format("\n……共 {} 项未生效", lines.size());
    hooks_.tellGroup(group, std::move(text));
}

void Confirmer::noteMasters() {
    // The first of a burst waits as the group's report does, so the burst is one line.
    std::chrono::milliseconds delay = opts_.reportGather;
    {
        std::lock_guard lock(mu_);
        ++mastersCount_;
        if (mastersArmed_) return;
        mastersArmed_ = true;
        if (mastersLast_) {
            const auto next = *mastersLast_ + opts_.mastersEvery;
            const auto now = scope_.clock().now();
            if (next > now) delay = std::max(delay, std::chrono::ceil<std::chrono::milliseconds>(next - now));
        }
    }
    auto send = [this] {
        int64_t n = 0;
        {
            std::lock_guard lock(mu_);
            n = mastersCount_;
            mastersCount_ = 0;
            mastersArmed_ = false;
            mastersLast_ = scope_.clock().now();
        }
        if (n > 0 && hooks_.tellMasters)
            hooks_.tellMasters(fmt::format("有 {} 项操作未生效（平台未执行），详见操作记录", n));
    };
    scope_.after(delay, "confirm-masters", send);
}

void Confirmer::peerSilentCheck() {
    {
        std::lock_guard lock(mu_);
        if (peer_ != Peer::Unknown) return;
        peer_ = Peer::NoNotices;
    }
    logLine("[核实]", "OneBot 实现在操作后不发送通知：禁言、踢出与改名片此后以回读核实，撤回以应答为准");
}

int64_t Confirmer::confirmed() const {
    std::lock_guard lock(mu_);
    return confirmed_;
}

int64_t Confirmer::unconfirmed() const {
    std::lock_guard lock(mu_);
    return unconfirmed_;
}

std::size_t Confirmer::waiting() const {
    std::lock_guard lock(mu_);
    return watches_.size();
}

bool Confirmer::noticeLess() const {
    std::lock_guard lock(mu_);
    return peer_ == Peer::NoNotices;
}

}  // namespace orvinex::group
