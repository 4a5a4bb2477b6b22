#pragma once
// The basic admin commands: kick, kick and blacklist, mute, unmute, whole-group mute,
// recalling a member's recent messages or everything above the command, and the switches
// of the leave/kick recall; plus that recall itself, run when a member leaves or is kicked.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/group_store.hpp"
#include "moderation/msg_buffer.hpp"
#include "onebot/bot.hpp"

namespace orvinex::group {
class Pipeline;
}

namespace orvinex::moderation {

using core::GroupCfgPtr;
using onebot::Bot;
using onebot::Event;

// A recall by command never deletes more than this many messages.
inline constexpr std::size_t kCommandRecallCap = 50;
// Messages recalled when a member leaves or is kicked.
inline constexpr std::size_t kLeaverRecallCount = 10;

// The commands of the basic-command menu; false when the text is none of them.
bool handleBasicCmd(Bot& bot, MsgBuf& buf, const Event& e, const GroupCfgPtr& gc, const std::string& text);

// Recalls the messages one after another in the given order; those deleted leave the
// buffer, the others stay for a later attempt. Returns how many were deleted.
std::size_t deleteMsgs(Bot& bot, MsgBuf& buf, const Event& e, const std::vector<int64_t>& ids);

// Recalls up to n of a leaving or kicked member's newest buffered messages, except those
// sent while owner or admin and those of white-listed members. Nothing is said in the
// group. Meant to run in a task of its own; never throws.
void recallLeaverMsgs(Bot& bot, MsgBuf& buf, const GroupCfgPtr& gc, int64_t group, int64_t member,
                      std::size_t n = kLeaverRecallCount);

// Creates the message buffer, lets the pipeline fill it and the other features trim it
// (`Bot::removeMids`), and installs the basic commands. The buffer lives as long as the
// handlers that hold it.
std::shared_ptr<MsgBuf> wireBasic(Bot& bot, group::Pipeline& pipeline);

}  // namespace orvinex::moderation
