#include "group/word_window.hpp"

#include <algorithm>

namespace orvinex::group {

std::span<const WordWindow::Part> WordWindow::earlier(int64_t group, int64_t user, platform::TimePoint now) {
    auto it = index_.find({group, user});
    if (it == index_.end()) return {};
    Slot& s = slot(it->second);
    std::size_t expired = 0;
    while (expired < s.count && now - s.parts[expired].at > kSpan) ++expired;
    if (expired == s.count) {
        release(it);
        return {};
    }
    if (expired > 0) dropOldest(s, expired);
    return {s.parts.data(), s.count};
}

void WordWindow::add(int64_t group, int64_t user, int64_t messageId, platform::TimePoint now,
                     std::u32string_view folded) {
    if (folded.empty()) return;
    if (folded.size() > kTail) folded = folded.substr(folded.size() - kTail);
    Slot* s = slotFor({group, user}, now);
    if (s == nullptr) return;
    if (s->count == kEarlier) dropOldest(*s, 1);
    // The new message takes the short text no kept message uses.
    uint8_t text = 0;
    while (std::any_of(s->parts.begin(), s->parts.begin() + static_cast<std::ptrdiff_t>(s->count),
                       [text](const Part& p) { return p.text == text; }))
        ++text;
    Part& part = s->parts[s->count++];
    part.messageId = messageId;
    part.at = now;
    part.text = text;
    keepText(*s, part, folded);
    // A sweep walks every sender kept, so it runs once per as many adds as there are senders
    // (at least 1,024): its cost per message stays constant however many senders there are.
    if (++addsSinceSweep_ >= std::max<std::size_t>(1024, index_.size())) sweep(now);
}

void WordWindow::forget(int64_t group, int64_t user) {
    if (auto it = index_.find({group, user}); it != index_.end()) release(it);
}

WordWindow::Slot* WordWindow::slotFor(const Key& key, platform::TimePoint now) {
    if (auto it = index_.find(key); it != index_.end()) return &slot(it->second);
    if (freeSlots_.empty() && slotCount_ >= kMaxSenders) {
        sweep(now);
        if (freeSlots_.empty()) return nullptr;
    }
    uint32_t at;
    if (!freeSlots_.empty()) {
        at = freeSlots_.back();
        freeSlots_.pop_back();
    } else {
        if (slotCount_ % kChunk == 0) slotChunks_.push_back(std::make_unique<Slot[]>(kChunk));
        at = static_cast<uint32_t>(slotCount_++);
    }
    index_.emplace(key, at);
    return &slot(at);
}

// Drops the `n` oldest messages, giving back their cells.
void WordWindow::dropOldest(Slot& s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (s.parts[i].cell != kNoCell) freeCells_.push_back(s.parts[i].cell);
    std::rotate(s.parts.begin(), s.parts.begin() + static_cast<std::ptrdiff_t>(n),
                s.parts.begin() + static_cast<std::ptrdiff_t>(s.count));
    s.count -= n;
}

void WordWindow::keepText(Slot& s, Part& part, std::u32string_view folded) {
    part.cell = kNoCell;
    if (folded.size() > kShort) {
        if (freeCells_.empty() && cellCount_ < kMaxCells) {
            if (cellCount_ % kChunk == 0) cellChunks_.push_back(std::make_unique_for_overwrite<Cell[]>(kChunk));
            freeCells_.push_back(static_cast<uint32_t>(cellCount_++));
        }
        if (freeCells_.empty()) {
            folded = folded.substr(folded.size() - kShort);
        } else {
            part.cell = freeCells_.back();
            freeCells_.pop_back();
            Cell& c = cell(part.cell);
            std::copy(folded.begin(), folded.end(), c.begin());
            part.folded = {c.data(), folded.size()};
        }
    }
    if (part.cell == kNoCell) {
        auto& text = s.texts[part.text];
        std::copy(folded.begin(), folded.end(), text.begin());
        part.folded = {text.data(), folded.size()};
    }
}

void WordWindow::release(Index::iterator it) {
    Slot& s = slot(it->second);
    dropOldest(s, s.count);
    freeSlots_.push_back(it->second);
    index_.erase(it);
}

void WordWindow::sweep(platform::TimePoint now) {
    addsSinceSweep_ = 0;
    for (auto it = index_.begin(); it != index_.end();) {
        const Slot& s = slot(it->second);
        auto next = std::next(it);
        if (s.count == 0 || now - s.parts[s.count - 1].at > kSpan) release(it);
        it = next;
    }
}

}  // namespace orvinex::group
