#pragma once
// Who may use which command (masters, the owner, admins, authorized members), the
// commands that manage it, the masters' own commands and the status reply.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/group_store.hpp"
#include "group/engine.hpp"
#include "group/registry.hpp"
#include "group/rights.hpp"

namespace orvinex::moderation {

using core::GroupCfgPtr;
using group::Engine;
using group::fmtDur;
using group::isManager;
using group::isMaster;
using group::isOwnerOrMaster;
using group::requireManager;
using group::requireOwner;
using onebot::Event;

bool handlePermCmd(const group::CommandContext& c);
bool handleMasterCmd(const group::CommandContext& c);
void handleUptime(Engine& eng, const Event& e);
// Leaves group `group`, reporting into `reportTo`. Runs in a task of its own.
void botLeaveGroup(Engine& eng, int64_t group, int64_t reportTo);

// The status text (also used by tests).
std::string statusText(Engine& eng);

// The permission commands, the masters' commands and the status reply.
class Permissions final : public group::Feature {
public:
    explicit Permissions(Engine& eng) : eng_(eng) {}
    std::string_view name() const override { return "权限配置"; }
    void wire(group::Registry& reg) override;

private:
    Engine& eng_;
};

}  // namespace orvinex::moderation
