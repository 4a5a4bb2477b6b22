#include "platform/writer_thread.hpp"

#include <pthread.h>

#include "platform/tasks.hpp"

namespace orvinex::platform {

WriterThread::WriterThread(std::string name, std::function<void()> round, milliseconds gather)
    : name_(std::move(name)), round_(std::move(round)), gather_(gather) {
    thread_ = std::thread([this] { run(); });
    // The name shows in top and in the benchmarks' busiest threads (15 bytes at most).
    pthread_setname_np(thread_.native_handle(), name_.substr(0, 15).c_str());
}

WriterThread::~WriterThread() { stop(); }

void WriterThread::kick() {
    bool idle = false;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        // Only a writer with nothing to do waits for a kick: a round already due needs no wake-up.
        idle = kicked_ == finished_;
        ++kicked_;
    }
    if (idle) wake_.notify_one();
}

void WriterThread::flush() {
    if (std::this_thread::get_id() == thread_.get_id()) return;
    std::unique_lock lock(mu_);
    if (ended_) return;
    const uint64_t want = ++kicked_;
    urgent_ = true;
    wake_.notify_one();
    done_.wait(lock, [&] { return finished_ >= want || ended_; });
}

void WriterThread::stop() {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        stopping_ = true;
        ++kicked_;
    }
    wake_.notify_one();
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
}

void WriterThread::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [&] { return kicked_ > finished_ || stopping_; });
        // What comes meanwhile joins the round (unless someone waits for it).
        if (gather_.count() > 0) wake_.wait_for(lock, gather_, [&] { return urgent_ || stopping_; });
        urgent_ = false;
        const uint64_t seen = kicked_;
        const bool last = stopping_;
        lock.unlock();
        runGuarded(name_, round_);
        lock.lock();
        finished_ = seen;
        if (last && finished_ == kicked_) {
            ended_ = true;
            done_.notify_all();
            return;
        }
        done_.notify_all();
    }
}

}  // namespace orvinex::platform
