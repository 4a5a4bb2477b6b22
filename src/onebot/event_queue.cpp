#include "onebot/event_queue.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace orvinex::onebot {

bool EventQueue::push(std::string_view frame, Lane lane, bool wakeLater) {
    if (offer(frame, lane, wakeLater)) return true;
    core::logErr("[事件]", "事件队列已满, 丢弃一条事件");
    return false;
}

bool EventQueue::offer(std::string_view frame, Lane l, bool wakeLater) {
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        if (done_ || backlog_.bytes + first_.bytes + frame.size() > capacity_) return false;
        Run& run = lane(l);
        if (run.blocks.empty() || run.blocks.back().room() < frame.size()) run.blocks.push_back(newBlock(frame.size()));
        Block& block = run.blocks.back();
        block.frames.emplace_back(static_cast<uint32_t>(block.bytes.size()), static_cast<uint32_t>(frame.size()));
        block.bytes.append(frame);
        run.bytes += frame.size();
        ++run.frames;
        queued_[static_cast<std::size_t>(l)].store(run.frames, std::memory_order_relaxed);
        wake = sleeping_ && (!wakeLater || l == Lane::First);
        wakeDue_ = sleeping_ && !wake;
    }
    if (wake) cv_.notify_one();
    return true;
}

void EventQueue::wake() {
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        wake = std::exchange(wakeDue_, false);
    }
    if (wake) cv_.notify_one();
}

std::string_view EventQueue::Taken::next() {
    while (frame == run.blocks[block].frames.size()) {
        ++block;
        frame = 0;
    }
    --run.frames;
    const Block& b = run.blocks[block];
    return b.frame(b.frames[frame++]);
}

void EventQueue::serve(const Handler& handle) {
    Taken backlog, first;
    std::size_t firstInRow = 0;
    while (true) {
        // A first-lane frame that came meanwhile is taken between two of the backlog; after a
        // run of the first lane, backlog frames that came meanwhile are let in.
        if (first.left() == 0 && queued(Lane::First)) take(Lane::First, first);
        if (backlog.left() == 0 && firstInRow >= kFirstRun && queued(Lane::Backlog)) take(Lane::Backlog, backlog);
        const bool fromFirst = first.left() > 0 && (backlog.left() == 0 || firstInRow < kFirstRun);
        Taken* from = fromFirst ? &first : (backlog.left() > 0 ? &backlog : nullptr);
        if (from == nullptr) {
            if (!takeAll(backlog, first)) return;
            firstInRow = 0;
            continue;
        }
        if (finished()) return;  // queued events of a broken connection are discarded
        firstInRow = fromFirst ? firstInRow + 1 : 0;
        const std::string_view frame = from->next();
        handle(frame, first.left() + backlog.left(), fromFirst ? Lane::First : Lane::Backlog);
        if (from->left() == 0) recycle(*from);
    }
}

bool EventQueue::takeAll(Taken& backlog, Taken& first) {
    std::unique_lock lock(mu_);
    sleeping_ = true;
    cv_.wait(lock, [&] { return done_ || backlog_.frames > 0 || first_.frames > 0; });
    sleeping_ = false;
    wakeDue_ = false;
    if (done_) return false;
    std::swap(backlog.run, backlog_);
    std::swap(first.run, first_);
    queued_[0].store(0, std::memory_order_relaxed);
    queued_[1].store(0, std::memory_order_relaxed);
    return true;
}

void EventQueue::take(Lane l, Taken& into) {
    std::lock_guard lock(mu_);
    std::swap(into.run, lane(l));
    queued_[static_cast<std::size_t>(l)].store(0, std::memory_order_relaxed);
}

// Hands a lane's finished blocks back for reuse (a few of the usual size).
void EventQueue::recycle(Taken& used) {
    {
        std::lock_guard lock(mu_);
        for (auto& block : used.run.blocks) {
            if (spare_.size() >= kSpareBlocks || block.bytes.capacity() != kBlockBytes) continue;
            block.bytes.clear();
            block.frames.clear();
            spare_.push_back(std::move(block));
        }
    }
    used.run = Run{};
    used.block = 0;
    used.frame = 0;
}

// A block for a frame of `size` bytes (under the lock): a spare one where there is one.
EventQueue::Block EventQueue::newBlock(std::size_t size) {
    if (size <= kBlockBytes && !spare_.empty()) {
        Block block = std::move(spare_.back());
        spare_.pop_back();
        return block;
    }
    Block block;
    block.bytes.reserve(std::max(kBlockBytes, size));
    block.frames.reserve(256);
    return block;
}

void EventQueue::finish() {
    ended_.store(true);
    {
        std::lock_guard lock(mu_);
        done_ = true;
        backlog_ = Run{};
        first_ = Run{};
        queued_[0].store(0, std::memory_order_relaxed);
        queued_[1].store(0, std::memory_order_relaxed);
        spare_.clear();
    }
    cv_.notify_all();
}

}  // namespace orvinex::onebot
