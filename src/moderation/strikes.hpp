#pragma once
// Strikes that add up: every punished violation is a strike of the member, kept in the
// strike ledger for the group's strike days; with the ladder on, the rung of the member's
// live strikes is the punishment. Commands: "开阶梯处罚" / "关阶梯处罚", "设置阶梯处罚 …" and
// "设置违规有效期N天" (owner or master); "查违规@x" and "清违规@x" (managers; the clearing
// is on record and can be undone). An undone punishment takes its strike with it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/group_store.hpp"
#include "group/engine.hpp"
#include "group/registry.hpp"
#include "moderation/strike_ledger.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::moderation {

using core::GroupCfgPtr;
using group::Engine;
using onebot::Event;

struct StrikeOptions {
    // How often worn-off strikes are dropped.
    std::chrono::milliseconds sweepPeriod = std::chrono::hours(1);
};

class Strikes final : public group::Feature {
public:
    // The ledger keeps its strikes in "违规记录.json" of the account folder.
    explicit Strikes(Engine& eng, StrikeOptions options = {});
    ~Strikes() override;
    Strikes(const Strikes&) = delete;
    Strikes& operator=(const Strikes&) = delete;

    std::string_view name() const override { return "阶梯处罚"; }
    void wire(group::Registry& reg) override;
    void Start() override;
    void Stop() override;
    void accountSwitched() override;
    // Writes what the ledger has not written yet; true when nothing is left (the write retry).
    bool retry() { return ledger_->flush(); }

    StrikeLedger& ledger() { return *ledger_; }
    // The group's strike life.
    std::chrono::seconds lifeOf(int64_t group) const;

private:
    group::StrikeNote add(int64_t group, int64_t member, const std::string& reason);
    void drop(int64_t group, int64_t member, int64_t strike);
    int64_t restore(int64_t group, int64_t member, int64_t n);
    void load();

    Engine& eng_;
    StrikeOptions opts_;
    platform::TaskScope scope_;
    std::unique_ptr<StrikeLedger> ledger_;
    std::shared_ptr<platform::Loop> sweeps_;
};

}  // namespace orvinex::moderation
