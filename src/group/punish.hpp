#pragma once
// Acting on a message that broke a rule: recall it, punish the sender, tell the group. Each
// action is issued at once and logged when its answer arrives; the event worker never
// waits for them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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

// What the actions on a broken rule came to, once each has answered.
struct PunishOutcome {
    int64_t recalls = 0;   // messages to recall
    int64_t recalled = 0;  // of them, recalled
    std::optional<Error> recallError;  // the first failed recall's answer
    Penalty penalty = Penalty::None;
    bool penaltyDone = false;
    std::optional<Error> penaltyError;
    int64_t muteSeconds = 0;
    // What the penalty is called once done, where not "禁言N秒" / "踢出" (a rung of the ladder).
    std::string penaltyText;
    // The failures in plain words ("无法禁言管理员或群主", "撤回失败：…"), "；" between them.
    std::string failures() const;
};
// The group's notice, written from the outcome (none: no notice).
using PunishNotice = std::function<std::optional<Message>(const PunishOutcome&)>;
// A notice that names no action (a warning), the same whatever the outcome.
PunishNotice fixedNotice(Message notice);

// "撤回+禁言600秒", "仅撤回", "撤回+踢出" for what was done; what failed follows in
// brackets ("撤回（无法禁言管理员或群主）"), and "未处理（…）" when nothing was done.
std::string keywordActionText(const PunishOutcome& o);

// Recalls the message (dropping it from the recent-message buffer once recalled), mutes
// or kicks the sender, then posts the notice, which recalls itself after the group's delay:
// the notice is written once every action has answered, from what they did.
// `messageIds`, when given, are the sender's messages to recall instead of the event's.
// `why` names the rule (and its word) for the record of the actions; a kick with
// `blockRejoin` also refuses the member's later join requests.
void recallAndPunish(Engine& eng, const Event& e, Penalty penalty, int64_t muteSeconds, const PunishTexts& texts,
                     const ActReason& why, PunishNotice notice, const std::vector<int64_t>& messageIds = {},
                     bool blockRejoin = false);
// The same with a notice written before the actions answer.
void recallAndPunish(Engine& eng, const Event& e, Penalty penalty, int64_t muteSeconds, const PunishTexts& texts,
                     const ActReason& why, std::optional<Message> notice, const std::vector<int64_t>& messageIds = {});

}  // namespace orvinex::group
