#pragma once
// The link's counters: messages in and out, detections, recalls and finished event frames.
// Any layer may count through the small interface; readers get a consistent-enough copy
// (each number read once) and never change a number.

#include <atomic>
#include <cstdint>

namespace orvinex::onebot {

struct StatsSnapshot {
    int64_t msgIn = 0;
    int64_t msgOut = 0;
    int64_t detected = 0;
    int64_t recalled = 0;
    // Event frames the worker has finished with (handled or dropped as undecodable).
    int64_t eventsDone = 0;
};

class Stats {
public:
    void countIn() { msgIn_.fetch_add(1, std::memory_order_relaxed); }
    void countOut() { msgOut_.fetch_add(1, std::memory_order_relaxed); }
    void countDetected() { detected_.fetch_add(1, std::memory_order_relaxed); }
    void countRecalled() { recalled_.fetch_add(1, std::memory_order_relaxed); }
    // Release: whoever sees the count also sees what handling the event did.
    void countEventDone() { eventsDone_.fetch_add(1, std::memory_order_release); }

    StatsSnapshot snapshot() const {
        return StatsSnapshot{msgIn_.load(std::memory_order_relaxed), msgOut_.load(std::memory_order_relaxed),
                             detected_.load(std::memory_order_relaxed), recalled_.load(std::memory_order_relaxed),
                             eventsDone_.load(std::memory_order_acquire)};
    }

private:
    std::atomic<int64_t> msgIn_{0}, msgOut_{0}, detected_{0}, recalled_{0}, eventsDone_{0};
};

}  // namespace orvinex::onebot
