#include "group/punish.hpp"

#include "core/log.hpp"
#include "group/peer_errors.hpp"

namespace orvinex::group {

using core::logErr;
using core::logLine;
using namespace std::chrono_literals;

namespace {
constexpr auto kDigestWindow = 10s;
constexpr int64_t kRepliesAlone = 3;
}  // namespace

ReplyDigest::Ticket ReplyDigest::hit(int64_t group, bool replies) {
    std::lock_guard lock(mu_);
    const auto now = eng_.clock().now();
    auto cur = current_.find(group);
    if (cur == current_.end() || now - cur->second >= kDigestWindow) {
        if (!replies) return {};
        cur = current_.insert_or_assign(group, now).first;
        windows_[{group, now}] = Window{};
        eng_.scope().after(kDigestWindow, "reply-digest", [this, key = Key{group, now}] { end(key); });
    }
    Window& w = windows_[{group, cur->second}];
    ++w.hits;
    ++w.unsettled;
    Ticket t{group, cur->second, true, false};
    if (!replies) return t;
    if (w.sent < kRepliesAlone) {
        ++w.sent;
        t.alone = true;
    } else {
        ++w.held;
    }
    return t;
}

void ReplyDigest::settle(const Ticket& t, int64_t user, int64_t recalled, Penalty applied) {
    if (!t.counted) return;
    Window done;
    {
        std::lock_guard lock(mu_);
        auto it = windows_.find({t.group, t.start});
        if (it == windows_.end()) return;
        Window& w = it->second;
        w.recalls += recalled;
        if (applied == Penalty::Mute) w.muted.insert(user);
        if (applied == Penalty::Kick) w.kicked.insert(user);
        if (--w.unsettled > 0 || !w.ended) return;
        done = std::move(w);
        windows_.erase(it);
    }
    summarise(t.group, done);
}

void ReplyDigest::end(const Key& key) {
    Window done;
    {
        std::lock_guard lock(mu_);
        if (auto cur = current_.find(key.first); cur != current_.end() && cur->second == key.second) current_.erase(cur);
        auto it = windows_.find(key);
        if (it == windows_.end()) return;
        it->second.ended = true;
        // The summary waits for the hits whose actions have not answered yet.
        if (it->second.unsettled > 0) return;
        done = std::move(it->second);
        windows_.erase(it);
    }
    summarise(key.first, done);
}

void ReplyDigest::summarise(int64_t group, const Window& w) {
    if (w.held == 0) return;
    logLine("[检测]", "群 {} 10 秒内 {} 条违规，{} 条提示合并为一条", group, w.hits, w.held);
    eng_.sendRecalled(group,
                      {onebot::textSeg(fmt::format("已处理 {} 条违规消息（撤回 {}，禁言 {} 人，踢出 {} 人）", w.hits,
                                                   w.recalls, w.muted.size(), w.kicked.size()))},
                      "[提示]", "发送违规汇总失败");
}

std::string PunishOutcome::failures() const {
    std::vector<std::string> parts;
    if (recalled < recalls && recallError) parts.push_back(peerFailureText("撤回", *recallError));
    if (penalty != Penalty::None && !penaltyDone && penaltyError)
        parts.push_back(peerFailureText(penalty == Penalty::Kick ? "踢出" : "禁言", *penaltyError));
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "；") + p;
    return out;
}

std::string keywordActionText(const PunishOutcome& o) {
    std::vector<std::string> done;
    if (o.recalls > 0 && o.recalled == o.recalls) done.push_back("撤回");
    else if (o.recalled > 0) done.push_back(fmt::format("撤回{}/{}条", o.recalled, o.recalls));
    if (o.penaltyDone && o.penalty == Penalty::Mute) done.push_back(fmt::format("禁言{}秒", o.muteSeconds));
    if (o.penaltyDone && o.penalty == Penalty::Kick) done.push_back("踢出");
    std::string text;
    if (done.empty()) text = "未处理";
    else if (done.size() == 1 && o.penalty == Penalty::None && o.recalled == o.recalls) text = "仅撤回";
    else
        for (const auto& d : done) text += (text.empty() ? "" : "+") + d;
    const std::string failed = o.failures();
    return failed.empty() ? text : text + "（" + failed + "）";
}

namespace {
// The answers of one hit's actions, gathered until the last.
struct PunishRun {
    std::mutex mu;
    PunishOutcome outcome;
    int left = 0;
};
}  // namespace

void recallAndPunish(Engine& eng, const Event& e, Penalty penalty, int64_t muteSeconds, const PunishTexts& t,
                     const ActReason& why, PunishNotice notice, const std::vector<int64_t>& messageIds,
                     bool blockRejoin) {
    const int64_t group = e.group_id, user = e.user_id;
    if (const auto& count = eng.registry().services.countViolation) count(group);
    const std::vector<int64_t> own{e.message_id};
    const std::vector<int64_t>& mids = messageIds.empty() ? own : messageIds;
    auto run = std::make_shared<PunishRun>();
    run->outcome.recalls = static_cast<int64_t>(mids.size());
    run->outcome.penalty = penalty;
    run->outcome.muteSeconds = muteSeconds;
    run->left = static_cast<int>(mids.size()) + (penalty == Penalty::None ? 0 : 1);
    const ReplyDigest::Ticket ticket = eng.replyDigest().hit(group, static_cast<bool>(notice));
    // The last answer writes the notice from what was done.
    auto settle = [&eng, run, group, user, ticket, notice = std::move(notice), t](auto&& note) {
        PunishOutcome o;
        {
            std::lock_guard lock(run->mu);
            note(run->outcome);
            if (--run->left > 0) return;
            o = run->outcome;
        }
        eng.replyDigest().settle(ticket, user, o.recalled, o.penaltyDone ? o.penalty : Penalty::None);
        if (!ticket.alone) return;
        if (std::optional<Message> text = notice(o))
            eng.sendRecalled(group, std::move(*text), t.noticeTag, t.noticeFailed);
    };
    for (int64_t mid : mids) {
        Act a = recallAct(group, mid, user, why);
        a.targetRole = e.sender.role;
        eng.act(std::move(a), [group, mid, t, settle](Result<Json> r) {
            if (!r) logErr(t.recallTag, "{} 群 {} 消息 {}: {}", t.recallFailed, group, mid, r.error());
            else if (t.logRecalled && !isRepeat(r)) logLine(t.recallTag, "已撤回 群 {} 消息 {}", group, mid);
            settle([&](PunishOutcome& o) {
                if (r) ++o.recalled;
                else if (!o.recallError) o.recallError = r.error();
            });
        });
    }
    if (penalty == Penalty::None) return;
    Act a = penalty == Penalty::Kick ? kickAct(group, user, why, blockRejoin) : muteAct(group, user, muteSeconds, why);
    a.targetRole = e.sender.role;
    eng.act(std::move(a), [group, user, penalty, muteSeconds, tag = std::string(t.punishTag), settle](Result<Json> r) {
        const bool kick = penalty == Penalty::Kick;
        if (!r) logErr(tag, "{}失败 群 {} 用户 {}: {}", kick ? "踢出" : "禁言", group, user, r.error());
        else if (!isRepeat(r) && kick) logLine("[群事件]", "已踢出 群 {} 用户 {}", group, user);
        else if (!isRepeat(r)) logLine("[群事件]", "已禁言 群 {} 用户 {} {} 秒", group, user, muteSeconds);
        settle([&](PunishOutcome& o) {
            o.penaltyDone = r.has_value();
            if (!r) o.penaltyError = r.error();
        });
    });
}

}  // namespace orvinex::group
