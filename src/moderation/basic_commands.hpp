#pragma once
// The basic admin commands: kick, kick and blacklist, mute, unmute, whole-group mute,
// recalling a member's recent messages or everything above the command, and the switches
// of the leave/kick recall; plus that recall itself, run when a member leaves or is kicked.

#include <cstdint>
#include <memory>
#include <string>
#include <functional>
#include <vector>

#include "core/group_store.hpp"
#include "group/engine.hpp"
#include "group/registry.hpp"
#include "moderation/msg_buffer.hpp"

namespace orvinex::moderation {

using core::GroupCfgPtr;
using group::Engine;
using onebot::Event;

// A recall by command never deletes more than this many messages.
inline constexpr std::size_t kCommandRecallCap = 50;
// Messages recalled when a member leaves or is kicked.
inline constexpr std::size_t kLeaverRecallCount = 10;

// The commands of the basic-command menu; false when the text is none of them.
bool handleBasicCmd(const group::CommandContext& c, const std::shared_ptr<MsgBuf>& buf);

// Recalls the messages (issued in the given order without waiting); those deleted leave the
// buffer, the others stay for a later attempt. `done` gets how many were deleted.
void deleteMsgs(Engine& eng, const Event& e, const std::vector<MsgRec>& recs, const group::ActReason& why,
                std::function<void(std::size_t deleted)> done);

// Recalls up to n of a leaving or kicked member's newest buffered messages, except those
// sent while owner or admin and those of white-listed members. Nothing is said in the
// group. Returns at once; the outcome is logged when the last answer arrives.
void recallLeaverMsgs(Engine& eng, const std::shared_ptr<MsgBuf>& buf, const GroupCfgPtr& gc, int64_t group,
                      int64_t member, std::size_t n = kLeaverRecallCount);
// Recalls every buffered message of the member (a newcomer removed for failing the join
// verification), recording `why`.
void recallBuffered(Engine& eng, const std::shared_ptr<MsgBuf>& buf, int64_t group, int64_t member,
                    const group::ActReason& why);

// The recent-message buffer (filled by the pipeline, trimmed by recalls) and the basic
// commands.
class BasicCommands final : public group::Feature {
public:
    explicit BasicCommands(Engine& eng) : eng_(eng), buf_(std::make_shared<MsgBuf>()) {}
    std::string_view name() const override { return "基础指令"; }
    void wire(group::Registry& reg) override;
    const std::shared_ptr<MsgBuf>& buffer() const { return buf_; }

private:
    Engine& eng_;
    std::shared_ptr<MsgBuf> buf_;
};

}  // namespace orvinex::moderation
