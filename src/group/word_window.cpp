#include "group/word_window.hpp"

#include <algorithm>

namespace orvinex::group {

std::span<const WordWindow::Part> WordWindow::earlier(int64_t group, int64_t user, platform::TimePoint now) {
    auto it = parts_.find({group, user});
    if (it == parts_.end()) return {};
    Recent& r = it->second;
    std::size_t expired = 0;
    while (expired < r.count && now - r.parts[expired].at > kSpan) ++expired;
    if (expired == r.count) {
        parts_.erase(it);
        return {};
    }
    if (expired > 0) r.dropOldest(expired);
    return {r.parts.data(), r.count};
}

void WordWindow::add(int64_t group, int64_t user, int64_t messageId, platform::TimePoint now,
                     std::u32string_view folded) {
    if (folded.empty()) return;
    if (folded.size() > kTail) folded = folded.substr(folded.size() - kTail);
    Recent& r = parts_[{group, user}];
    if (r.count == kEarlier) r.dropOldest(1);
    Part& slot = r.parts[r.count++];
    slot.messageId = messageId;
    slot.at = now;
    slot.folded.assign(folded);
    // A sweep walks every sender kept, so it runs once per as many adds as there are senders
    // (at least 1,024): its cost per message stays constant however many senders there are.
    if (++addsSinceSweep_ >= std::max<std::size_t>(1024, parts_.size())) sweep(now);
}

void WordWindow::forget(int64_t group, int64_t user) { parts_.erase({group, user}); }

void WordWindow::sweep(platform::TimePoint now) {
    addsSinceSweep_ = 0;
    std::erase_if(parts_, [now](const auto& entry) {
        const Recent& r = entry.second;
        return r.count == 0 || now - r.parts[r.count - 1].at > kSpan;
    });
}

}  // namespace orvinex::group
