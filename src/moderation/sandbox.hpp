#pragma once
// The newcomer sandbox: with "开新人沙盒" on ("关新人沙盒" off; owner or master), a member who
// joins has, for the group's sandbox hours and until their sandbox messages of ordinary
// messages (whichever ends later), every link, QR code, picture, card, forward and
// @全体 recalled with a short notice; the first such message costs no strike, later ones
// do. The join time comes from the join notice or the catch-up after an outage; members
// who were there before the switch was turned on are no newcomers. "放行@x" (managers)
// ends a member's sandbox. The newcomers wait across restarts in the pending-state file
// ("sandbox" section).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "core/group_store.hpp"
#include "core/pending_file.hpp"
#include "group/engine.hpp"
#include "group/registry.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::moderation {

using core::GroupCfgPtr;
using group::Engine;
using onebot::Event;
using onebot::Message;

class Sandbox final : public group::Feature {
public:
    // A group keeps at most this many newcomers (the earliest joined go first).
    static constexpr std::size_t kMaxNewcomers = 5000;
    // Changes are written this long after the first of them.
    static constexpr std::chrono::milliseconds kSaveDelay{1000};

    Sandbox(Engine& eng, std::shared_ptr<core::PendingFile> file);
    ~Sandbox() override;
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    std::string_view name() const override { return "新人沙盒"; }
    void wire(group::Registry& reg) override;
    // Reads the newcomers of the pending-state file.
    void Start() override;
    // Writes what changed since the last write.
    void Stop() override;
    void accountSwitched() override;

    // Whether a member is in the group's sandbox now.
    bool sandboxed(int64_t group, int64_t member) const;
    // Looks at a member's message; true when it was recalled.
    bool check(const Event& e, const GroupCfgPtr& gc, const Message& segments);

private:
    struct Newcomer {
        int64_t joinedMs = 0;
        int64_t msgs = 0;      // ordinary messages since joining
        int64_t breaches = 0;  // messages recalled
    };
    using Newcomers = std::unordered_map<int64_t, Newcomer>;

    // The group's sandbox hours since the member joined have passed.
    bool hoursOver(const Newcomer& n, const core::GroupCfg& gc) const;
    bool handleCmd(const group::CommandContext& c);
    bool release(const group::CommandContext& c, std::string_view arg);
    void joined(int64_t group, int64_t member, platform::TimePoint at);
    void breach(const Event& e, const GroupCfgPtr& gc, std::string_view what, int64_t breaches);
    // Hands the newcomers to the pending-state file in a task.
    void persistLater();
    void persist();
    void forget(int64_t group);

    Engine& eng_;
    std::shared_ptr<core::PendingFile> file_;
    platform::TaskScope scope_;
    mutable std::mutex mu_;
    std::map<int64_t, Newcomers> groups_;
    bool dirty_ = false, queued_ = false;
    std::mutex persistMu_;
};

}  // namespace orvinex::moderation
