#include "moderation/msg_buffer.hpp"

#include <algorithm>
#include <unordered_set>

namespace orvinex::moderation {

std::vector<MsgRec> MsgBuf::Ring::inOrder() const {
    std::vector<MsgRec> out;
    out.reserve(recs.size());
    out.insert(out.end(), recs.begin() + static_cast<std::ptrdiff_t>(oldest), recs.end());
    out.insert(out.end(), recs.begin(), recs.begin() + static_cast<std::ptrdiff_t>(oldest));
    return out;
}

void MsgBuf::push(int64_t group, int64_t uid, int64_t mid, std::string_view role, std::string_view name) {
    std::lock_guard lock(mu_);
    Ring& ring = recs_[group];
    if (ring.recs.size() < kCapacity) {
        ring.recs.push_back(MsgRec{uid, mid, std::string(role), std::string(name)});
        return;
    }
    MsgRec& r = ring.recs[ring.oldest];
    r.uid = uid;
    r.mid = mid;
    r.role.assign(role);
    r.name.assign(name);
    if (++ring.oldest == ring.recs.size()) ring.oldest = 0;
}

MsgRec MsgBuf::newestOf(int64_t group, int64_t uid) const {
    std::lock_guard lock(mu_);
    auto it = recs_.find(group);
    if (it == recs_.end()) return {};
    const Ring& ring = it->second;
    const std::size_t n = ring.recs.size();
    // Newest first: the record before `oldest`, backwards round the ring.
    for (std::size_t k = 1; k <= n; ++k) {
        const MsgRec& r = ring.recs[(ring.oldest + n - k) % n];
        if (r.uid == uid) return r;
    }
    return {};
}

std::vector<MsgRec> MsgBuf::list(int64_t group) const {
    std::lock_guard lock(mu_);
    auto it = recs_.find(group);
    if (it == recs_.end()) return {};
    return it->second.inOrder();
}

void MsgBuf::removeMids(int64_t group, const std::vector<int64_t>& ids) {
    if (ids.empty()) return;
    const std::unordered_set<int64_t> gone(ids.begin(), ids.end());
    std::lock_guard lock(mu_);
    auto it = recs_.find(group);
    if (it == recs_.end()) return;
    Ring& ring = it->second;
    std::vector<MsgRec> kept = ring.inOrder();
    std::erase_if(kept, [&](const MsgRec& r) { return gone.contains(r.mid); });
    ring.recs = std::move(kept);
    ring.oldest = 0;
}

}  // namespace orvinex::moderation
