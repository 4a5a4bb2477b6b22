#pragma once
// The names of the members of the groups the engine is on in, from their member lists: what
// a reply or a record line calls a member who has not spoken ("成员乙（1000000004）"). A
// group's list is read in a task when the link comes up, and again when a name is asked for
// that the list does not hold (at most once every few minutes per group). Asking never waits.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "onebot/bot.hpp"
#include "platform/clock.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::group {

class MemberNames {
public:
    MemberNames(onebot::Bot& link, platform::TaskScope& scope, std::chrono::seconds reread = std::chrono::minutes(5))
        : link_(link), scope_(scope), reread_(reread) {}

    // The member's card, else nickname, from the last list read; "" when not in it (a read
    // of the list is then started when the last one is old enough).
    std::string find(int64_t group, int64_t user);
    // Reads the lists of these groups not read yet (in a task each), when the link comes up.
    void readAll(const std::vector<int64_t>& groups);
    // Forgets every list (another account's groups follow).
    void clear();

private:
    struct Group {
        std::unordered_map<int64_t, std::string> names;
        platform::TimePoint asked{};
        bool reading = false;
    };
    void read(int64_t group);  // mu_ not held

    onebot::Bot& link_;
    platform::TaskScope& scope_;
    const std::chrono::seconds reread_;
    std::mutex mu_;
    std::map<int64_t, Group> groups_;
};

}  // namespace orvinex::group
