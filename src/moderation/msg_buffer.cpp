#include "moderation/msg_buffer.hpp"

#include <algorithm>
#include <unordered_set>

namespace orvinex::moderation {

void MsgBuf::push(int64_t group, int64_t uid, int64_t mid, std::string role) {
    std::lock_guard lock(mu_);
    auto& list = recs_[group];
    list.push_back(MsgRec{uid, mid, std::move(role)});
    while (list.size() > kCapacity) list.pop_front();
}

std::vector<MsgRec> MsgBuf::list(int64_t group) const {
    std::lock_guard lock(mu_);
    auto it = recs_.find(group);
    if (it == recs_.end()) return {};
    return {it->second.begin(), it->second.end()};
}

void MsgBuf::removeMids(int64_t group, const std::vector<int64_t>& ids) {
    if (ids.empty()) return;
    const std::unordered_set<int64_t> gone(ids.begin(), ids.end());
    std::lock_guard lock(mu_);
    auto it = recs_.find(group);
    if (it == recs_.end()) return;
    std::erase_if(it->second, [&](const MsgRec& r) { return gone.contains(r.mid); });
}

}  // namespace orvinex::moderation
