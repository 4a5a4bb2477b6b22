#pragma once
// What the engine does to a group or its members, as one value: the kind, the target, the
// value, and why. Every moderation action of the features leaves through `Engine::act`, the
// one door where actions can be paced, counted and kept on record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace orvinex::group {

enum class ActKind {
    Recall,       // a member's message
    OwnRecall,    // one of the bot's own messages (self-recall)
    Mute,         // seconds > 0
    Unmute,
    WholeMute,    // the whole group muted
    WholeUnmute,
    Kick,
    Card,         // a member's group card set
    JoinRequest,  // a join request approved or refused
};

// The kind in words ("禁言", "撤回" …).
std::string_view actKindText(ActKind kind);

// Why an action is taken: the rule that decided it, its detail (the word, the command as
// typed), who gave the command (0: the engine's own rule), and the member's strike the
// action punishes (0: none), which an undo of the action takes back.
struct ActReason {
    std::string rule;
    std::string detail;
    int64_t by = 0;
    int64_t strike = 0;
    std::string byName;  // the card or nickname of `by` when known
};

struct Act {
    ActKind kind = ActKind::Recall;
    int64_t group = 0;
    int64_t user = 0;       // the member acted on (0 for whole-group actions)
    int64_t messageId = 0;  // Recall, OwnRecall
    int64_t seconds = 0;    // Mute
    std::string card;       // Card: the new card; JoinRequest: the refusal's reason
    // Card: the card before the change, when known (what an undo restores).
    std::optional<std::string> previousCard;
    // JoinRequest: the request's flag and the decision.
    std::string flag;
    bool approve = false;
    ActReason reason;
    // The number of the logged action this one undoes (0: none).
    int64_t undoes = 0;
    // The member's role in the group when the caller knows it ("owner", "admin", "member");
    // empty: the engine looks it up in what it has seen.
    std::string targetRole;
    // The member's card or nickname as known when the action was decided ("": not known).
    std::string targetName;
    // Kick: the platform also refuses the member's later join requests.
    bool blockRejoin = false;
};

Act recallAct(int64_t group, int64_t messageId, int64_t sender, ActReason why);
Act ownRecallAct(int64_t group, int64_t messageId);
// A mute of 0 seconds is an unmute.
Act muteAct(int64_t group, int64_t user, int64_t seconds, ActReason why);
Act wholeMuteAct(int64_t group, bool enable, ActReason why);
Act kickAct(int64_t group, int64_t user, ActReason why);
Act cardAct(int64_t group, int64_t user, std::string card, std::optional<std::string> previous, ActReason why);
// A kick that also refuses the member's later requests to join when `blockRejoin` is set.
Act kickAct(int64_t group, int64_t user, ActReason why, bool blockRejoin);
Act joinRequestAct(int64_t group, int64_t user, std::string flag, bool approve, std::string refusal, ActReason why);

// The answer an action's `done` gets when the action was a repeat of one already taken or
// on its way (the pacer does not take it again): a success that did nothing of its own, so
// it is not logged as done.
Json repeatAnswer();
template <typename R>
bool isRepeat(const R& answer) {
    return answer && answer->is_object() && answer->contains("repeat_of_earlier");
}

}  // namespace orvinex::group
