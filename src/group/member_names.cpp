#include "group/member_names.hpp"

namespace orvinex::group {

std::string MemberNames::find(int64_t group, int64_t user) {
    const auto now = link_.clock().now();
    {
        std::lock_guard lock(mu_);
        Group& g = groups_[group];
        if (auto it = g.names.find(user); it != g.names.end()) return it->second;
        if (g.reading || (g.asked != platform::TimePoint{} && now - g.asked < reread_)) return {};
        g.reading = true;
        g.asked = now;
    }
    if (link_.link().online()) scope_.spawn("member-names", [this, group] { read(group); });
    else {
        std::lock_guard lock(mu_);
        groups_[group].reading = false;
    }
    return {};
}

void MemberNames::readAll(const std::vector<int64_t>& groups) {
    const auto now = link_.clock().now();
    for (int64_t group : groups) {
        {
            std::lock_guard lock(mu_);
            Group& g = groups_[group];
            // Read once; later a missing name brings the list up to date.
            if (g.reading || g.asked != platform::TimePoint{}) continue;
            g.reading = true;
            g.asked = now;
        }
        scope_.spawn("member-names", [this, group] { read(group); });
    }
}

void MemberNames::read(int64_t group) {
    std::unordered_map<int64_t, std::string> names;
    for (const auto& m : link_.actions().memberList(group)) {
        const std::string& name = m.card.empty() ? m.nickname : m.card;
        if (!name.empty()) names[m.user_id] = name;
    }
    std::lock_guard lock(mu_);
    Group& g = groups_[group];
    g.reading = false;
    // A list that could not be read keeps the names known before.
    if (!names.empty()) g.names = std::move(names);
}

void MemberNames::clear() {
    std::lock_guard lock(mu_);
    groups_.clear();
}

}  // namespace orvinex::group
