#include "moderation/flood_detector.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>

#include "core/group_settings.hpp"

namespace orvinex::moderation {

namespace {

constexpr int64_t kMinuteMs = std::chrono::duration_cast<std::chrono::milliseconds>(FloodDetector::kSameWindow).count();

// A hash that is never 0 (0 marks "nothing to compare").
uint64_t nonZero(std::size_t h) { return h == 0 ? 1 : static_cast<uint64_t>(h); }

bool oneCharacter(std::u32string_view t) {
    return std::all_of(t.begin(), t.end(), [&](char32_t c) { return c == t.front(); });
}

}  // namespace

FloodRules FloodRules::of(const core::GroupCfg& g) {
    // The declarations, looked up once: this runs for every message.
    using core::GroupCfg;
    static const core::Setting& msgs = core::settingOf(&GroupCfg::flood_msgs);
    static const core::Setting& seconds = core::settingOf(&GroupCfg::flood_seconds);
    static const core::Setting& same = core::settingOf(&GroupCfg::flood_same);
    static const core::Setting& members = core::settingOf(&GroupCfg::flood_members);
    FloodRules r;
    r.msgs = msgs.effective(g.flood_msgs);
    r.window = std::chrono::seconds(seconds.effective(g.flood_seconds));
    r.same = same.effective(g.flood_same);
    r.members = members.effective(g.flood_members);
    return r;
}

bool withinEdits(std::u32string_view a, std::u32string_view b, std::size_t k) {
    if (a.size() > b.size()) std::swap(a, b);
    const std::size_t n = a.size(), m = b.size();
    if (m - n > k) return false;
    if (m > FloodDetector::kCompared) return a == b;
    // The edit-distance table a row at a time, only the cells within k of the diagonal; a
    // cell outside the band counts as too far. A row whose cells are all past k ends it.
    constexpr uint8_t kFar = 0xFF / 2;
    std::array<uint8_t, FloodDetector::kCompared + 2> prev, cur;
    for (std::size_t j = 0; j <= std::min(m, k); ++j) prev[j] = static_cast<uint8_t>(j);
    if (k + 1 <= m) prev[k + 1] = kFar;
    for (std::size_t i = 1; i <= n; ++i) {
        const std::size_t lo = i > k ? i - k : 1, hi = std::min(m, i + k);
        cur[lo - 1] = lo == 1 ? static_cast<uint8_t>(std::min<std::size_t>(i, kFar)) : kFar;
        uint8_t best = cur[lo - 1];
        const char32_t c = a[i - 1];
        for (std::size_t j = lo; j <= hi; ++j) {
            const uint8_t diag = static_cast<uint8_t>(prev[j - 1] + (c == b[j - 1] ? 0 : 1));
            const uint8_t up = static_cast<uint8_t>(prev[j] + 1), left = static_cast<uint8_t>(cur[j - 1] + 1);
            cur[j] = std::min({diag, up, left, kFar});
            best = std::min(best, cur[j]);
        }
        if (best > k) return false;
        if (hi + 1 <= m) cur[hi + 1] = kFar;
        std::swap(prev, cur);
    }
    return prev[m] <= k;
}

uint64_t charBits(std::u32string_view text) {
    uint64_t bits = 0;
    for (char32_t c : text) bits |= uint64_t{1} << ((static_cast<uint32_t>(c) * 2654435761u) >> 26);
    return bits;
}

bool nearText(std::u32string_view a, std::u32string_view b, uint64_t bitsA, uint64_t bitsB) {
    const std::size_t longest = std::max(a.size(), b.size());
    if (a.empty() || b.empty() || longest < 4) return false;
    const std::size_t k = std::max<std::size_t>(1, longest / 5);
    if (bitsA == 0) bitsA = charBits(a);
    if (bitsB == 0) bitsB = charBits(b);
    const auto missing = static_cast<std::size_t>(std::max(std::popcount(bitsA & ~bitsB), std::popcount(bitsB & ~bitsA)));
    if (missing > k) return false;
    return withinEdits(a, b, k);
}

void FloodDetector::Member::push(std::size_t capacity, int64_t atMs, int64_t mid, uint64_t hash, uint64_t picture,
                                 std::u32string_view text) {
    if (ring.size() > capacity || (ring.size() < capacity && head != 0)) {
        // The group's numbers changed: keep the newest that fit, oldest first.
        std::pmr::vector<Recent> kept(ring.get_allocator());
        const std::size_t keep = std::min(ring.size(), capacity - 1);
        for (std::size_t i = keep; i-- > 0;) kept.push_back(std::move(ring[(head + ring.size() - 1 - i) % ring.size()]));
        ring = std::move(kept);
        head = 0;
    }
    Recent* slot;
    if (ring.empty()) ring.reserve(1);  // most members say little
    if (ring.size() < capacity) {
        slot = &ring.emplace_back();
    } else {
        slot = &ring[head];
        if (++head == ring.size()) head = 0;
    }
    slot->atMs = atMs;
    slot->messageId = mid;
    slot->hash = hash;
    slot->picture = picture;
    if (text.size() <= kCompared) slot->text.assign(text);
    else slot->text.clear();
    slot->bits = charBits(slot->text);
    lastMs = atMs;
}

bool FloodDetector::near(const Recent& a, const Recent& b) {
    if (a.hash != 0 && a.hash == b.hash) return true;
    if (a.picture != 0 && a.picture == b.picture) return true;
    return nearText(a.text, b.text, a.bits, b.bits);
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

bool FloodDetector::Crowd::stale(int64_t nowMs) const {
    return hash == 0 || (nowMs - firstMs >= kMinuteMs && nowMs >= caughtUntilMs);
}

FloodDetector::Crowd& FloodDetector::crowdOf(Group& g, uint64_t hash, int64_t nowMs) {
    if (g.crowds.empty()) g.crowds.resize(kCrowdSlots);
    Crowd* free = nullptr;
    Crowd* oldest = nullptr;
    for (std::size_t p = 0; p < kCrowdProbes; ++p) {
        Crowd& c = g.crowds[(hash + p) & (kCrowdSlots - 1)];
        if (c.hash == hash && !c.stale(nowMs)) return c;
        if (!free && c.stale(nowMs)) free = &c;
        if (!oldest || c.firstMs < oldest->firstMs) oldest = &c;
    }
    // A new text takes a free place, else the oldest text's.
    Crowd& c = free ? *free : *oldest;
    c.hash = hash;
    c.firstMs = nowMs;
    c.caughtUntilMs = 0;
    c.distinct = 0;
    c.more.clear();
    return c;
}

FloodVerdict FloodDetector::raid(Group& g, int64_t member, int64_t mid, uint64_t hash, int64_t nowMs,
                                 const FloodRules& r) {
    FloodVerdict v;
    Crowd& c = crowdOf(g, hash, nowMs);
    if (nowMs < c.caughtUntilMs) {
        // The text's flood was caught: a further member posting it is part of it.
        v.kind = FloodKind::Raid;
        v.announced = true;
        v.posts.push_back({member, mid});
        v.members = 1;
        return v;
    }
    if (c.distinct == 0) {
        c.first = {member, mid};
        c.distinct = 1;
    } else {
        const bool known = c.first.member == member ||
                           std::any_of(c.more.begin(), c.more.end(), [&](const FloodPost& p) { return p.member == member; });
        if (!known) ++c.distinct;
        if (c.more.size() + 1 < kMaxCrowdPosts) c.more.push_back({member, mid});
    }
    if (c.distinct < r.members) return v;
    v.kind = FloodKind::Raid;
    v.members = c.distinct;
    v.posts.push_back(c.first);
    v.posts.insert(v.posts.end(), c.more.begin(), c.more.end());
    c.more.clear();
    c.caughtUntilMs = c.firstMs + kMinuteMs;
    return v;
}

void FloodDetector::sweep(Group& g, int64_t nowMs, const FloodRules& r) {
    const int64_t keepMs = std::max<int64_t>(kMinuteMs, std::chrono::duration_cast<std::chrono::milliseconds>(r.window).count());
    std::erase_if(g.members, [&](const auto& kv) {
        return nowMs - kv.second.lastMs >= keepMs && nowMs >= kv.second.caughtUntilMs;
    });
}

FloodVerdict FloodDetector::see(int64_t group, int64_t member, const FloodMessage& msg, const FloodRules& r) {
    const int64_t nowMs = platform::unixMs(msg.at);
    auto& slot = groups_[group];
    if (!slot) slot = std::make_unique<Group>();
    Group& g = *slot;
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
    for (const auto& [id, g] : groups_) n += g->members.size();
    return n;
}

std::size_t FloodDetector::crowds() const {
    std::size_t n = 0;
    for (const auto& [id, g] : groups_)
        n += static_cast<std::size_t>(std::count_if(g->crowds.begin(), g->crowds.end(), [](const Crowd& c) { return c.hash != 0; }));
    return n;
}

}  // namespace orvinex::moderation
