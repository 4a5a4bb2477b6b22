#pragma once
// The event frames of one connection on their way to its single worker, bounded in bytes
// (`event_queue_bytes`). Frames are copied into blocks of 64 KiB, each holding many frames:
// the I/O thread allocates once per block, not per frame; a few emptied blocks are kept
// for reuse. A frame that does not fit is dropped with a log line.
//
// Two lanes: the first lane (the messages of the people who manage a group) goes before the
// backlog of the other. Each lane keeps its order; while both hold frames, at most
// kFirstRun frames of the first lane are handled in a row before one of the other, so
// neither waits for ever.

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

enum class Lane : uint8_t { Backlog, First };

class EventQueue {
public:
    // First-lane frames handled in a row while backlog frames wait.
    static constexpr std::size_t kFirstRun = 8;

    explicit EventQueue(std::size_t capacityBytes) : capacity_(capacityBytes) {}
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Queues a frame without waiting; when it does not fit (or the queue is finished), drops
    // it with "事件队列已满, 丢弃一条事件" and answers false. A waiting worker is woken at once,
    // unless `wakeLater`: the caller hands over a run of frames and calls wake() after the
    // last. A first-lane frame always wakes it.
    bool push(std::string_view frame, Lane lane = Lane::Backlog, bool wakeLater = false);
    // Wakes the worker if a frame came since it last went to sleep.
    void wake();

    // Each frame, its lane, and how many frames already taken wait behind it.
    using Handler = std::function<void(std::string_view frame, std::size_t behind, Lane lane)>;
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
    // The frames of one lane, queued (under the lock) or taken by the worker.
    struct Run {
        std::deque<Block> blocks;
        std::size_t bytes = 0;
        std::size_t frames = 0;
    };
    // What the worker took of one lane, and where it stands in it.
    struct Taken {
        Run run;
        std::size_t block = 0;
        std::size_t frame = 0;
        std::size_t left() const { return run.frames; }
        std::string_view next();
    };

    bool offer(std::string_view frame, Lane lane, bool wakeLater);
    // Waits for frames and takes both lanes; false once the queue is finished.
    bool takeAll(Taken& backlog, Taken& first);
    // Takes what one lane holds (the worker's own of that lane is used up).
    void take(Lane l, Taken& into);
    bool queued(Lane l) const { return queued_[static_cast<std::size_t>(l)].load(std::memory_order_relaxed) > 0; }
    void recycle(Taken& used);
    Block newBlock(std::size_t size);
    Run& lane(Lane l) { return l == Lane::First ? first_ : backlog_; }

    const std::size_t capacity_;
    bool sleeping_ = false;  // the worker waits on cv_: only then does a new frame wake it
    bool wakeDue_ = false;   // a frame came while it slept and it was not woken yet
    std::mutex mu_;
    std::condition_variable cv_;
    Run backlog_;
    Run first_;
    // The frames of each lane (by its number), readable without the lock.
    std::atomic<std::size_t> queued_[2] = {0, 0};
    std::vector<Block> spare_;
    bool done_ = false;
    std::atomic<bool> ended_{false};  // done_, readable without the lock between frames
};

}  // namespace orvinex::onebot
