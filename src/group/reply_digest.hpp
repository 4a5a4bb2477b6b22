#pragma once
// The punishment replies of one account, merged during a burst: more than 3 for one group
// within 10 seconds of the first become one summary at the end of the window, which counts
// every hit of the window (those answered one by one included) and each member once. A hit
// is counted when it is found; what its actions did is added once they have answered, and
// the summary waits for the last of them.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "onebot/event.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::group {

enum class Penalty { None, Mute, Kick };

class ReplyDigest {
public:
    // Posts the summary into the group (a message that recalls itself).
    using Announce = std::function<void(int64_t group, onebot::Message summary)>;
    // One hit of a window.
    struct Ticket {
        int64_t group = 0;
        platform::TimePoint start{};
        bool counted = false;  // in a window
        bool alone = false;    // its reply goes out by itself
    };
    // The window's timer runs in `scope`, on its clock.
    ReplyDigest(platform::TaskScope& scope, Announce announce) : scope_(scope), announce_(std::move(announce)) {}
    // A hit is found; `replies`: whether it has a reply of its own.
    Ticket hit(int64_t group, bool replies);
    // What the hit's actions did: messages recalled, the penalty that took effect.
    void settle(const Ticket& t, int64_t user, int64_t recalled, Penalty applied);

private:
    struct Window {
        int64_t hits = 0, recalls = 0, sent = 0, held = 0, unsettled = 0;
        bool ended = false;
        std::set<int64_t> muted, kicked;
    };
    using Key = std::pair<int64_t, platform::TimePoint>;
    void end(const Key& key);
    void summarise(int64_t group, const Window& w);

    platform::TaskScope& scope_;
    Announce announce_;
    std::mutex mu_;
    std::map<int64_t, platform::TimePoint> current_;  // the open window of each group
    std::map<Key, Window> windows_;
};

}  // namespace orvinex::group
