#include "core/word_automaton.hpp"

#include <algorithm>
#include <map>

namespace orvinex::core {

namespace {
constexpr std::size_t kDenseRootFrom = 256;  // root children from which a direct table pays
constexpr char32_t kBmp = 0x10000;
}  // namespace

WordAutomaton::WordAutomaton(const std::vector<Word>& words) {
    // Build the trie with ordered child maps, then flatten it breadth-first into sorted
    // edge arrays, so that the states visited most (the shallow ones) lie together.
    std::vector<std::map<char32_t, int32_t>> children(1);
    std::vector<int32_t> ends(1, -1);
    for (const Word& w : words) {
        if (w.text.empty()) continue;
        int32_t state = 0;
        for (char32_t cp : w.text) {
            auto it = children[state].find(cp);
            if (it == children[state].end()) {
                children.emplace_back();
                ends.push_back(-1);
                int32_t created = static_cast<int32_t>(children.size() - 1);
                children[state][cp] = created;
                state = created;
            } else {
                state = it->second;
            }
        }
        if (ends[state] < 0 || w.index < ends[state]) ends[state] = w.index;
    }

    std::vector<int32_t> order;  // breadth-first order of trie states
    std::vector<int32_t> renumber(children.size(), 0);
    order.reserve(children.size());
    order.push_back(0);
    for (std::size_t head = 0; head < order.size(); ++head)
        for (auto [cp, t] : children[order[head]]) {
            renumber[t] = static_cast<int32_t>(order.size());
            order.push_back(t);
        }

    nodes_.resize(children.size());
    for (std::size_t n = 0; n < order.size(); ++n) {
        const auto& kids = children[order[n]];
        nodes_[n].edgeBegin = static_cast<uint32_t>(edges_.size());
        nodes_[n].edgeCount = static_cast<uint32_t>(kids.size());
        for (auto [cp, t] : kids) edges_.emplace_back(cp, renumber[t]);
        nodes_[n].best = ends[order[n]];
    }
    edges_.shrink_to_fit();
    rootBits_.assign(kBmp / 64, 0);
    for (uint32_t e = 0; e < nodes_[0].edgeCount; ++e) {
        char32_t cp = edges_[e].first;
        if (cp < kBmp) rootBits_[cp >> 6] |= uint64_t{1} << (cp & 63);
    }
    if (nodes_[0].edgeCount >= kDenseRootFrom) {
        rootDense_.assign(kBmp, 0);
        for (uint32_t e = 0; e < nodes_[0].edgeCount; ++e) {
            auto [cp, t] = edges_[e];
            if (cp < kBmp) rootDense_[cp] = t;
        }
    }

    // Failure links and the lowest index reachable through them, in breadth-first order
    // (a state's failure target is always shallower, so it is complete when needed).
    for (std::size_t n = 0; n < nodes_.size(); ++n) {
        const Node& parent = nodes_[n];
        for (uint32_t e = parent.edgeBegin; e < parent.edgeBegin + parent.edgeCount; ++e) {
            auto [cp, t] = edges_[e];
            int32_t fail = n == 0 ? 0 : next(parent.fail, cp);
            nodes_[t].fail = fail;
            int32_t inherited = nodes_[fail].best;
            if (inherited >= 0 && (nodes_[t].best < 0 || inherited < nodes_[t].best)) nodes_[t].best = inherited;
        }
    }
}

int32_t WordAutomaton::rootNext(char32_t cp) const {
    if (cp < kBmp) {
        if (!(rootBits_[cp >> 6] >> (cp & 63) & 1)) return 0;
        if (!rootDense_.empty()) return rootDense_[cp];
    }
    const Node& root = nodes_[0];
    auto first = edges_.begin() + root.edgeBegin;
    auto last = first + root.edgeCount;
    auto it = std::lower_bound(first, last, cp, [](const auto& e, char32_t c) { return e.first < c; });
    return it != last && it->first == cp ? it->second : 0;
}

int32_t WordAutomaton::next(int32_t state, char32_t cp) const {
    while (state != 0) {
        const Node& n = nodes_[state];
        auto first = edges_.begin() + n.edgeBegin;
        auto last = first + n.edgeCount;
        if (n.edgeCount <= 8) {
            for (auto it = first; it != last; ++it)
                if (it->first == cp) return it->second;
        } else {
            auto it = std::lower_bound(first, last, cp, [](const auto& e, char32_t c) { return e.first < c; });
            if (it != last && it->first == cp) return it->second;
        }
        state = n.fail;
    }
    return rootNext(cp);
}

WordAutomaton::Found WordAutomaton::find(std::u32string_view text, std::size_t endFrom) const {
    Found found;
    if (empty()) return found;
    int32_t state = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        state = next(state, text[i]);
        int32_t hit = nodes_[state].best;
        if (hit >= 0 && i + 1 >= endFrom && (found.index < 0 || hit < found.index)) {
            found = {hit, i + 1};
            if (hit == 0) break;
        }
    }
    return found;
}

}  // namespace orvinex::core
