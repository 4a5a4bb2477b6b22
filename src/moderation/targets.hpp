#pragma once
// The target list ("针对名单"): while targeting is on, every message of a listed member is
// recalled or answered with a mute, and nothing else reacts to it.

#include <cstdint>
#include <string>

#include "core/group_store.hpp"
#include "group/engine.hpp"
#include "group/registry.hpp"

namespace orvinex::moderation {

using core::GroupCfgPtr;
using group::Engine;
using onebot::Event;

// True when the message was taken (the sender is targeted).
bool checkTarget(Engine& eng, const Event& e, const GroupCfgPtr& gc);
// Unless the group switched tips off: "@member " + text, withdrawn after the self-recall delay.
void targetTip(Engine& eng, const GroupCfgPtr& gc, int64_t group, int64_t member, const std::string& text);
bool handleTargetCmd(const group::CommandContext& c);

class Targets final : public group::Feature {
public:
    explicit Targets(Engine& eng) : eng_(eng) {}
    std::string_view name() const override { return "针对系统"; }
    void wire(group::Registry& reg) override;

private:
    Engine& eng_;
};

}  // namespace orvinex::moderation
