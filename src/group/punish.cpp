#include "group/punish.hpp"

#include "core/log.hpp"

namespace orvinex::group {

using core::logErr;
using core::logLine;

void recallAndPunish(Engine& eng, const Event& e, Penalty penalty, int64_t muteSeconds, const PunishTexts& t,
                     std::optional<Message> notice, const std::vector<int64_t>& messageIds) {
    const int64_t group = e.group_id, user = e.user_id;
    const std::vector<int64_t> own{e.message_id};
    for (int64_t mid : messageIds.empty() ? own : messageIds)
        eng.link().actions().deleteMsg(mid, [&eng, group, mid, tag = std::string(t.recallTag),
                                   failed = std::string(t.recallFailed), logOk = t.logRecalled](Result<Json> r) {
            if (!r) {
                logErr(tag, "{} 群 {} 消息 {}: {}", failed, group, mid, r.error());
                return;
            }
            if (logOk) logLine(tag, "已撤回 群 {} 消息 {}", group, mid);
            eng.link().stats().countRecalled();
            eng.removeMids(group, {mid});
        });
    const std::string punishTag(t.punishTag);
    if (penalty == Penalty::Kick) {
        eng.link().actions().setGroupKick(group, user, [group, user, punishTag](Result<Json> r) {
            if (!r) logErr(punishTag, "踢出失败 群 {} 用户 {}: {}", group, user, r.error());
            else logLine("[群事件]", "已踢出 群 {} 用户 {}", group, user);
        });
    } else if (penalty == Penalty::Mute) {
        eng.link().actions().setGroupBan(group, user, muteSeconds, [group, user, muteSeconds, punishTag](Result<Json> r) {
            if (!r) logErr(punishTag, "禁言失败 群 {} 用户 {}: {}", group, user, r.error());
            else logLine("[群事件]", "已禁言 群 {} 用户 {} {} 秒", group, user, muteSeconds);
        });
    }
    if (notice) eng.sendRecalled(group, std::move(*notice), t.noticeTag, t.noticeFailed);
}

}  // namespace orvinex::group
