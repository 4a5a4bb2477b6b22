#include "moderation/strike_ledger.hpp"

#include <algorithm>

namespace orvinex::moderation {

namespace {
// Counted less than `life` ago.
bool fresh(const Strike& s, int64_t nowMs, std::chrono::seconds life) {
    return nowMs - s.atMs < std::chrono::duration_cast<std::chrono::milliseconds>(life).count();
}
bool isLive(const Strike& s, int64_t nowMs, std::chrono::seconds life) { return s.clearedBy == 0 && fresh(s, nowMs, life); }
}  // namespace

StrikeLedger::StrikeLedger(std::unique_ptr<StrikeBackend> backend) : backend_(std::move(backend)) {}

Result<> StrikeLedger::load() {
    auto book = backend_->load();
    std::lock_guard lock(mu_);
    book_.clear();
    if (!book) return std::unexpected(book.error());
    book_ = std::move(*book);
    return {};
}

std::vector<Strike>* StrikeLedger::strikesOf(int64_t group, int64_t member) {
    auto g = book_.find(group);
    if (g == book_.end()) return nullptr;
    auto m = g->second.find(member);
    return m == g->second.end() ? nullptr : &m->second;
}

void StrikeLedger::changed(int64_t group, int64_t member) {
    auto g = book_.find(group);
    if (g == book_.end()) return backend_->put(group, member, {});
    auto m = g->second.find(member);
    if (m == g->second.end() || m->second.empty()) {
        if (m != g->second.end()) g->second.erase(m);
        if (g->second.empty()) book_.erase(g);
        return backend_->put(group, member, {});
    }
    backend_->put(group, member, m->second);
}

group::StrikeNote StrikeLedger::add(int64_t group, int64_t member, platform::TimePoint now, std::chrono::seconds life,
                                    std::string reason) {
    const int64_t nowMs = platform::unixMs(now);
    std::lock_guard lock(mu_);
    auto& strikes = book_[group][member];
    std::erase_if(strikes, [&](const Strike& s) { return !fresh(s, nowMs, life); });
    group::StrikeNote note;
    const Strike* newest = nullptr;
    for (const auto& s : strikes)
        if (s.clearedBy == 0) newest = &s;
    const int64_t merge = std::chrono::duration_cast<std::chrono::milliseconds>(kMergeWindow).count();
    if (newest && nowMs - newest->atMs < merge && nowMs >= newest->atMs) {
        note.strike = newest->atMs;
        note.repeat = true;
    } else {
        // A strike's number is its time: one member's strikes are at least the merge window apart.
        int64_t at = nowMs;
        for (const auto& s : strikes) at = std::max(at, s.atMs + 1);
        strikes.push_back(Strike{at, std::move(reason), 0});
        if (strikes.size() > kKeptPerMember) strikes.erase(strikes.begin());
        note.strike = at;
    }
    note.count = std::count_if(strikes.begin(), strikes.end(), [&](const Strike& s) { return isLive(s, nowMs, life); });
    changed(group, member);
    return note;
}

std::vector<Strike> StrikeLedger::live(int64_t group, int64_t member, platform::TimePoint now,
                                       std::chrono::seconds life) {
    const int64_t nowMs = platform::unixMs(now);
    std::lock_guard lock(mu_);
    std::vector<Strike> out;
    auto* kept = strikesOf(group, member);
    if (!kept) return out;
    for (const auto& s : *kept)
        if (isLive(s, nowMs, life)) out.push_back(s);
    return out;
}

int64_t StrikeLedger::clear(int64_t group, int64_t member, platform::TimePoint now, std::chrono::seconds life,
                            int64_t n) {
    const int64_t nowMs = platform::unixMs(now);
    std::lock_guard lock(mu_);
    auto* kept = strikesOf(group, member);
    if (!kept) return 0;
    int64_t cleared = 0;
    for (auto& s : *kept)
        if (isLive(s, nowMs, life)) s.clearedBy = n, ++cleared;
    if (cleared > 0) changed(group, member);
    return cleared;
}

int64_t StrikeLedger::restore(int64_t group, int64_t member, int64_t n, platform::TimePoint now,
                              std::chrono::seconds life) {
    const int64_t nowMs = platform::unixMs(now);
    std::lock_guard lock(mu_);
    auto* kept = strikesOf(group, member);
    if (!kept) return 0;
    int64_t restored = 0;
    bool touched = false;
    for (auto& s : *kept) {
        if (s.clearedBy != n) continue;
        s.clearedBy = 0;
        touched = true;
        if (fresh(s, nowMs, life)) ++restored;
    }
    if (touched) changed(group, member);
    return restored;
}

bool StrikeLedger::remove(int64_t group, int64_t member, int64_t strike) {
    std::lock_guard lock(mu_);
    auto* kept = strikesOf(group, member);
    if (!kept) return false;
    if (std::erase_if(*kept, [&](const Strike& s) { return s.atMs == strike; }) == 0) return false;
    changed(group, member);
    return true;
}

void StrikeLedger::sweep(platform::TimePoint now, const std::function<std::chrono::seconds(int64_t group)>& lifeOf) {
    const int64_t nowMs = platform::unixMs(now);
    std::lock_guard lock(mu_);
    std::vector<std::pair<int64_t, int64_t>> touched;
    for (auto& [group, members] : book_) {
        const auto life = lifeOf(group);
        for (auto& [member, strikes] : members) {
            const auto before = strikes.size();
            std::erase_if(strikes, [&](const Strike& s) { return !fresh(s, nowMs, life); });
            if (strikes.size() != before) touched.emplace_back(group, member);
        }
    }
    for (const auto& [group, member] : touched) changed(group, member);
}

bool StrikeLedger::flush() { return backend_->flush(); }

std::size_t StrikeLedger::members() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [group, members] : book_) n += members.size();
    return n;
}

}  // namespace orvinex::moderation
