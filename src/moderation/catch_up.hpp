#pragma once
// What happened while the link was down: when it comes back after a long outage (and at
// start-up), the join requests still open at the peer go through the join audit of their
// groups, and in groups with join verification the members who joined meanwhile (found by
// comparing the member list with the one kept in "pending.json" before) get the challenge;
// in groups with the newcomer sandbox they go into the sandbox from their join time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/pending_file.hpp"
#include "group/engine.hpp"
#include "group/registry.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::moderation {

struct CatchUpOptions {
    // A shorter outage is not looked at.
    std::chrono::milliseconds minOutage = std::chrono::seconds(60);
    // How often the member lists of the groups with join verification are kept.
    std::chrono::milliseconds snapshotPeriod = std::chrono::seconds(300);
};

class CatchUp final : public group::Feature {
public:
    CatchUp(group::Engine& eng, std::shared_ptr<core::PendingFile> file, CatchUpOptions options = {});
    ~CatchUp() override;
    std::string_view name() const override { return "离线补课"; }
    void wire(group::Registry& reg) override;
    void Start() override;
    void Stop() override;

    struct MemberSeen {
        int64_t id = 0;
        int64_t joinTime = 0;  // Unix seconds as the peer gives it (0: not given)
    };

private:
    void onLinkUp();
    // The join requests still open; how many went through the audit.
    int requests();
    // The members who joined since the kept list; how many got the challenge.
    int newcomers();
    // Keeps the member lists of the groups with join verification.
    void snapshot();
    // Adds a member who joined while the link was up to the kept list of their group, so
    // the next catch-up does not take them for a newcomer of the outage (in a task: the
    // event worker never waits for a catch-up under way).
    void memberJoined(int64_t group, int64_t member);
    // The members of a group; nothing when the list cannot be fetched.
    std::optional<std::vector<MemberSeen>> members(int64_t group);
    // When a member found by the catch-up joined, from the peer's join time.
    platform::TimePoint joinedAt(int64_t joinTime) const;

    group::Engine& eng_;
    std::shared_ptr<core::PendingFile> file_;
    CatchUpOptions opts_;
    platform::TaskScope scope_;
    std::shared_ptr<platform::Loop> snapshots_;
    std::mutex runMu_;  // one catch-up or snapshot at a time
    std::atomic<bool> seenUp_{false};
    std::atomic<bool> noSystemMsg_{false};  // the peer does not know get_group_system_msg
};

}  // namespace orvinex::moderation
