#include "group/word_window.hpp"

#include <algorithm>

namespace orvinex::group {

std::span<const WordWindow::Part> WordWindow::earlier(int64_t group, int64_t user, platform::TimePoint now) {
    auto it = index_.find({group, user});
    if (it == index_.end()) return {};
    Slot& slot = slots_[it->second];
    std::size_t expired = 0;
    while (expired < slot.count && now - slot.parts[expired].at > kSpan) ++expired;
    if (expired == slot.count) {
        release(it);
        return {};
    }
    if (expired > 0) dropOldest(slot, expired);
    // The pools may have moved since the texts were kept: the views are made now.
    for (std::size_t i = 0; i < slot.count; ++i) slot.parts[i].folded = textOf(slot, slot.parts[i]);
    return {slot.parts.data(), slot.count};
}

void WordWindow::add(int64_t group, int64_t user, int64_t messageId, platform::TimePoint now,
                     std::u32string_view folded) {
    if (folded.empty()) return;
    if (folded.size() > kTail) folded = folded.substr(folded.size() - kTail);
    Slot* slot = slotFor({group, user}, now);
    if (slot == nullptr) return;
    if (slot->count == kEarlier) dropOldest(*slot, 1);
    // The new message takes the short text no kept message uses.
    uint8_t text = 0;
    while (std::any_of(slot->parts.begin(), slot->parts.begin() + static_cast<std::ptrdiff_t>(slot->count),
                       [text](const Part& p) { return p.text == text; }))
        ++text;
    Part& part = slot->parts[slot->count++];
    part.messageId = messageId;
    part.at = now;
    part.text = text;
    keepText(*slot, part, folded);
    // A sweep walks every sender kept, so it runs once per as many adds as there are senders
    // (at least 1,024): its cost per message stays constant however many senders there are.
    if (++addsSinceSweep_ >= std::max<std::size_t>(1024, index_.size())) sweep(now);
}

void WordWindow::forget(int64_t group, int64_t user) {
    if (auto it = index_.find({group, user}); it != index_.end()) release(it);
}

WordWindow::Slot* WordWindow::slotFor(const Key& key, platform::TimePoint now) {
    if (auto it = index_.find(key); it != index_.end()) return &slots_[it->second];
    if (freeSlots_.empty() && slots_.size() >= kMaxSenders) {
        sweep(now);
        if (freeSlots_.empty()) return nullptr;
    }
    uint32_t at;
    if (!freeSlots_.empty()) {
        at = freeSlots_.back();
        freeSlots_.pop_back();
    } else {
        at = static_cast<uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    index_.emplace(key, at);
    return &slots_[at];
}

// Drops the `n` oldest messages, giving back their cells.
void WordWindow::dropOldest(Slot& slot, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (slot.parts[i].cell != kNoCell) freeCells_.push_back(slot.parts[i].cell);
    std::rotate(slot.parts.begin(), slot.parts.begin() + static_cast<std::ptrdiff_t>(n),
                slot.parts.begin() + static_cast<std::ptrdiff_t>(slot.count));
    slot.count -= n;
}

void WordWindow::keepText(Slot& slot, Part& part, std::u32string_view folded) {
    part.cell = kNoCell;
    if (folded.size() > kShort) {
        if (freeCells_.empty() && cells_.size() < kMaxCells) {
            freeCells_.push_back(static_cast<uint32_t>(cells_.size()));
            cells_.emplace_back();
        }
        if (freeCells_.empty()) {
            folded = folded.substr(folded.size() - kShort);
        } else {
            part.cell = freeCells_.back();
            freeCells_.pop_back();
            std::copy(folded.begin(), folded.end(), cells_[part.cell].begin());
        }
    }
    if (part.cell == kNoCell) std::copy(folded.begin(), folded.end(), slot.texts[part.text].begin());
    part.size = static_cast<uint8_t>(folded.size());
}

std::u32string_view WordWindow::textOf(const Slot& slot, const Part& part) const {
    const char32_t* at = part.cell != kNoCell ? cells_[part.cell].data() : slot.texts[part.text].data();
    return {at, part.size};
}

void WordWindow::release(Index::iterator it) {
    Slot& slot = slots_[it->second];
    dropOldest(slot, slot.count);
    freeSlots_.push_back(it->second);
    index_.erase(it);
}

void WordWindow::sweep(platform::TimePoint now) {
    addsSinceSweep_ = 0;
    for (auto it = index_.begin(); it != index_.end();) {
        const Slot& slot = slots_[it->second];
        auto next = std::next(it);
        if (slot.count == 0 || now - slot.parts[slot.count - 1].at > kSpan) release(it);
        it = next;
    }
}

}  // namespace orvinex::group
