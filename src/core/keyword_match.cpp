#include "core/keyword_match.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

#include "base/strings.hpp"
#include "core/text_fold.hpp"

namespace orvinex::core {

bool matchedAsTyped(std::u32string_view folded) {
    if (folded.size() <= 1) return true;
    return folded.size() == 2 && folded[0] < 0x80 && folded[1] < 0x80;
}

WordMatcher::WordMatcher(const std::vector<std::string>& precise, const std::vector<std::string>& fuzzy,
                         Compare compare)
    : precise_(precise), fuzzy_(fuzzy), foldText_(compare != Compare::AsTyped) {
    auto asTyped = [compare](std::u32string_view f) {
        return compare == Compare::FoldedAll ? f.empty() : matchedAsTyped(f);
    };
    for (std::size_t i = 0; i < precise.size(); ++i) {
        if (precise[i].empty()) continue;
        std::u32string folded = foldText_ ? foldText(precise[i]) : std::u32string();
        if (asTyped(folded)) typedExact_.try_emplace(typedForm(precise[i]), static_cast<int32_t>(i));
        else foldedExact_.try_emplace(std::move(folded), static_cast<int32_t>(i));
    }
    // Each character folds on its own, so a word found as typed is found in the comparison
    // form as well: a word compared that way needs no search as typed.
    std::vector<WordAutomaton::Word> typed, folded;
    foldedLength_.assign(fuzzy.size(), 0);
    for (std::size_t i = 0; i < fuzzy.size(); ++i) {
        if (fuzzy[i].empty()) continue;
        std::u32string f = foldText_ ? foldText(fuzzy[i]) : std::u32string();
        auto index = static_cast<int32_t>(i);
        if (asTyped(f)) {
            typed.push_back({typedForm(fuzzy[i]), index});
        } else {
            foldedLength_[i] = static_cast<uint32_t>(f.size());
            folded.push_back({std::move(f), index});
        }
    }
    if (!typed.empty()) typedFuzzy_ = WordAutomaton(typed);
    if (!folded.empty()) foldedFuzzy_ = WordAutomaton(folded);
}

WordHit WordMatcher::match(std::string_view text) const {
    // Matching runs for every message: the forms go into the thread's own buffers.
    thread_local std::u32string folded;
    WordHit hit = match(text, folded);
    if (folded.capacity() > (std::size_t{1} << 16)) std::u32string().swap(folded);
    return hit;
}

WordHit WordMatcher::match(std::string_view text, std::u32string& folded) const {
    thread_local std::u32string lower;
    // A very long text's room is not kept past the next call.
    if (lower.capacity() > (std::size_t{1} << 16)) std::u32string().swap(lower);
    const bool typed = !typedExact_.empty() || !typedFuzzy_.empty();
    if (typed && foldText_) {
        foldTextInto(text, folded, lower);
    } else if (typed) {
        typedFormInto(text, lower);
        folded.clear();
    } else {
        foldTextInto(text, folded);
    }

    int32_t exact = -1;
    auto lowest = [](int32_t a, int32_t b) { return a < 0 ? b : (b < 0 ? a : std::min(a, b)); };
    if (!typedExact_.empty())
        if (auto it = typedExact_.find(lower); it != typedExact_.end()) exact = it->second;
    if (!foldedExact_.empty())
        if (auto it = foldedExact_.find(folded); it != foldedExact_.end()) exact = lowest(exact, it->second);
    if (exact >= 0) return {precise_[exact], kExactKind};

    int32_t best = -1;
    if (typed) best = typedFuzzy_.find(lower).index;
    if (best != 0) best = lowest(best, foldedFuzzy_.find(folded).index);
    if (best < 0) return {};
    return {fuzzy_[best], kFuzzyKind};
}

SpreadHit WordMatcher::matchSpread(std::span<const std::u32string_view> earlier, std::u32string_view current) const {
    if (earlier.empty()) return {};
    thread_local std::u32string joined;
    // An exact word equal to the last k messages together, fewest messages first.
    if (!foldedExact_.empty()) {
        joined.assign(current);
        for (std::size_t k = 1; k <= earlier.size(); ++k) {
            joined.insert(0, earlier[earlier.size() - k]);
            if (joined.size() > kSpreadTail) break;  // a longer earlier message may be cut
            if (auto it = foldedExact_.find(joined); it != foldedExact_.end())
                return {precise_[it->second], kExactKind, earlier.size() - k};
        }
    }
    if (foldedFuzzy_.empty()) return {};
    joined.clear();
    std::vector<std::size_t> starts;  // where each earlier message begins in `joined`
    for (auto part : earlier) {
        starts.push_back(joined.size());
        joined.append(part);
    }
    const std::size_t currentStart = joined.size();
    joined.append(current);
    // Only words ending in the current message: the earlier ones were matched before.
    auto found = foldedFuzzy_.find(joined, currentStart + 1);
    if (joined.capacity() > (std::size_t{1} << 16)) std::u32string().swap(joined);
    if (found.index < 0) return {};
    const std::size_t begin = found.end - foldedLength_[found.index];
    if (begin >= currentStart) return {};  // whole inside the current message: not spread
    std::size_t first = std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin() - 1;
    return {fuzzy_[found.index], kFuzzyKind, first};
}

// ---------------------------------------------------------------------------------------
// Shared matchers

namespace {

struct Pool {
    std::mutex mu;
    std::unordered_multimap<std::size_t, std::weak_ptr<const WordMatcher>> byLists;
    std::size_t addsSinceSweep = 0;
};

Pool& pool() {
    static Pool p;
    return p;
}

std::size_t listsHash(const std::vector<std::string>& precise, const std::vector<std::string>& fuzzy) {
    std::size_t h = std::hash<std::size_t>{}(precise.size() * 1000003u + fuzzy.size());
    auto mix = [&h](const std::string& s) { h ^= std::hash<std::string>{}(s) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    for (const auto& s : precise) mix(s);
    h ^= 0x51ed27;
    for (const auto& s : fuzzy) mix(s);
    return h;
}

}  // namespace

std::shared_ptr<const WordMatcher> sharedMatcher(const std::vector<std::string>& precise,
                                                 const std::vector<std::string>& fuzzy) {
    const std::size_t h = listsHash(precise, fuzzy);
    Pool& p = pool();
    {
        std::lock_guard lock(p.mu);
        auto [first, last] = p.byLists.equal_range(h);
        for (auto it = first; it != last; ++it)
            if (auto m = it->second.lock(); m && m->precise() == precise && m->fuzzy() == fuzzy) return m;
    }
    // Built outside the lock: a big list takes milliseconds. Two builders of the same new
    // lists at once both build; the first one stored is kept.
    auto built = std::make_shared<const WordMatcher>(precise, fuzzy);
    std::lock_guard lock(p.mu);
    auto [first, last] = p.byLists.equal_range(h);
    for (auto it = first; it != last; ++it)
        if (auto m = it->second.lock(); m && m->precise() == precise && m->fuzzy() == fuzzy) return m;
    if (++p.addsSinceSweep >= 64) {
        std::erase_if(p.byLists, [](const auto& entry) { return entry.second.expired(); });
        p.addsSinceSweep = 0;
    }
    p.byLists.emplace(h, built);
    return built;
}

std::string maskWord(std::string_view word) {
    std::vector<char32_t> cps = codePoints(word);
    std::string out;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        bool shown = i == 0 || (cps.size() >= 5 && i == cps.size() / 2);
        appendUtf8(out, shown ? cps[i] : U'*');
    }
    return out;
}

}  // namespace orvinex::core
