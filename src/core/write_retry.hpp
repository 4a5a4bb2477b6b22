#pragma once
// Files written on change only (config.json, pending.json): a write that failed (a full
// disk, a folder made read-only for a while) is tried again on a period, like the group
// files, until it succeeds.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/stores.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::core {

class WriteRetry : public ManagedStore {
public:
    explicit WriteRetry(std::chrono::milliseconds period, const platform::Clock& clock = platform::systemClock());
    ~WriteRetry() override;

    // A writer's retry: writes again what failed; true when nothing is left to write.
    void add(std::function<bool()> retry);

    void Start() override;
    void Stop() override;
    // Runs every writer's retry now.
    void flush() override;
    // The writers follow the account folder themselves.
    void repoint(const std::filesystem::path&) override {}

private:
    std::chrono::milliseconds period_;
    std::mutex mu_;
    std::vector<std::function<bool()>> retries_;
    std::shared_ptr<platform::Loop> loop_;
    platform::TaskScope scope_;
};

}  // namespace orvinex::core
