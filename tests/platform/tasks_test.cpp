/*
 * Tests the task pool and the stop signal on real threads. Work is spawned under a name, counted
 * in atomics, and checked once waitIdle() or the pool's destruction has ended it. The cases cover
 * a throwing task, the thread cap, shutdown, and a timed wait that a stop cuts short.
 */
#include "platform/tasks.hpp"

#include <atomic>
#include <latch>

#include <gtest/gtest.h>

#include "platform/runtime.hpp"

namespace orvinex::platform {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, ExceptionIsReportedAndPoolGoesOn) {
    std::mutex mu;
    std::vector<std::string> reports;
    setExceptionReporter([&](std::string_view task, std::string_view what) {
        std::lock_guard lock(mu);
        reports.push_back(std::string(task) + ":" + std::string(what));
    });
    TaskPool pool(4);
    pool.spawn("boom", [] { throw std::runtime_error("bad"); });
    std::atomic<int> ran{0};
    pool.spawn("after", [&] { ++ran; });
    ASSERT_TRUE(pool.waitIdle(5s));
    EXPECT_EQ(ran.load(), 1);
    std::lock_guard lock(mu);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "boom:bad");
    setExceptionReporter(nullptr);
}

TEST(TaskPool, BlockingTasksRunConcurrentlyUpToTheCapAndQueueBeyond) {
    TaskPool pool(3);
    std::latch allThree(3);
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i)
        pool.spawn("wait", [&] {
            allThree.arrive_and_wait();  // deadlocks unless three threads run at once
            ++done;
        });
    // These five find the cap of three already reached by the blocking tasks, so the total of 8
    // also shows that work beyond the cap is kept and run later.
    for (int i = 0; i < 5; ++i) pool.spawn("queued", [&] { ++done; });
    ASSERT_TRUE(pool.waitIdle(5s));
    EXPECT_EQ(done.load(), 8);
    EXPECT_LE(pool.threadCount(), 3u);
    EXPECT_EQ(pool.liveTasks(), 0u);
}

TEST(TaskPool, ShutdownRunsQueuedWorkAndRefusesNew) {
    std::atomic<int> ran{0};
    {
        // With a single thread most of the ten tasks are likely still queued when shutdown is
        // called. The late task would lift the count to 110 if it ran.
        TaskPool pool(1);
        for (int i = 0; i < 10; ++i) pool.spawn("n", [&] { ++ran; });
        pool.shutdown();
        pool.spawn("late", [&] { ran += 100; });
    }
    EXPECT_EQ(ran.load(), 10);
}

TEST(StopSignal, WaitForReturnsEarlyOnStop) {
    StopSignal s;
    EXPECT_FALSE(s.waitFor(10ms));
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        s.stop();
    });
    auto start = std::chrono::steady_clock::now();
    // True means stopped and false means the time ran out. The stop comes after about 20 ms, so
    // staying under 5 s shows the 10 s wait was cut short.
    EXPECT_TRUE(s.waitFor(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    t.join();
    s.stop();  // idempotent
    EXPECT_TRUE(s.stopped());
}

}  // namespace
}  // namespace orvinex::platform
