#include "onebot/event_queue.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace orvinex::onebot {

bool EventQueue::push(std::string_view frame) {
    if (offer(frame)) return true;
    core::logErr("[事件]", "事件队列已满, 丢弃一条事件");
    return false;
}

bool EventQueue::offer(std::string_view frame) {
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        if (done_ || bytes_ + frame.size() > capacity_) return false;
        bytes_ += frame.size();
        wake = sleeping_;
        if (queue_.empty() || queue_.back().room() < frame.size()) queue_.push_back(newBlock(frame.size()));
        Block& block = queue_.back();
        block.frames.emplace_back(static_cast<uint32_t>(block.bytes.size()), static_cast<uint32_t>(frame.size()));
        block.bytes.append(frame);
    }
    if (wake) cv_.notify_one();
    return true;
}

void EventQueue::serve(const Handler& handle) {
    std::deque<Block> batch;
    while (takeAll(batch)) {
        std::size_t left = 0;
        for (const auto& block : batch) left += block.frames.size();
        for (const auto& block : batch) {
            for (const auto& at : block.frames) {
                if (finished()) return;  // queued events of a broken connection are discarded
                handle(block.frame(at), --left);
            }
        }
        recycle(batch);
    }
}

// Waits for frames and takes all of them; false once the queue is finished.
bool EventQueue::takeAll(std::deque<Block>& out) {
    std::unique_lock lock(mu_);
    sleeping_ = true;
    cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
    sleeping_ = false;
    if (done_) return false;
    out.swap(queue_);
    bytes_ = 0;
    return true;
}

// Hands the worker's finished blocks back for reuse (a few of the usual size).
void EventQueue::recycle(std::deque<Block>& used) {
    std::lock_guard lock(mu_);
    for (auto& block : used) {
        if (spare_.size() >= kSpareBlocks || block.bytes.capacity() != kBlockBytes) continue;
        block.bytes.clear();
        block.frames.clear();
        spare_.push_back(std::move(block));
    }
    used.clear();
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
        queue_.clear();
        spare_.clear();
        bytes_ = 0;
    }
    cv_.notify_all();
}

}  // namespace orvinex::onebot
