#include "group/word_window.hpp"

#include <algorithm>

namespace orvinex::group {

const std::deque<WordWindow::Part>& WordWindow::earlier(int64_t group, int64_t user, platform::TimePoint now) {
    auto it = parts_.find({group, user});
    if (it == parts_.end()) return none_;
    auto& parts = it->second;
    while (!parts.empty() && now - parts.front().at > kSpan) parts.pop_front();
    if (parts.empty()) {
        parts_.erase(it);
        return none_;
    }
    return parts;
}

void WordWindow::add(int64_t group, int64_t user, int64_t messageId, platform::TimePoint now,
                     std::u32string_view folded) {
    if (folded.empty()) return;
    if (folded.size() > kTail) folded = folded.substr(folded.size() - kTail);
    auto& parts = parts_[{group, user}];
    parts.push_back({messageId, now, std::u32string(folded)});
    while (parts.size() > kEarlier) parts.pop_front();
    if (++addsSinceSweep_ >= 1024) sweep(now);
}

void WordWindow::forget(int64_t group, int64_t user) { parts_.erase({group, user}); }

void WordWindow::sweep(platform::TimePoint now) {
    addsSinceSweep_ = 0;
    std::erase_if(parts_, [now](const auto& entry) { return now - entry.second.back().at > kSpan; });
}

}  // namespace orvinex::group
