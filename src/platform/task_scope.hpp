#pragma once
// Every task, timer and loop a service starts belongs to its TaskScope. Stop cancels the
// timers and loops that wait, refuses new work and waits (bounded) for the tasks that run.
// A task's bookkeeping is released whether it ran, threw or was never started, so Stop
// can always return.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "platform/tasks.hpp"

namespace orvinex::platform {

class TaskScope {
public:
    explicit TaskScope(std::string name, const Clock& clock = systemClock());
    ~TaskScope();
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

    // Runs fn on the task pool; false (and fn dropped) once the scope is stopping. A failure
    // of fn goes to onFailure when given (the task's own log text), else to the reporter.
    bool spawn(std::string name, std::function<void()> fn, FailureReport onFailure = {});
    // Runs a long-lived loop (a reader, a worker) on a thread of its own, outside the
    // capped task pool.
    bool thread(std::string name, std::function<void()> fn);
    // Runs fn as a task of the scope once the clock has advanced by delay.
    std::shared_ptr<TimerHandle> after(milliseconds delay, std::string name, std::function<void()> fn);
    // Runs fn every period (timed from the end of the previous round, so rounds never
    // overlap), optionally once at once. A round's failure goes to onFailure when given.
    std::shared_ptr<Loop> every(milliseconds period, std::string name, std::function<void()> fn,
                                bool runAtOnce = false, FailureReport onFailure = {});

    // Cancels the waiting timers and loops, refuses new work, and waits up to `bound` for
    // the tasks still running. True when they all ended. Idempotent. Called from one of
    // the scope's own tasks, it does not wait for that task.
    bool Stop(milliseconds bound = std::chrono::seconds(10));
    bool stopping() const;
    // Tasks queued or running now.
    std::size_t active() const;
    // Waits until no task of the scope is queued or running; true when idle in time.
    bool waitIdle(milliseconds timeout) const;
    const Clock& clock() const { return clock_; }
    const std::string& name() const { return name_; }

    struct Core;

private:
    friend class SerialQueue;
    std::string name_;
    const Clock& clock_;
    std::shared_ptr<Core> core_;
};

// Runs posted functions one at a time, in the order they were posted, as tasks of a scope.
// Nothing waits while the queue is empty. The queue shares the scope's bookkeeping, so a
// post from outside (an I/O callback) after the scope stopped, or even after it was
// destroyed, is refused and dropped.
class SerialQueue {
public:
    SerialQueue(TaskScope& scope, std::string name);
    void post(std::function<void()> fn);
    // Nothing queued or running.
    bool idle() const;

private:
    struct State;
    std::shared_ptr<TaskScope::Core> core_;
    std::shared_ptr<State> state_;
};

}  // namespace orvinex::platform
