#pragma once
// Timed messages (every day at hour:minute) and looping messages (every interval), posted by
// a scheduler that ticks once a second on the engine's clock, and the commands that manage
// them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/group_store.hpp"
#include "group/bot_parts.hpp"
#include "group/registry.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::engage {

using core::GroupCfgPtr;
using onebot::Event;

// The shortest looping interval, in seconds.
inline constexpr int64_t kMinLoopInterval = core::kMinLoopSeconds;
// The fired set is pruned to today's keys once it holds more than this many.
inline constexpr std::size_t kFiredKeep = 4096;

// A task number: the trimmed text as a positive decimal integer (digits only), else nothing.
std::optional<int64_t> parseTrailNum(std::string_view text);

// The group number of a store key: canonical positive decimal text only, so counter files and
// registry records kept in the same folder are never taken for groups.
std::optional<int64_t> groupKeyNumber(std::string_view key);

class Scheduler final : public group::Feature {
public:
    explicit Scheduler(group::BotParts parts);
    ~Scheduler() override;
    std::string_view name() const override { return "定时系统"; }
    void wire(group::Registry& reg) override;
    // Starts the once-a-second tick (startScheduler).
    void Start() override;
    void Stop() override;

    // One pass over every group.
    void schedTick(platform::TimePoint now);
    // Posts one task text (blank texts are skipped).
    void schedSend(int64_t group, const std::string& text);
    bool handleSchedCmd(const group::CommandContext& c);
    // The local time of day of a moment given in whole seconds since 1970; "--:--:--" when
    // the moment cannot be shown.
    std::string hhmmss(int64_t unixSeconds) const;

private:
    void tickTimed(int64_t group, const core::GroupCfg& g, const std::tm& local);
    void tickLoops(int64_t group, const core::GroupCfg& g, int64_t now);

    group::BotParts bot_;
    platform::TaskScope scope_;
    std::shared_ptr<platform::Loop> loop_;  // the scope tracks it weakly
    std::mutex firedMu_;
    std::set<std::string> fired_;
};

}  // namespace orvinex::engage
