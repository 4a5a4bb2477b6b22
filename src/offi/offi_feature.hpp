#pragma once
// The official-bot relay as a feature: it owns the registry (offi.json, the sessions, the
// webhook listeners), binding and learning, relayed sending and the group commands, and
// plugs them into the engine: the learning step before the pipeline, the relay in the group
// send, the recognition of relayed echoes, and the command route.

#include <filesystem>
#include <memory>
#include <string_view>

#include "group/engine.hpp"
#include "group/registry.hpp"
#include "offi/offi_bind.hpp"
#include "offi/offi_cmd.hpp"
#include "offi/offi_mgr.hpp"
#include "offi/offi_relay.hpp"

namespace orvinex::offi {

class OffiRelay final : public group::Feature {
public:
    OffiRelay(group::Engine& eng, std::filesystem::path dataDir, OffiOptions options);
    ~OffiRelay() override;

    std::string_view name() const override { return "offi"; }
    void wire(group::Registry& reg) override;
    void Start() override;
    void Stop() override;

    OffiMgr& mgr() { return *mgr_; }
    OffiBinder& binder() { return *binder_; }
    OffiRelayer& relayer() { return *relayer_; }
    OffiCommands& commands() { return *cmds_; }

private:
    group::Engine& eng_;
    std::unique_ptr<OffiMgr> mgr_;
    std::unique_ptr<OffiBinder> binder_;
    std::unique_ptr<OffiRelayer> relayer_;
    std::unique_ptr<OffiCommands> cmds_;
};

}  // namespace orvinex::offi
