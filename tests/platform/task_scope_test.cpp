#include "platform/task_scope.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/wait.hpp"

namespace orvinex::platform {
namespace {

using namespace std::chrono_literals;

// Collects what the exception reporter receives.
struct Reports {
    std::mutex mu;
    std::vector<std::string> lines;
    Reports() {
        setExceptionReporter([this](std::string_view task, std::string_view what) {
            std::lock_guard lock(mu);
            lines.push_back(std::string(task) + ": " + std::string(what));
        });
    }
    ~Reports() { setExceptionReporter(nullptr); }
    std::vector<std::string> all() {
        std::lock_guard lock(mu);
        return lines;
    }
};

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 5s) {
    return test::waitUntil(f, limit);
}

TEST(VirtualClock, TimersFireAtTheirDueTimeInOrderAndCancelledOnesNever) {
    VirtualClock clock;
    TaskScope scope("test", clock);
    const auto start = clock.now();
    std::vector<std::string> fired;  // timers of a virtual clock run on the advancing thread
    scope.after(30min, "late", [&] { fired.push_back(fmt::format("late@{}", (clock.now() - start) / 1min)); });
    scope.after(5min, "early", [&] { fired.push_back(fmt::format("early@{}", (clock.now() - start) / 1min)); });
    auto cancelled = scope.after(10min, "cancelled", [&] { fired.push_back("cancelled"); });
    cancelled->cancel();

    clock.advance(29min);
    EXPECT_EQ(fired, (std::vector<std::string>{"early@5"}));
    clock.advance(1min);
    EXPECT_EQ(fired, (std::vector<std::string>{"early@5", "late@30"}));
    EXPECT_EQ(clock.now() - start, 30min);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(VirtualClock, LoopRunsEveryPeriodWithinOneAdvanceAndSurvivesAThrowingRound) {
    Reports reports;
    VirtualClock clock;
    TaskScope scope("test", clock);
    int rounds = 0;
    auto loop = scope.every(10s, "tick", [&] {
        ++rounds;
        if (rounds == 2) throw std::runtime_error("bad round");
    });
    clock.advance(55s);
    EXPECT_EQ(rounds, 5);
    EXPECT_EQ(reports.all(), (std::vector<std::string>{"tick: bad round"}));
    loop->stop();
    loop->stop();  // idempotent
    clock.advance(1h);
    EXPECT_EQ(rounds, 5);
}

TEST(VirtualClock, LocalTimeUsesTheClocksTimeZone) {
    // 2026-12-15 00:30:00 UTC is 08:30 in UTC+8.
    VirtualClock clock(TimePoint{} + std::chrono::seconds(1797294600), std::chrono::hours(8));
    EXPECT_EQ(VirtualClock().now(), clock.now());
    EXPECT_EQ(clock.formatDateTime(clock.now()), "2026-12-15 08:30:00");
    clock.advance(16h);
    EXPECT_EQ(clock.formatDateTime(clock.now()), "2026-12-16 00:30:00");
}

TEST(TaskScope, TimersOfTheMachineClockFireOnTheTaskPool) {
    TaskScope scope("test");
    std::atomic<int> fired{0};
    scope.after(1ms, "t", [&] { ++fired; });
    auto never = scope.after(1h, "never", [&] { fired += 100; });
    EXPECT_TRUE(eventually([&] { return fired.load() == 1; }));
    EXPECT_TRUE(scope.Stop(1s));  // cancels the hour-long timer
    EXPECT_EQ(fired.load(), 1);
}

TEST(TaskScope, AThrowingTaskIsReportedAndStopStillReturns) {
    Reports reports;
    TaskScope scope("test");
    scope.spawn("boom", [] { throw std::runtime_error("kaputt"); });
    scope.thread("long-boom", [] { throw std::logic_error("also kaputt"); });
    EXPECT_TRUE(scope.Stop(5s));
    auto lines = reports.all();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "boom: kaputt"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "long-boom: also kaputt"), lines.end());
    EXPECT_FALSE(scope.spawn("late", [] {}));
}

