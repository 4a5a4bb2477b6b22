#pragma once
// Acting on a message that broke a rule: recall it, punish the sender, tell the group. Each
// action is issued at once and logged when its answer arrives; the event worker never
// waits for them.

#include <cstdint>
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
// (those answered one by one included) and each member once.
class ReplyDigest {
public:
    explicit ReplyDigest(Engine& eng) : eng_(eng) {}
    // One hit: its recalled messages, its penalty on the member, whether it has a reply.
    // True when the reply goes out now.
    bool hit(int64_t group, int64_t user, int64_t recalls, Penalty penalty, bool replies);

private:
    struct Window {
        platform::TimePoint start{};
        int64_t hits = 0, recalls = 0, sent = 0, held = 0;
        std::set<int64_t> muted, kicked;
    };
    void flush(int64_t group, platform::TimePoint start);

    Engine& eng_;
    std::mutex mu_;
    std::map<int64_t, Window> windows_;
};

// Recalls the message (dropping it from the recent-message buffer once recalled), mutes
// or kicks the sender, then posts the notice, which recalls itself after the group's delay.
// `messageIds`, when given, are the sender's messages to recall instead of the event's.
// `why` names the rule (and its word) for the record of the actions.
void recallAndPunish(Engine& eng, const Event& e, Penalty penalty, int64_t muteSeconds, const PunishTexts& texts,
                     const ActReason& why, std::optional<Message> notice, const std::vector<int64_t>& messageIds = {});

}  // namespace orvinex::group
