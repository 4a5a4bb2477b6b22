#include "group/punish.hpp"

#include "core/log.hpp"

namespace orvinex::group {

using core::logErr;
using core::logLine;
using namespace std::chrono_literals;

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
