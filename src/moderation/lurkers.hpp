#pragma once
// Lurker clean-up (清理潜水): "查潜水 30天" lists the members who have not spoken for that long
// (the member list's last_sent_time where the peer gives it and the speech statistics' own
// days; never spoken counts from the join time), "清理潜水 30天" lists them with a warning and
// a four-digit code, and "确认清理<code>" within 10 minutes kicks exactly the listed members,
// paced and on record, with a summary. Managers, masters, white-listed members and members
// who joined within `lurk_grace_days` are never listed. One member-list call per command.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "group/engine.hpp"
#include "group/registry.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::moderation {

inline constexpr std::size_t kLurkersShown = 50;
inline constexpr auto kCleanUpWindow = std::chrono::minutes(10);

// One member found lurking.
struct Lurker {
    int64_t id = 0;
    std::string name;       // card, else nickname
    int64_t lastSpoke = 0;  // unix seconds; 0 never
};

// What decides whether a member of the list lurks.
struct LurkRule {
    int64_t days = 30;
    int64_t graceDays = 7;
    int64_t now = 0;  // unix seconds
    // Whether the member is never listed (master, white list).
    std::function<bool(int64_t)> exempt;
    // The last day the statistics counted the member's speech, as unix seconds of its end.
    std::function<std::optional<int64_t>(int64_t)> countedUntil;
};

// The lurkers of a `get_group_member_list` answer, the longest silent first.
std::vector<Lurker> findLurkers(const Json& members, const LurkRule& rule);

class LurkerCleanUp final : public group::Feature {
public:
    explicit LurkerCleanUp(group::Engine& eng);
    ~LurkerCleanUp() override;

    std::string_view name() const override { return "清理潜水"; }
    void wire(group::Registry& reg) override;
    void Stop() override;

private:
    struct Pending {
        std::string code;
        int64_t days = 0;
        std::vector<Lurker> members;
        platform::TimePoint at;
    };

    bool handleCmd(const group::CommandContext& c);
    // Lists (and, for a clean-up, parks) the lurkers in a task of its own.
    void list(const group::CommandContext& c, std::string_view rest, bool cleanUp);
    void confirm(const group::CommandContext& c, std::string_view code);
    std::optional<std::vector<Lurker>> lurkersOf(int64_t group, int64_t days, std::string& error);
    std::string listText(const std::vector<Lurker>& lurkers, int64_t days) const;

    group::Engine& eng_;
    platform::TaskScope scope_;
    std::mutex mu_;
    std::map<int64_t, Pending> pending_;
};

}  // namespace orvinex::moderation
