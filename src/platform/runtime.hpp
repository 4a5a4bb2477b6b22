#pragma once
// The process's shared executors: the I/O context (sockets and timers, run by a small
// pool of I/O threads) and the task pool. Feature code only sees `spawn`, timers and loops.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/tasks.hpp"

namespace orvinex::platform {

TaskPool& tasks();
inline void spawn(std::string name, std::function<void()> fn) { tasks().spawn(std::move(name), std::move(fn)); }

// Stops the I/O threads and the task pool (process exit only).
void shutdownRuntime();

// A one-shot timer: after the delay, fn runs as a task. A waiting timer costs no thread.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
    virtual void cancel() = 0;
};
std::shared_ptr<TimerHandle> after(std::chrono::milliseconds delay, std::string name, std::function<void()> fn);

// A periodic loop: fn runs as a task every period (the next round is timed after the
// previous one ends, so rounds never overlap), optionally once at once. stop() is
// idempotent; a round already running finishes.
class Loop {
public:
    virtual ~Loop() = default;
    virtual void stop() = 0;
    virtual bool stopped() const = 0;
};
std::shared_ptr<Loop> every(std::chrono::milliseconds period, std::string name, std::function<void()> fn,
                            bool runAtOnce = false);

}  // namespace orvinex::platform
