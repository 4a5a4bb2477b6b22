#pragma once
// The event frames of one connection on their way to its single worker, bounded in bytes
// (`event_queue_bytes`). Frames are copied into blocks of 64 KiB, each holding many frames:
// the I/O thread allocates once per block, not per frame; a few emptied blocks are kept
// for reuse. A frame that does not fit is dropped with a log line.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvinex::onebot {

class EventQueue {
public:
    explicit EventQueue(std::size_t capacityBytes) : capacity_(capacityBytes) {}
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Queues a frame without waiting; when it does not fit (or the queue is finished), drops
    // it with "事件队列已满, 丢弃一条事件" and answers false.
    bool push(std::string_view frame);

    // Each frame in arrival order, and how many frames of the same run wait behind it.
    using Handler = std::function<void(std::string_view frame, std::size_t behind)>;
    // The worker's loop, on the one thread that takes frames (the event worker): hands every
    // frame to `handle` until the queue is finished. Frames still queued then are discarded.
    void serve(const Handler& handle);
    // Ends the queue: the worker stops before its next frame, queued frames are discarded.
    void finish();
    bool finished() const { return ended_.load(std::memory_order_relaxed); }

private:
    static constexpr std::size_t kBlockBytes = 64 * 1024 - 64;  // stays below the allocator's mmap threshold
    static constexpr std::size_t kSpareBlocks = 16;

    struct Block {
        std::string bytes;  // its capacity is reserved up front and never exceeded
        std::vector<std::pair<uint32_t, uint32_t>> frames;  // offset and size in `bytes`

        std::size_t room() const { return bytes.capacity() - bytes.size(); }
        std::string_view frame(std::pair<uint32_t, uint32_t> at) const { return {bytes.data() + at.first, at.second}; }
    };

    bool offer(std::string_view frame);
    bool takeAll(std::deque<Block>& out);
    void recycle(std::deque<Block>& used);
    Block newBlock(std::size_t size);

    const std::size_t capacity_;
    bool sleeping_ = false;  // the worker waits on cv_: only then does a new frame wake it
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Block> queue_;
    std::vector<Block> spare_;
    std::size_t bytes_ = 0;
    bool done_ = false;
    std::atomic<bool> ended_{false};  // done_, readable without the lock between frames
};

}  // namespace orvinex::onebot
