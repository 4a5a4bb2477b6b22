#pragma once
// The curfew (宵禁): whole-group mutes by a weekly schedule of up to four periods. At a
// period's start the group is muted (with a notice), at its end the mute is lifted — only a
// mute the schedule set itself: a whole-group mute a manager set by hand is left alone, and
// a manager who lifts the curfew's mute is obeyed until the next period. What the schedule
// set waits across a restart in the pending-state file ("curfew" section); at start-up
// and after every reconnect the group is put where the schedule says.
// Commands (owner or master): "设置宵禁 [周一至周五] 23:00-07:00", "删宵禁N", "开宵禁" /
// "关宵禁", "查宵禁".

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/curfew_schedule.hpp"
#include "core/group_store.hpp"
#include "core/pending_file.hpp"
#include "group/engine.hpp"
#include "group/registry.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::moderation {

using core::kMaxCurfewPeriods;

class Curfew final : public group::Feature {
public:
    Curfew(group::Engine& eng, std::shared_ptr<core::PendingFile> file);
    ~Curfew() override;
    Curfew(const Curfew&) = delete;
    Curfew& operator=(const Curfew&) = delete;

    std::string_view name() const override { return "宵禁"; }
    void wire(group::Registry& reg) override;
    // Reads what the schedule set before and arms every group's next change.
    void Start() override;
    void Stop() override;
    void accountSwitched() override;

private:
    // The schedule's own doing in one group during one run of a period.
    struct Run {
        int64_t endMs = 0;     // the run's end (0: none)
        bool set = false;      // the schedule muted the group for this run
        bool yielded = false;  // a manager lifted it: nothing more until the next run
    };

    bool handleCmd(const group::CommandContext& c);
    void addPeriod(const group::CommandContext& c, std::string_view rest);
    void removePeriod(const group::CommandContext& c, std::string_view rest);
    void listPeriods(const group::CommandContext& c);
    // Puts the group where its schedule says now and arms its next change. `reassert`: the
    // link came back, so a mute of the running period is set again.
    void reconcile(int64_t group, bool reassert);
    void reconcileAll(bool reassert);
    void mute(int64_t group, int64_t endMs, bool announce);
    void lift(int64_t group, int64_t endMs, int attempt);
    void arm(int64_t group, platform::TimePoint at);
    void onWholeBan(const onebot::Event& e);
    void persist();

    group::Engine& eng_;
    std::shared_ptr<core::PendingFile> file_;
    platform::TaskScope scope_;
    std::mutex mu_;
    std::map<int64_t, Run> runs_;
    std::set<int64_t> handMuted_;  // groups a manager muted whole by hand
    std::map<int64_t, platform::TimePoint> ownPending_;  // the schedule's own mute or lift on its way
    std::map<int64_t, std::shared_ptr<platform::TimerHandle>> timers_;
    std::mutex persistMu_;
};

}  // namespace orvinex::moderation
