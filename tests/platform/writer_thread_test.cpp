#include "platform/writer_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace orvinex::platform {
namespace {

// A queue the producers fill and the writer's rounds empty into `written`.
struct Sink {
    std::mutex mu;
    std::vector<int> queued, written;
    std::atomic<int> rounds{0};
    bool throwOnce = false;
    void round() {
        ++rounds;
        std::lock_guard lock(mu);
        if (std::exchange(throwOnce, false)) throw std::runtime_error("disk full");
        written.insert(written.end(), queued.begin(), queued.end());
        queued.clear();
    }
    void put(int v) {
        std::lock_guard lock(mu);
        queued.push_back(v);
    }
};

TEST(WriterThread, FlushReturnsOnceEverythingQueuedBeforeIsWrittenWithoutWaitingForTheGathering) {
    Sink sink;
    // Kicks are gathered for an hour: only a flush starts the round.
    WriterThread w("test-writer", [&] { sink.round(); }, std::chrono::hours(1));
    for (int i = 0; i < 1000; ++i) {
        sink.put(i);
        w.kick();
    }
    auto flushed = std::async(std::launch::async, [&] { w.flush(); });
    ASSERT_EQ(flushed.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the flush waited for the gathering";
    std::lock_guard lock(sink.mu);
    ASSERT_EQ(sink.written.size(), 1000u);
    EXPECT_EQ(sink.written.back(), 999);
    EXPECT_EQ(sink.rounds.load(), 1) << "the kicks share one round";
}

TEST(WriterThread, StopWritesTheRestAndAFailedRoundDoesNotEndTheThread) {
    Sink sink;
    auto w = std::make_unique<WriterThread>("test-writer", [&] { sink.round(); }, std::chrono::hours(1));
    sink.throwOnce = true;
    sink.put(1);
    w->flush();  // the round threw: the value is still queued
    EXPECT_TRUE(sink.written.empty());
    sink.put(2);
    w->kick();
    w->stop();
    EXPECT_EQ(sink.written, (std::vector<int>{1, 2}));
    sink.put(3);
    w->kick();   // ignored after stop
    w->flush();  // returns at once
    w.reset();
    EXPECT_EQ(sink.written, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace orvinex::platform