TEST(TaskScope, ATaskWithItsOwnFailureReportLogsInItsOwnWordsOnly) {
    Reports reports;
    VirtualClock clock;
    TaskScope scope("test", clock);
    std::mutex mu;
    std::vector<std::string> own;
    auto report = [&](std::string_view what) {
        std::lock_guard lock(mu);
        own.push_back("调度异常: " + std::string(what));
    };
    int rounds = 0;
    auto loop = scope.every(
        10s, "tick",
        [&] {
            if (++rounds == 2) throw std::runtime_error("bad round");
        },
        false, report);
    clock.advance(35s);
    EXPECT_EQ(rounds, 3);  // the loop goes on after the failed round
    scope.spawn("task", [] { throw std::runtime_error("bad task"); }, report);
    // A report that fails itself leaves the failure to the exception reporter.
    scope.spawn("task2", [] { throw std::runtime_error("lost"); }, [](std::string_view) { throw 1; });
    ASSERT_TRUE(eventually([&] { return reports.all().size() == 1; }));
    EXPECT_TRUE(scope.Stop(5s));
    std::lock_guard lock(mu);
    std::sort(own.begin(), own.end());
    EXPECT_EQ(own, (std::vector<std::string>{"调度异常: bad round", "调度异常: bad task"}));
    EXPECT_EQ(reports.all(), (std::vector<std::string>{"task2: lost"}));
}

TEST(TaskScope, StopWaitsForRunningTasksWithABoundAndReportsTheOnesLeft) {
    Reports reports;
    TaskScope scope("slow-service");
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    scope.spawn("stuck", [&] {
        release.wait(false);
        finished = true;
    });
    EXPECT_FALSE(scope.Stop(50ms));
    ASSERT_FALSE(reports.all().empty());
    EXPECT_NE(reports.all().back().find("slow-service"), std::string::npos);
    release = true;
    release.notify_all();
    EXPECT_TRUE(scope.Stop(5s));  // a second Stop waits again
    EXPECT_TRUE(finished.load());
}

TEST(TaskScope, StopFromInsideOneOfItsTasksDoesNotWaitForItself) {
    auto scope = std::make_shared<TaskScope>("self");
    std::atomic<bool> stopped{false};
    scope->spawn("stopper", [&] { stopped = scope->Stop(5s); });
    EXPECT_TRUE(eventually([&] { return stopped.load(); }));
    EXPECT_TRUE(scope->waitIdle(5s));
}

TEST(SerialQueue, WorkPostedAfterItsScopeIsGoneIsDropped) {
    // An I/O callback may post after the service that owns the scope went away.
    auto scope = std::make_unique<TaskScope>("gone");
    SerialQueue queue(*scope, "late");
    scope.reset();
    auto owner = std::make_shared<int>(7);
    std::weak_ptr<int> watch = owner;
    bool ran = false;
    queue.post([&ran, owner = std::move(owner)] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_TRUE(queue.idle());
    EXPECT_TRUE(watch.expired()) << "the dropped work keeps what it captured alive";
}

TEST(SerialQueue, RunsPostedWorkOneAtATimeInOrder) {
    TaskScope scope("test");
    SerialQueue queue(scope, "ordered");
    std::mutex mu;
    std::vector<int> seen;
    std::atomic<int> running{0}, overlap{0};
    for (int i = 0; i < 200; ++i)
        queue.post([&, i] {
            if (++running > 1) ++overlap;
            {
                std::lock_guard lock(mu);
                seen.push_back(i);
            }
            --running;
        });
    ASSERT_TRUE(scope.waitIdle(5s));
    std::vector<int> expected(200);
    for (int i = 0; i < 200; ++i) expected[i] = i;
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(overlap.load(), 0);
}

}  // namespace
}  // namespace orvinex::platform
