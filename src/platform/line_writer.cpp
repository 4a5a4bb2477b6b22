#include "platform/line_writer.hpp"

#include <cerrno>

#include <unistd.h>

#include "platform/tasks.hpp"

namespace orvinex::platform {

LineWriter::LineWriter(int fd) : fd_(fd), thread_([this] {
    nameThisThread("log-writer");
    run();
}) {}

LineWriter::~LineWriter() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void LineWriter::write(std::string_view text) { write({text}); }

void LineWriter::write(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (auto p : pieces) size += p.size();
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        // The writer is woken by the first line, and again only when a batch is full.
        wake = pending_.empty() || (pending_.size() < kBatchBytes && pending_.size() + size >= kBatchBytes);
        for (auto p : pieces) pending_.append(p);
        ++appended_;
    }
    if (wake) cv_.notify_one();
}

void LineWriter::flush() {
    std::unique_lock lock(mu_);
    const uint64_t target = appended_;
    ++flushWaiters_;
    cv_.notify_one();
    written_.wait(lock, [&] { return done_ >= target; });
    --flushWaiters_;
}

void LineWriter::run() {
    std::string batch;
    std::unique_lock lock(mu_);
    while (true) {
        cv_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        // Lines of a burst gather for a moment, so they leave in one write instead of one each.
        cv_.wait_for(lock, kLinger, [&] { return stopping_ || flushWaiters_ > 0 || pending_.size() >= kBatchBytes; });
        if (pending_.empty() && stopping_) return;
        batch.swap(pending_);
        const uint64_t upTo = appended_;
        lock.unlock();
        const char* p = batch.data();
        std::size_t left = batch.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;  // a closed or full output drops the batch; logging must never stop the program
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        batch.clear();
        lock.lock();
        done_ = upTo;
        written_.notify_all();
    }
}

}  // namespace orvinex::platform
