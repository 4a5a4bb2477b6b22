#include "group/punish.hpp"

#include "core/log.hpp"

namespace orvinex::group {

using core::logErr;
using core::logLine;
using namespace std::chrono_literals;

namespace {
constexpr auto kDigestWindow = 10s;
constexpr int64_t kRepliesAlone = 3;
}  // namespace

bool ReplyDigest::hit(int64_t group, int64_t user, int64_t recalls, Penalty penalty, bool replies) {
    std::lock_guard lock(mu_);
    const auto now = eng_.clock().now();
    auto it = windows_.find(group);
    if (it == windows_.end() || now - it->second.start >= kDigestWindow) {
        if (!replies) return false;
        Window w;
        w.start = now;
        it = windows_.insert_or_assign(group, std::move(w)).first;
        eng_.scope().after(kDigestWindow, "reply-digest", [this, group, now] { flush(group, now); });
    }
    Window& w = it->second;
    ++w.hits;
    w.recalls += recalls;
    if (penalty == Penalty::Mute) w.muted.insert(user);
    if (penalty == Penalty::Kick) w.kicked.insert(user);
    if (!replies) return false;
    if (w.sent < kRepliesAlone) {
        ++w.sent;
        return true;
    }
    ++w.held;
    return false;
}

void ReplyDigest::flush(int64_t group, platform::TimePoint start) {
    Window w;
    {
        std::lock_guard lock(mu_);
        auto it = windows_.find(group);
        if (it == windows_.end() || it->second.start != start) return;
        w = std::move(it->second);
        windows_.erase(it);
    }
    if (w.held == 0) return;
    logLine("[检测]", "群 {} 10 秒内 {} 条违规，{} 条提示合并为一条", group, w.hits, w.held);
    eng_.sendRecalled(group,
                      {onebot::textSeg(fmt::format("已处理 {} 条违规消息（撤回 {}，禁言 {} 人，踢出 {} 人）", w.hits,
                                                   w.recalls, w.muted.size(), w.kicked.size()))},
                      "[提示]", "发送违规汇总失败");
}

void recallAndPunish(Engine& eng, const Event& e, Penalty penalty, int64_t muteSeconds, const PunishTexts& t,
                     const ActReason& why, std::optional<Message> notice, const std::vector<int64_t>& messageIds) {
    const int64_t group = e.group_id, user = e.user_id;
    if (const auto& count = eng.registry().services.countViolation) count(group);
    const std::vector<int64_t> own{e.message_id};
    for (int64_t mid : messageIds.empty() ? own : messageIds)
        eng.act(recallAct(group, mid, user, why), [group, mid, tag = std::string(t.recallTag),
                                                    failed = std::string(t.recallFailed),
                                                    logOk = t.logRecalled](Result<Json> r) {
            if (!r) {
                logErr(tag, "{} 群 {} 消息 {}: {}", failed, group, mid, r.error());
                return;
            }
            if (logOk) logLine(tag, "已撤回 群 {} 消息 {}", group, mid);
        });
    const std::string punishTag(t.punishTag);
    if (penalty == Penalty::Kick) {
        eng.act(kickAct(group, user, why), [group, user, punishTag](Result<Json> r) {
            if (!r) logErr(punishTag, "踢出失败 群 {} 用户 {}: {}", group, user, r.error());
            else logLine("[群事件]", "已踢出 群 {} 用户 {}", group, user);
        });
    } else if (penalty == Penalty::Mute) {
        eng.act(muteAct(group, user, muteSeconds, why), [group, user, muteSeconds, punishTag](Result<Json> r) {
            if (!r) logErr(punishTag, "禁言失败 群 {} 用户 {}: {}", group, user, r.error());
            else logLine("[群事件]", "已禁言 群 {} 用户 {} {} 秒", group, user, muteSeconds);
        });
    }
    const int64_t recalls = messageIds.empty() ? 1 : static_cast<int64_t>(messageIds.size());
    if (eng.replyDigest().hit(group, user, recalls, penalty, notice.has_value()) && notice)
        eng.sendRecalled(group, std::move(*notice), t.noticeTag, t.noticeFailed);
}

}  // namespace orvinex::group
