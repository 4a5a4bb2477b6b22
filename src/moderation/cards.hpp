#pragma once
// Name-card rules: punishing cards with forbidden words, renaming members to the group's
// template card ("马甲") when they join or speak, restoring individually locked cards,
// renaming one member on command and the whole group at once.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/group_store.hpp"
#include "group/engine.hpp"
#include "group/registry.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::moderation {

using core::GroupCfg;
using core::GroupCfgPtr;
using group::Engine;
using onebot::Event;

// Allows one attempt per group and member within a period.
class CardLimiter {
public:
    explicit CardLimiter(std::chrono::seconds period) : period_(period) {}
    // True (and the time remembered) when no attempt was allowed within the period.
    bool allow(int64_t group, int64_t member, platform::TimePoint now);
    void forget(int64_t group, int64_t member);

private:
    std::chrono::seconds period_;
    std::mutex mu_;
    std::map<std::pair<int64_t, int64_t>, platform::TimePoint> last_;
};

struct CardOptions {
    // The pause after each changed member of a whole-group rename.
    std::chrono::milliseconds dressPause = std::chrono::milliseconds(100);
};

class CardRules final : public group::Feature {
public:
    CardRules(Engine& eng, CardOptions options = {});
    ~CardRules() override;
    std::string_view name() const override { return "名片系统"; }
    void wire(group::Registry& reg) override;
    void Stop() override;

    void cardOnMessage(const Event& e, const GroupCfgPtr& gc);
    void cardPunish(const Event& e, const GroupCfgPtr& gc, const std::string& word);
    // Restores a locked card (blocks on a query: runs in a task, whose boundary logs a failure).
    void cardLockEnforce(int64_t group, int64_t member, const std::string& locked, const GroupCfgPtr& gc);
    void cardAutoFix(int64_t group, int64_t member, const GroupCfgPtr& gc, const std::string& card, const std::string& role);
    void cardJoinRename(int64_t group, int64_t member, const GroupCfgPtr& gc);
    // Renames every member (blocks on the member list: runs in a task, see startDressAll).
    void cardDressAll(int64_t group, const std::string& tpl, bool numbered);
    bool cardAutoAllowed(int64_t group, int64_t member);
    void cardAnnounce(int64_t group, int64_t member, const std::string& text);
    bool handleCardCmd(const group::CommandContext& c);
    // Renames every member in a task of the feature (the whole-group rename commands).
    void startDressAll(int64_t group, const std::string& tpl, bool numbered);
    // Checks a locked card at once, in a task of the feature (a new or changed lock).
    void enforceLockNow(int64_t group, int64_t member, const std::string& locked, const GroupCfgPtr& gc);
    // "改名@x": sets the member's card in a task of the feature, asking first for the card
    // before the change (what an undo restores; a failed query leaves the change without it).
    void renameByCommand(const group::CommandContext& c, int64_t member, const std::string& card);

private:
    // Runs cardLockEnforce in a task of the feature; a failure is logged as the lock check's.
    void spawnLockCheck(int64_t group, int64_t member, const std::string& locked, const GroupCfgPtr& gc);
    struct DressRun;
    void dressStep(const std::shared_ptr<DressRun>& run);

    Engine& eng_;
    CardOptions opts_;
    CardLimiter autoLimit_{std::chrono::seconds(60)};
    CardLimiter lockLimit_{std::chrono::seconds(30)};
    platform::TaskScope scope_;
};

// The first forbidden word found in the card (letters compared without case); empty when none.
std::string cardBadWord(const std::string& card, const std::vector<std::string>& words);

}  // namespace orvinex::moderation
