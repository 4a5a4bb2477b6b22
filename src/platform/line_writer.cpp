/*
 * Collects text in memory and writes it to a file descriptor from one background thread, so
 * callers do not wait for the output. write appends to the pending chunks under mu_; run swaps
 * them out, writes them with the lock released, then keeps some for reuse and advances done_.
 * flush waits until done_ reaches the appended_ count it saw on entry. On destruction the thread
 * empties the queue before it is joined.
 */
#include "platform/line_writer.hpp"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include "platform/tasks.hpp"

namespace orvinex::platform {

// The thread may run before the constructor ends, so thread_ must be declared after the members
// run uses.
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

// All pieces go in under one lock, so text from other threads cannot land between them.
void LineWriter::write(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (auto p : pieces) size += p.size();
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        // The writer is woken by the first line, and again only when a batch is full.
        wake = pendingBytes_ == 0 || (pendingBytes_ < kBatchBytes && pendingBytes_ + size >= kBatchBytes);
        // Text is added only where it fits the chunk's capacity, so appending never reallocates.
        if (pending_.empty() || pending_.back().capacity() - pending_.back().size() < size) {
            std::string chunk;
            if (!spare_.empty()) {
                chunk = std::move(spare_.back());
                spare_.pop_back();
            }
            chunk.reserve(std::max(kChunkBytes, size));
            pending_.push_back(std::move(chunk));
        }
        for (auto p : pieces) pending_.back().append(p);
        pendingBytes_ += size;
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
    std::vector<std::string> batch;
    std::unique_lock lock(mu_);
    while (true) {
        cv_.wait(lock, [&] { return stopping_ || pendingBytes_ > 0; });
        // Lines of a burst gather for a moment, so they leave in few writes instead of one each.
        cv_.wait_for(lock, kLinger, [&] { return stopping_ || flushWaiters_ > 0 || pendingBytes_ >= kBatchBytes; });
        if (pendingBytes_ == 0 && stopping_) return;
        batch.swap(pending_);
        pendingBytes_ = 0;
        // Read under the same lock as the swap, so it covers exactly this batch.
        const uint64_t upTo = appended_;
        lock.unlock();
        bool failed = false;
        for (const std::string& chunk : batch) {
            const char* p = chunk.data();
            std::size_t left = chunk.size();
            while (left > 0 && !failed) {
                ssize_t n = ::write(fd_, p, left);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    failed = true;  // a closed or full output drops the batch; logging must never stop the program
                    break;
                }
                p += n;
                left -= static_cast<std::size_t>(n);
            }
        }
        lock.lock();
        for (std::string& chunk : batch) {
            // Oversized chunks are freed, so one huge line does not hold its memory.
            if (spare_.size() >= kSpareChunks || chunk.capacity() > kChunkBytes) continue;
            chunk.clear();
            spare_.push_back(std::move(chunk));
        }
        batch.clear();
        // Advances after a failed write too; otherwise flush would wait forever.
        done_ = upTo;
        written_.notify_all();
    }
}

}  // namespace orvinex::platform
