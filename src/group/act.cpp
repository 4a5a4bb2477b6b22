#include "group/act.hpp"

#include <utility>

namespace orvinex::group {

std::string_view actKindText(ActKind kind) {
    switch (kind) {
        case ActKind::Recall: return "撤回";
        case ActKind::OwnRecall: return "自撤";
        case ActKind::Mute: return "禁言";
        case ActKind::Unmute: return "解禁";
        case ActKind::WholeMute: return "全体禁言";
        case ActKind::WholeUnmute: return "全体解禁";
        case ActKind::Kick: return "踢出";
        case ActKind::Card: return "改名片";
        case ActKind::JoinRequest: return "入群审批";
    }
    return "操作";
}

Act recallAct(int64_t group, int64_t messageId, int64_t sender, ActReason why) {
    Act a;
    a.kind = ActKind::Recall;
    a.group = group;
    a.user = sender;
    a.messageId = messageId;
    a.reason = std::move(why);
    return a;
}

Act ownRecallAct(int64_t group, int64_t messageId) {
    Act a;
    a.kind = ActKind::OwnRecall;
    a.group = group;
    a.messageId = messageId;
    a.reason.rule = "自撤";
    return a;
}

Act muteAct(int64_t group, int64_t user, int64_t seconds, ActReason why) {
    Act a;
    a.kind = seconds > 0 ? ActKind::Mute : ActKind::Unmute;
    a.group = group;
    a.user = user;
    a.seconds = seconds > 0 ? seconds : 0;
    a.reason = std::move(why);
    return a;
}

Act wholeMuteAct(int64_t group, bool enable, ActReason why) {
    Act a;
    a.kind = enable ? ActKind::WholeMute : ActKind::WholeUnmute;
    a.group = group;
    a.reason = std::move(why);
    return a;
}

Act kickAct(int64_t group, int64_t user, ActReason why) {
    Act a;
    a.kind = ActKind::Kick;
    a.group = group;
    a.user = user;
    a.reason = std::move(why);
    return a;
}

Act kickAct(int64_t group, int64_t user, ActReason why, bool blockRejoin) {
    Act a = kickAct(group, user, std::move(why));
    a.blockRejoin = blockRejoin;
    return a;
}

Json repeatAnswer() { return Json{{"repeat_of_earlier", true}}; }

Act cardAct(int64_t group, int64_t user, std::string card, std::optional<std::string> previous, ActReason why) {
    Act a;
    a.kind = ActKind::Card;
    a.group = group;
    a.user = user;
    a.card = std::move(card);
    a.previousCard = std::move(previous);
    a.reason = std::move(why);
    return a;
}

Act joinRequestAct(int64_t group, int64_t user, std::string flag, bool approve, std::string refusal, ActReason why) {
    Act a;
    a.kind = ActKind::JoinRequest;
    a.group = group;
    a.user = user;
    a.flag = std::move(flag);
    a.approve = approve;
    a.card = std::move(refusal);
    a.reason = std::move(why);
    return a;
}

}  // namespace orvinex::group
