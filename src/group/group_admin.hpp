#pragma once
// What the front-ends (the window's page and the remote panel) ask of the groups' settings:
// the joined groups, one group's record, a partial change of it, its statistics and a copy
// of chosen keys to other groups. Every answer is the panel's JSON form: {"ok": true, …} or
// {"ok": false, "message": "…"}, the same for both front-ends. The App implements it.

#include <cstdint>
#include <string_view>

#include "base/json.hpp"

namespace orvinex::group {

class GroupAdmin {
public:
    virtual ~GroupAdmin() = default;

    // {"ok": true, "groups": [{"group_id", "group_name", "member_count", "script_on", "switches"}]}
    virtual OrderedJson ListGroups() = 0;
    // {"ok": true, "group": the record as its file's keys, "names": {"<qq>": name}}
    virtual OrderedJson GetGroup(int64_t group) = 0;
    // `patch` holds some of the record's keys; a list key may also be {"add": […], "remove": […]},
    // applied to the list as it is when the change is made. `via` names the front-end in
    // the log line. Answers the new record, or a refusal naming the key (nothing changes).
    virtual OrderedJson SetGroup(int64_t group, const Json& patch, std::string_view via) = 0;
    // {"ok": true, "stats": {"today", "month", "checkin", "invites", …}}
    virtual OrderedJson GroupStats(int64_t group) = 0;
    // `body` is {"keys": […], "to": [group numbers]}; answers {"ok": true, "copied": n}.
    virtual OrderedJson CopyGroup(int64_t group, const Json& body, std::string_view via) = 0;
};

// The front-ends' names in the log lines of their changes.
inline constexpr std::string_view kViaPanel = "远程面板";
inline constexpr std::string_view kViaWindow = "桌面窗口";

}  // namespace orvinex::group
