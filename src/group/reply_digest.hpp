#pragma once
// The punishment replies of one account, merged during a burst: more than 3 for one group
// within 10 seconds of the first become one summary at the end of the window, which counts
// every hit of the window (those answered one by one included) and each member once.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "onebot/event.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::group {

enum class Penalty { None, Mute, Kick };

class ReplyDigest {
public:
    // Posts the summary into the group (a message that recalls itself).
    using Announce = std::function<void(int64_t group, onebot::Message summary)>;
    // The window's timer runs in `scope`, on its clock.
    ReplyDigest(platform::TaskScope& scope, Announce announce) : scope_(scope), announce_(std::move(announce)) {}
    // One hit: its recalled messages, its penalty on the member, whether it has a reply.
    // True when the reply goes out now.
    bool hit(int64_t group, int64_t user, int64_t recalls, Penalty penalty, bool replies);

private:
    struct Window {
        platform::TimePoint start{};
        int64_t hits = 0, recalls = 0, sent = 0, held = 0;
        std::set<int64_t> muted, kicked;
    };
    void flush(int64_t group, platform::TimePoint start);

    platform::TaskScope& scope_;
    Announce announce_;
    std::mutex mu_;
    std::map<int64_t, Window> windows_;
};

}  // namespace orvinex::group
