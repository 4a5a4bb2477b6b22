#pragma once
// The official-bot relay as a feature: it owns the registry (offi.json, the sessions, the
// webhook listeners) for the life of the engine. Group binding, relayed sending and the
// group commands plug in here later through the registry's seams.

#include <filesystem>
#include <memory>
#include <string_view>

#include "group/registry.hpp"
#include "offi/offi_mgr.hpp"

namespace orvinex::offi {

class OffiRelay final : public group::Feature {
public:
    OffiRelay(std::filesystem::path dataDir, OffiOptions options)
        : mgr_(std::make_unique<OffiMgr>(std::move(dataDir), std::move(options))) {}

    std::string_view name() const override { return "offi"; }
    void wire(group::Registry&) override {}
    void Start() override { mgr_->Start(); }
    void Stop() override { mgr_->Stop(); }

    OffiMgr& mgr() { return *mgr_; }

private:
    std::unique_ptr<OffiMgr> mgr_;
};

}  // namespace orvinex::offi
