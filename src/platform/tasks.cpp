#include "platform/tasks.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

#include <pthread.h>

namespace orvinex::platform {

namespace {
std::mutex reporterMu;
ExceptionReporter reporter;
constexpr auto kIdleExit = std::chrono::seconds(30);
}  // namespace

void setExceptionReporter(ExceptionReporter r) {
    std::lock_guard lock(reporterMu);
    reporter = std::move(r);
}

void nameThisThread(std::string_view name) {
    // At most 15 bytes, cut before a UTF-8 continuation byte so a name is never left broken.
    std::size_t n = std::min<std::size_t>(name.size(), 15);
    while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    pthread_setname_np(pthread_self(), std::string(name.substr(0, n)).c_str());
}

void runGuarded(std::string_view name, const std::function<void()>& fn, const FailureReport& onFailure) {
    std::string what;
    try {
        fn();
        return;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    if (onFailure) {
        try {
            onFailure(what);
            return;
        } catch (...) {
            // The task's own report failed: the exception reporter below takes the failure.
        }
    }
    ExceptionReporter r;
    {
        std::lock_guard lock(reporterMu);
        r = reporter;
    }
    if (r) {
        try {
            r(name, what);
            return;
        } catch (...) {
            // The reporter itself failed: fall back to standard error below.
        }
    }
    {
        std::fprintf(stderr, "[异常] %.*s: %s\n", static_cast<int>(name.size()), name.data(), what.c_str());
    }
}

TaskPool::TaskPool(std::size_t maxThreads) : maxThreads_(std::max<std::size_t>(1, maxThreads)) {}

TaskPool::~TaskPool() { shutdown(); }

void TaskPool::spawn(std::string name, std::function<void()> fn) {
    std::vector<std::thread> toJoin;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        ++live_;
        queue_.push_back(Job{std::move(name), std::move(fn)});
        // Join threads that left after idling, so their handles do not pile up.
        if (!finished_.empty()) {
            for (auto id : finished_) {
                auto it = std::find_if(threads_.begin(), threads_.end(),
                                       [&](const std::thread& t) { return t.get_id() == id; });
                if (it != threads_.end()) {
                    toJoin.push_back(std::move(*it));
                    threads_.erase(it);
                }
            }
            finished_.clear();
        }
        if (idle_ < queue_.size() && threads_.size() < maxThreads_) {
            threads_.emplace_back([this] {
                nameThisThread("pool");
                workerLoop();
            });
        } else {
            cv_.notify_one();
        }
    }
    for (auto& t : toJoin) t.join();
}

std::size_t TaskPool::threadCount() const {
    std::lock_guard lock(mu_);
    return threads_.size() - finished_.size();
}

bool TaskPool::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return idleCv_.wait_for(lock, timeout, [this] { return live_.load() == 0; });
}

void TaskPool::workerLoop() {
    std::unique_lock lock(mu_);
    while (true) {
        ++idle_;
        bool woke = cv_.wait_for(lock, kIdleExit, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) {
            if (stopping_ || !woke) {
                if (!stopping_) finished_.push_back(std::this_thread::get_id());
                return;
            }
            continue;
        }
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        runGuarded(job.name, job.fn);
        job.fn = nullptr;  // release captured state outside the lock
        lock.lock();
        if (--live_ == 0) idleCv_.notify_all();
    }
}

void TaskPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
        threads.swap(threads_);
        finished_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

void StopSignal::stop() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    cv_.notify_all();
}

bool StopSignal::stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
}

bool StopSignal::waitFor(std::chrono::milliseconds d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return stopped_; });
}

void StopSignal::wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopped_; });
}

}  // namespace orvinex::platform
