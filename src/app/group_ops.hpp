#pragma once
// The groups' settings as the front-ends see them, over the App's group store, link and
// counters: the joined groups, one group's record, a partial change of it, its statistics
// and a copy of chosen keys to other groups. Every answer is the panel's JSON form:
// {"ok": true, …} or {"ok": false, "message": "…"}, the same for both front-ends.
// Stateless: made for each call.

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/app.hpp"

namespace orvinex::app {

// The front-ends' names in the log lines of their changes.
inline constexpr std::string_view kViaPanel = "远程面板";
inline constexpr std::string_view kViaWindow = "桌面窗口";

class GroupOps final {
public:
    explicit GroupOps(App& app) : app_(app) {}

    // {"ok": true, "groups": [{"group_id", "group_name", "member_count", "script_on", "switches"}]}
    OrderedJson ListGroups();
    // {"ok": true, "group": the record as its file's keys, "names": {"<qq>": name}}
    OrderedJson GetGroup(int64_t group);
    // `patch` holds some of the record's keys; a list key may also be {"add": […], "remove": […]},
    // applied to the list as it is when the change is made. `via` names the front-end in
    // the log line. Answers the new record, or a refusal naming the key (nothing changes).
    OrderedJson SetGroup(int64_t group, const Json& patch, std::string_view via);
    // {"ok": true, "stats": {"today", "month", "checkin", "invites", …}}
    OrderedJson GroupStats(int64_t group);
    // `body` is {"keys": […], "to": [group numbers]}; answers {"ok": true, "copied": n}.
    OrderedJson CopyGroup(int64_t group, const Json& body, std::string_view via);

    // How many entries a ranking of the statistics holds.
    static constexpr std::size_t kRankSize = 20;

private:
    // An error answer when the engine is not up or the account is not in the group.
    std::optional<OrderedJson> refuse(int64_t group) const;
    App& app_;
};

}  // namespace orvinex::app
