#pragma once
// Acting on a message that broke a rule: recall it, punish the sender, tell the group. Each
// action is issued at once and logged when its answer arrives; the event worker never
// waits for them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "group/engine.hpp"
#include "group/reply_digest.hpp"

namespace orvinex::group {

// The log texts of one kind of rule.
struct PunishTexts {
    std::string_view recallTag;     // tag of a failed recall (and of a logged success)
    std::string_view recallFailed;  // "失败 群 … 消息 …: err" starts with this
    bool logRecalled;               // log "已撤回 群 … 消息 …" on success
    std::string_view punishTag;     // tag of a failed mute or kick
    std::string_view noticeTag;     // tag of a failed notice
    std::string_view noticeFailed;  // "… 群 N: err"
};

// Recalls the message (dropping it from the recent-message buffer once recalled), mutes
// or kicks the sender, then posts the notice, which recalls itself after the group's delay.
// `messageIds`, when given, are the sender's messages to recall instead of the event's.
// `why` names the rule (and its word) for the record of the actions.
void recallAndPunish(Engine& eng, const Event& e, Penalty penalty, int64_t muteSeconds, const PunishTexts& texts,
                     const ActReason& why, std::optional<Message> notice, const std::vector<int64_t>& messageIds = {});

}  // namespace orvinex::group
