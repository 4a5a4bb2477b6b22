#include "moderation/flood_detector.hpp"

#include <algorithm>
#include <array>
#include <functional>

namespace orvinex::moderation {

namespace {

constexpr int64_t kMinuteMs = std::chrono::duration_cast<std::chrono::milliseconds>(FloodDetector::kSameWindow).count();

int64_t clamp(int64_t v, const core::IntRange& r, int64_t fallback) { return r.holds(v) ? v : fallback; }

int64_t unixMs(platform::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A hash that is never 0 (0 marks "nothing to compare").
uint64_t nonZero(std::size_t h) { return h == 0 ? 1 : static_cast<uint64_t>(h); }

bool oneCharacter(std::u32string_view t) {
    return std::all_of(t.begin(), t.end(), [&](char32_t c) { return c == t.front(); });
}

}  // namespace

FloodRules FloodRules::of(const core::GroupCfg& g) {
    const core::GroupCfg d;
    FloodRules r;
    r.msgs = clamp(g.flood_msgs, core::kFloodMsgsRange, d.flood_msgs);
    r.window = std::chrono::seconds(clamp(g.flood_seconds, core::kFloodSecondsRange, d.flood_seconds));
    r.same = clamp(g.flood_same, core::kFloodSameRange, d.flood_same);
    r.members = clamp(g.flood_members, core::kFloodMembersRange, d.flood_members);
    return r;
}

bool withinEdits(std::u32string_view a, std::u32string_view b, std::size_t k) {
    if (a.size() > b.size()) std::swap(a, b);
    const std::size_t n = a.size(), m = b.size();
    if (m - n > k) return false;
    if (n > FloodDetector::kCompared || m > FloodDetector::kCompared) return a == b;
    // The edit-distance table, one row at a time, only within k of its diagonal.
    constexpr uint16_t kFar = 0xFFFF / 2;
    std::array<uint16_t, FloodDetector::kCompared + 2> prev{}, cur{};
    for (std::size_t j = 0; j <= m; ++j) prev[j] = j <= k ? static_cast<uint16_t>(j) : kFar;
    for (std::size_t i = 1; i <= n; ++i) {
        const std::size_t lo = i > k ? i - k : 1, hi = std::min(m, i + k);
        cur.fill(kFar);
        if (lo == 1) cur[0] = static_cast<uint16_t>(i);
        uint16_t best = cur[0];
        for (std::size_t j = lo; j <= hi; ++j) {
            const uint16_t swap = static_cast<uint16_t>(prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1));
            cur[j] = std::min({swap, static_cast<uint16_t>(prev[j] + 1), static_cast<uint16_t>(cur[j - 1] + 1)});
            best = std::min(best, cur[j]);
        }
        if (best > k) return false;
        std::swap(prev, cur);
    }
    return prev[m] <= k;
}

bool nearText(std::u32string_view a, std::u32string_view b) {
    const std::size_t longest = std::max(a.size(), b.size());
    if (a.empty() || b.empty() || longest < 4) return false;
    return withinEdits(a, b, std::max<std::size_t>(1, longest / 5));
}

void FloodDetector::Member::push(std::size_t capacity, int64_t atMs, int64_t mid, uint64_t hash, uint64_t picture,
                                 std::u32string_view text) {
    if (ring.size() > capacity || (ring.size() < capacity && head != 0)) {
        // The group's numbers changed: keep the newest that fit, oldest first.
        std::vector<Recent> kept;
        const std::size_t keep = std::min(ring.size(), capacity - 1);
        for (std::size_t i = keep; i-- > 0;) kept.push_back(std::move(ring[(head + ring.size() - 1 - i) % ring.size()]));
        ring = std::move(kept);
        head = 0;
    }
    Recent* slot;
    if (ring.size() < capacity) {
        slot = &ring.emplace_back();
    } else {
        slot = &ring[head];
        head = (head + 1) % ring.size();
    }
    slot->atMs = atMs;
    slot->messageId = mid;
    slot->hash = hash;
    slot->picture = picture;
    if (text.size() <= kCompared) slot->text.assign(text);
    else slot->text.clear();
    lastMs = atMs;
}

bool FloodDetector::near(const Recent& a, const Recent& b) {
    if (a.hash != 0 && a.hash == b.hash) return true;
    if (a.picture != 0 && a.picture == b.picture) return true;
    return nearText(a.text, b.text);
}

FloodVerdict FloodDetector::rate(Member& m, int64_t member, int64_t nowMs, const FloodRules& r) {
    FloodVerdict v;
    const auto n = static_cast<std::size_t>(r.msgs);
    const int64_t windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(r.window).count();
    if (m.ring.size() <= n || nowMs - m.newest(n).atMs >= windowMs) return v;
    v.kind = FloodKind::Rate;
    for (std::size_t i = m.ring.size(); i-- > 0;)
        if (const Recent& e = m.newest(i); nowMs - e.atMs < windowMs) v.posts.push_back({member, e.messageId});
    m.caughtUntilMs = nowMs + windowMs;
    m.clear();
    return v;
}

FloodVerdict FloodDetector::same(Member& m, int64_t member, int64_t nowMs, const FloodRules& r) {
    FloodVerdict v;
    const Recent& cur = m.newest(0);
    if (cur.hash == 0) return v;
    std::array<std::size_t, kSameLook> dups{};
    std::size_t found = 0;
    const std::size_t look = std::min(m.ring.size(), kSameLook);
    for (std::size_t i = 1; i < look; ++i) {
        const Recent& e = m.newest(i);
        if (nowMs - e.atMs >= kMinuteMs) break;
        if (near(cur, e)) dups[found++] = i;
    }
    if (static_cast<int64_t>(found) + 1 < r.same) return v;
    v.kind = FloodKind::Same;
    for (std::size_t k = found; k-- > 0;) v.posts.push_back({member, m.newest(dups[k]).messageId});
    v.posts.push_back({member, cur.messageId});
    m.caughtUntilMs = nowMs + std::chrono::duration_cast<std::chrono::milliseconds>(r.window).count();
    m.clear();
    return v;
}

FloodVerdict FloodDetector::raid(Group& g, int64_t member, int64_t mid, uint64_t hash, int64_t nowMs,
                                 const FloodRules& r) {
    FloodVerdict v;
    Crowd& c = g.crowds[hash];
    if (c.posts.empty() && c.distinct == 0) c.firstMs = nowMs;
    if (nowMs - c.firstMs >= kMinuteMs && nowMs >= c.caughtUntilMs) c = Crowd{nowMs, 0, 0, {}};
    if (nowMs < c.caughtUntilMs) {
        // The text's flood was caught: a further member posting it is part of it.
        v.kind = FloodKind::Raid;
        v.announced = true;
        v.posts.push_back({member, mid});
        v.members = 1;
        return v;
    }
    const bool known = std::any_of(c.posts.begin(), c.posts.end(), [&](const FloodPost& p) { return p.member == member; });
    if (!known) ++c.distinct;
    if (c.posts.size() < kMaxCrowdPosts) c.posts.push_back({member, mid});
    if (c.distinct < r.members) {
        if (g.crowds.size() > kMaxCrowds) trimCrowds(g, nowMs);
        return v;
    }
    v.kind = FloodKind::Raid;
    v.members = c.distinct;
    v.posts = std::move(c.posts);
    c.posts.clear();
    c.caughtUntilMs = c.firstMs + kMinuteMs;
    return v;
}

void FloodDetector::trimCrowds(Group& g, int64_t nowMs) {
    std::erase_if(g.crowds, [&](const auto& kv) {
        return nowMs - kv.second.firstMs >= kMinuteMs && nowMs >= kv.second.caughtUntilMs;
    });
    // Still full of fresh texts: the older half goes.
    if (g.crowds.size() <= kMaxCrowds / 2) return;
    std::vector<int64_t> starts;
    starts.reserve(g.crowds.size());
    for (const auto& [hash, c] : g.crowds) starts.push_back(c.firstMs);
    auto middle = starts.begin() + static_cast<std::ptrdiff_t>(starts.size() / 2);
    std::nth_element(starts.begin(), middle, starts.end());
    const int64_t cut = *middle;
    std::erase_if(g.crowds, [&](const auto& kv) { return kv.second.firstMs < cut; });
}

void FloodDetector::sweep(Group& g, int64_t nowMs, const FloodRules& r) {
    const int64_t keepMs = std::max<int64_t>(kMinuteMs, std::chrono::duration_cast<std::chrono::milliseconds>(r.window).count());
    std::erase_if(g.members, [&](const auto& kv) {
        return nowMs - kv.second.lastMs >= keepMs && nowMs >= kv.second.caughtUntilMs;
    });
    trimCrowds(g, nowMs);
}

FloodVerdict FloodDetector::see(int64_t group, int64_t member, const FloodMessage& msg, const FloodRules& r) {
    const int64_t nowMs = unixMs(msg.at);
    Group& g = groups_[group];
    // A sweep once per as many messages as members were kept after the last one: its cost
    // per message stays constant, whatever the number of members.
    if (++g.adds >= g.sweepAfter) {
        sweep(g, nowMs, r);
        g.adds = 0;
        g.sweepAfter = std::max<std::size_t>(kSweepMin, g.members.size());
    }
    Member& m = g.members[member];
    const uint64_t picture = msg.picture.empty() ? 0 : nonZero(std::hash<std::string_view>{}(msg.picture));
    uint64_t textHash = 0;
    if (!msg.text.empty()) textHash = nonZero(std::hash<std::u32string_view>{}(msg.text));
    else if (!msg.raw.empty()) textHash = nonZero(std::hash<std::string_view>{}(msg.raw));
    const uint64_t hash = picture == 0 ? textHash : nonZero(textHash * 1099511628211ull ^ picture);
    const std::size_t capacity = std::max(static_cast<std::size_t>(r.msgs) + 1, kSameLook);
    m.push(capacity, nowMs, msg.messageId, hash, picture, msg.text);

    if (nowMs < m.caughtUntilMs) {
        FloodVerdict v;
        v.kind = FloodKind::Caught;
        v.posts.push_back({member, msg.messageId});
        return v;
    }
    if (FloodVerdict v = rate(m, member, nowMs, r); v.kind != FloodKind::None) return v;
    if (FloodVerdict v = same(m, member, nowMs, r); v.kind != FloodKind::None) return v;
    if (picture == 0 && msg.text.size() >= kRaidMinLength && !oneCharacter(msg.text))
        return raid(g, member, msg.messageId, textHash, nowMs, r);
    return {};
}

void FloodDetector::forget(int64_t group) { groups_.erase(group); }

std::size_t FloodDetector::members() const {
    std::size_t n = 0;
    for (const auto& [id, g] : groups_) n += g.members.size();
    return n;
}

std::size_t FloodDetector::crowds() const {
    std::size_t n = 0;
    for (const auto& [id, g] : groups_) n += g.crowds.size();
    return n;
}

}  // namespace orvinex::moderation
