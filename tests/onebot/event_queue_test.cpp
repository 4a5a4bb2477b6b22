#include "onebot/event_queue.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace orvinex::onebot {
namespace {

using namespace std::chrono_literals;

// Serves the queue on this thread until `last` frames were handled; returns them in order.
std::vector<std::string> serveUntil(EventQueue& q, std::size_t last,
                                    const std::function<void(std::string_view)>& during = {}) {
    std::vector<std::string> seen;
    q.serve([&](std::string_view frame, std::size_t, Lane) {
        seen.emplace_back(frame);
        if (during) during(frame);
        if (seen.size() == last) q.finish();
    });
    return seen;
}

// While both lanes hold frames, kFirstRun of the first go before one of the backlog; each
// lane keeps its order.
TEST(EventQueue, TheFirstLaneGoesFirstButNeverStarvesTheBacklog) {
    static_assert(EventQueue::kFirstRun == 8);
    EventQueue q(1 << 20);
    for (int i = 0; i < 3; ++i) q.push("b" + std::to_string(i));
    for (int i = 0; i < 20; ++i) q.push("f" + std::to_string(i), Lane::First);
    std::vector<std::string> want;
    for (int i = 0; i < 8; ++i) want.push_back("f" + std::to_string(i));
    want.push_back("b0");
    for (int i = 8; i < 16; ++i) want.push_back("f" + std::to_string(i));
    want.push_back("b1");
    for (int i = 16; i < 20; ++i) want.push_back("f" + std::to_string(i));
    want.push_back("b2");
    EXPECT_EQ(serveUntil(q, 23), want);
}

// A first-lane frame that comes while the worker is inside a run of the backlog is the next
// one handled, and the count of frames behind each one covers both lanes.
TEST(EventQueue, AFirstLaneFrameThatComesMidRunIsHandledNext) {
    EventQueue q(1 << 20);
    for (int i = 0; i < 6; ++i) q.push("b" + std::to_string(i));
    std::vector<std::pair<std::string, std::size_t>> seen;
    q.serve([&](std::string_view frame, std::size_t behind, Lane lane) {
        seen.emplace_back(std::string(frame), behind);
        if (frame == "b2") q.push("f0", Lane::First);
        if (frame == "f0") EXPECT_EQ(lane, Lane::First);
        if (seen.size() == 7) q.finish();
    });
    const std::vector<std::pair<std::string, std::size_t>> want{{"b0", 5}, {"b1", 4}, {"b2", 3}, {"f0", 3},
                                                                 {"b3", 2}, {"b4", 1}, {"b5", 0}};
    EXPECT_EQ(seen, want);
}

// Both lanes share the byte bound: at the bound a frame still fits, one byte past it not.
TEST(EventQueue, BothLanesShareTheByteBound) {
    EventQueue q(10);
    EXPECT_TRUE(q.push("aaaaaa"));
    EXPECT_TRUE(q.push("bbbb", Lane::First));
    EXPECT_FALSE(q.push("c", Lane::First));
    EXPECT_FALSE(q.push("c"));
    EXPECT_EQ(serveUntil(q, 2), (std::vector<std::string>{"bbbb", "aaaaaa"}));
}

// Frames handed over as a run wake a sleeping worker at wake(); a first-lane frame wakes it
// at once.
TEST(EventQueue, ARunWakesTheWorkerAtItsEndAndAFirstLaneFrameAtOnce) {
    EventQueue q(1 << 20);
    std::mutex mu;
    std::vector<std::string> seen;
    std::thread worker([&] {
        q.serve([&](std::string_view frame, std::size_t, Lane) {
            std::lock_guard lock(mu);
            seen.emplace_back(frame);
        });
    });
    auto handled = [&](std::size_t n) {
        return test::waitUntil([&] {
            std::lock_guard lock(mu);
            return seen.size() >= n;
        }, 5s);
    };
    q.push("f0", Lane::First, true);
    EXPECT_TRUE(handled(1));
    q.push("b0", Lane::Backlog, true);
    q.push("b1", Lane::Backlog, true);
    q.wake();
    EXPECT_TRUE(handled(3));
    q.finish();
    worker.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"f0", "b0", "b1"}));
}

}  // namespace
}  // namespace orvinex::onebot
