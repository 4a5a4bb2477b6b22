#pragma once
// The anti-raid mode: while it is on in a group, a wave of joins or of detection hits within
// a minute puts the group under protection for the set minutes — the whole group muted and
// every newcomer given the join verification, verification switched on or not. A
// protection in force waits across a restart in the pending-state file ("raid" section)
// and ends on time. Commands: "开防炸群" / "关防炸群" / "设置防炸群 入群数 违规数 分钟"
// (owner or master) and "解除防护" (managers).

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/group_store.hpp"
#include "core/pending_file.hpp"
#include "group/bot_parts.hpp"
#include "group/registry.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::moderation {

using core::GroupCfgPtr;
using onebot::Event;

// Bounds of the settings: thresholds 1..1000, minutes 1..1440.
inline constexpr int64_t kRaidMaxThreshold = 1000;
inline constexpr int64_t kRaidMaxMinutes = 1440;

class RaidGuard final : public group::Feature {
public:
    RaidGuard(group::BotParts parts, std::shared_ptr<core::PendingFile> file);
    ~RaidGuard() override;
    RaidGuard(const RaidGuard&) = delete;
    RaidGuard& operator=(const RaidGuard&) = delete;

    std::string_view name() const override { return "防炸群"; }
    void wire(group::Registry& reg) override;
    // Restores the protections of the pending-state file.
    void Start() override;
    void Stop() override;
    void accountSwitched() override;

    bool guarded(int64_t group) const;

private:
    struct Watch {
        std::deque<platform::TimePoint> joins, hits;
    };
    struct Guard {
        platform::TimePoint until{};
        std::string why;
        std::shared_ptr<platform::TimerHandle> timer;
    };

    // The commands, walked as a route table.
    bool handleCmd(const group::CommandContext& c);
    bool switchCmd(const group::CommandContext& c, bool want);
    bool setCmd(const group::CommandContext& c, std::string_view rest);
    bool releaseCmd(const group::CommandContext& c);
    bool onJoin(const Event& e, const GroupCfgPtr& gc);
    void onHit(int64_t group);
    // Counts one join or hit; starts the protection when the threshold is reached.
    void count(int64_t group, bool join);
    void enter(int64_t group, const std::string& why, int64_t minutes);
    // Ends the protection (on time, by command or with the mode switched off).
    void end(int64_t group, bool announce);
    // Lifts the whole-group mute (tried again on failure) and, when `announce`, says the
    // protection is over; both wait for the link while it is down.
    void unmute(int64_t group, int attempt, bool announce);
    void arm(int64_t group, platform::TimePoint until);
    void persist();

    group::BotParts bot_;
    std::shared_ptr<core::PendingFile> file_;
    platform::TaskScope scope_;
    mutable std::mutex mu_;
    std::map<int64_t, Watch> watch_;
    std::map<int64_t, Guard> guards_;
    std::mutex persistMu_;
};

}  // namespace orvinex::moderation
