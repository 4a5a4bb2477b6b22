#pragma once
// Acting on a message that broke a rule: recall it, punish the sender, tell the group. Each
// action is issued at once and logged when its answer arrives; the event worker never
// waits for them.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "group/engine.hpp"

namespace orvinex::group {

enum class Penalty { None, Mute, Kick };

// The log texts of one kind of rule.
struct PunishTexts {
    std::string_view recallTag;     // tag of a failed recall (and of a logged success)
    std::string_view recallFailed;  // "失败 群 … 消息 …: err" starts with this
    bool logRecalled;               // log "已撤回 群 … 消息 …" on success
    std::string_view punishTag;     // tag of a failed mute or kick
    std::string_view noticeTag;     // tag of a failed notice
    std::string_view noticeFailed;  // "… 群 N: err"
};

// The punishment replies of one engine: more than 3 for one group within 10 seconds of the
// first become one summary at the end of the window, which counts every hit of the window
// (those answered one by one included) and each member once. A hit is counted when it is
// found; what it did is added once its actions have answered, and the summary waits for
// the last of them.
class ReplyDigest {
public:
    // One hit of a window.
    struct Ticket {
        int64_t group = 0;
        platform::TimePoint start{};
        bool counted = false;  // in a window
        bool alone = false;    // its reply goes out by itself
    };
    explicit ReplyDigest(Engine& eng) : eng_(eng) {}
    // A hit is found; `replies`: whether it has a reply of its own.
    Ticket hit(int64_t group, bool replies);
    // What the hit's actions did: messages recalled, the penalty that took effect.
    void settle(const Ticket& t, int64_t user, int64_t recalled, Penalty applied);

private:
    struct Window {
        int64_t hits = 0, recalls = 0, sent = 0, held = 0, unsettled = 0;
        bool ended = false;
        std::set<int64_t> muted, kicked;
    };
    using Key = std::pair<int64_t, platform::TimePoint>;
    void end(const Key& key);
    void summarise(int64_t group, const Window& w);

    Engine& eng_;
    std::mutex mu_;
    std::map<int64_t, platform::TimePoint> current_;  // the open window of each group
    std::map<Key, Window> windows_;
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
    // The failures in plain words ("无法禁言管理员或群主", "撤回失败：…"), "；" between them.
    std::string failures() const;
};
// The group's notice, written from the outcome (none: no notice).
using PunishNotice = std::function<std::optional<Message>(const PunishOutcome&)>;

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

}  // namespace orvinex::group
