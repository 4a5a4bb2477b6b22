#pragma once
// The task pool ("run this in a task of its own") and the stop signal that ends
// long-running tasks and loops.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvinex::platform {

// Receives every exception that escapes a task, timer callback or loop round,
// with the task's name. Installed by the application (it logs with "[异常]").
using ExceptionReporter = std::function<void(std::string_view task, std::string_view what)>;
void setExceptionReporter(ExceptionReporter reporter);
// What a task says itself when it fails ("调度异常: …" of a loop): given the failure's
// text, it logs in the task's own words instead of the exception reporter.
using FailureReport = std::function<void(std::string_view what)>;
// Runs fn and reports whatever it throws; the one catch of a task boundary. With a failure
// report, the failure goes to it (and to the exception reporter only if the report throws).
void runGuarded(std::string_view name, const std::function<void()>& fn, const FailureReport& onFailure = {});
// Names the calling thread for ps, top and profilers (cut to the system's 15 bytes).
void nameThisThread(std::string_view name);

// A pool of threads that grows on demand up to a cap and queues beyond it.
// Idle threads wait for work and leave after a while without any.
class TaskPool {
public:
    explicit TaskPool(std::size_t maxThreads = 128);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void spawn(std::string name, std::function<void()> fn);
    // Tasks queued or running now.
    std::size_t liveTasks() const { return live_.load(); }
    std::size_t threadCount() const;
    // Waits until no task is queued or running, at most `timeout`; true when idle.
    bool waitIdle(std::chrono::milliseconds timeout);
    // Stops accepting work, lets queued tasks finish and joins every thread.
    void shutdown();

private:
    struct Job {
        std::string name;
        std::function<void()> fn;
    };
    void workerLoop();

    const std::size_t maxThreads_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable idleCv_;
    std::deque<Job> queue_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> finished_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::atomic<std::size_t> live_{0};
};

// A one-way signal: once stopped it stays stopped. Waiting on it is how loops pause.
class StopSignal {
public:
    void stop();
    bool stopped() const;
    // Waits up to d; true when the signal was stopped (now or meanwhile).
    bool waitFor(std::chrono::milliseconds d) const;
    void wait() const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stopped_ = false;
};

using StopSignalPtr = std::shared_ptr<StopSignal>;

}  // namespace orvinex::platform
