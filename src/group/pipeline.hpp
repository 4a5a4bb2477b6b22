#pragma once
// The path of every group message: logging and counting, the per-group switch, the
// moderation steps, menus, the command handlers in their fixed order, the masters' word
// commands, question-and-answer replies and keyword detection.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/group_store.hpp"
#include "onebot/bot.hpp"

namespace orvinex::group {

using core::GroupCfg;
using core::GroupCfgPtr;
using core::GroupStore;

using onebot::Bot;
using onebot::Event;
using onebot::Message;

// A command handler: consumed or not. It checks its caller's rights itself.
using Handler = std::function<bool(const Event& e, const GroupCfgPtr& gc, const std::string& text)>;

// The moderation and engagement steps before and after the handlers; each feature fills its own.
struct PipelineSteps {
    std::function<void(const Event&, const GroupCfgPtr&)> handleBlacklisted;
    // Hands the message to an open verification of the sender; true when there was one.
    std::function<bool(const Event&, const GroupCfgPtr&, const std::string&)> verifyPending;
    std::function<bool(const Event&, const GroupCfgPtr&)> checkTarget;
    std::function<void(const Event&, const std::string& name)> countSpeech;
    std::function<void(const Event&)> bufferPush;
    std::function<bool(const Event&, const GroupCfgPtr&, const Message&)> checkRecall;
    std::function<void(const Event&, const GroupCfgPtr&)> cardOnMessage;
    std::function<std::string(const Event&, const GroupCfgPtr&)> checkinMenuFor;
    std::function<bool(const Event&, const GroupCfgPtr&, const std::string&)> qaReply;
    std::function<void(const Event&)> handleUptime;
};

// The handlers in the order they are offered a command.
inline constexpr std::string_view kRouteOrder[] = {
    "handleStatsCmd",  "handleInviteCmd", "handleCheckinCmd", "handleSchedCmd",  "handleVerifyCmd",
    "handleCardCmd",   "handleSummonCmd", "handleQaCmd",      "handleTargetCmd", "handleMusicCmd",
    "handleMasterCmd", "handleChimeCmd",  "handlePermCmd",    "handleBWCmd",     "handleNoticeCmd",
    "handleAuditCmd",  "handleOffiCmd",   "handleRecallCmd",  "handleReplyCmd",  "handleBasicCmd",
};

class Pipeline {
public:
    explicit Pipeline(Bot& bot);

    void onGroupMessage(const Event& e);
    // Fills the slot of a handler of the route table; an empty slot consumes nothing.
    void setRoute(std::string_view name, Handler handler);

    PipelineSteps steps;

private:
    Bot& bot_;
    std::vector<std::pair<std::string_view, Handler>> routes_;
};

// The segments' command text: text segments as they are, at-segments as "@" + qq.
std::string commandText(const Message& segments);
// The log form of a message.
std::string describeMessage(const Message& segments);
// "@" followed by a positive number.
std::optional<int64_t> parseAt(std::string_view text);
// "@" + number, or a bare positive number.
std::optional<int64_t> parseTarget(std::string_view text);
// The persona rule: the configured bot name stands for the built-in word; the built-in word
// itself is then no longer accepted (the result is a single NUL character).
std::string applyPersona(const std::string& text);

// Saves a change of the group's record and replies the text; a failed save adds a note.
void saveCfg(Bot& bot, const Event& e, const std::function<void(GroupCfg&)>& change, const std::string& text);

}  // namespace orvinex::group
