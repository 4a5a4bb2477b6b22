#pragma once
// Flood (刷屏) detection: with "开刷屏检测" on ("关刷屏检测" off; owner or master), a member's
// flood by rate or by near-duplicates, or one text posted by several members, has every
// message of it still in the recent-message buffer recalled (paced), then the ladder's rung
// or the group's punishment (a mute of the group's punishment time), and one group notice.
// Managers, masters and white-listed members are not watched.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/group_store.hpp"
#include "group/engine.hpp"
#include "group/registry.hpp"
#include "moderation/flood_detector.hpp"
#include "moderation/msg_buffer.hpp"

namespace orvinex::moderation {

using core::GroupCfgPtr;
using group::Engine;
using onebot::Event;
using onebot::Message;

class FloodGuard final : public group::Feature {
public:
    FloodGuard(Engine& eng, std::shared_ptr<MsgBuf> buffer);
    std::string_view name() const override { return "刷屏检测"; }
    void wire(group::Registry& reg) override;
    // Another account's groups: what was seen of this one's is let go.
    void accountSwitched() override;

    // Looks at a message (with the configuration the pipeline read for it); true when it
    // was taken as part of a flood (and recalled).
    bool check(const Event& e, const GroupCfgPtr& gc, const Message& segments, const core::Config& cfg);

private:
    bool handleCmd(const group::CommandContext& c);
    void punishOne(const Event& e, const GroupCfgPtr& gc, const FloodVerdict& v);
    void punishRaid(const Event& e, const GroupCfgPtr& gc, const FloodVerdict& v);
    // The flood's messages of one member that are still in the recent-message buffer.
    std::vector<int64_t> stillThere(int64_t group, int64_t member, const FloodVerdict& v) const;
    static bool exempt(const Event& e, const GroupCfgPtr& gc, const core::Config& cfg);

    Engine& eng_;
    std::shared_ptr<MsgBuf> buffer_;
    std::mutex mu_;
    FloodDetector detector_;
    std::u32string folded_;  // used again for every message
    std::string joined_;
};

}  // namespace orvinex::moderation
