#pragma once
// The process's shared executors: the I/O context (sockets and timers, run by a small
// pool of I/O threads) and the task pool. Services reach them through a TaskScope.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/tasks.hpp"

namespace orvinex::platform {

TaskPool& tasks();

// Stops the I/O threads and the task pool (process exit only).
void shutdownRuntime();

// A periodic loop started by a TaskScope. stop() is idempotent; a round already running
// finishes.
class Loop {
public:
    virtual ~Loop() = default;
    virtual void stop() = 0;
    virtual bool stopped() const = 0;
};

}  // namespace orvinex::platform
