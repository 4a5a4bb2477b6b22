#pragma once
// Frames that leave together. The event worker owns one per connection: while more events
// wait behind the one at hand, it holds the batch, and the calls answered later that are
// issued meanwhile wait in it; the worker flushes it every few events and releases it
// before the last event of a run, so they reach the connection in one hand-over (one
// wake-up of the I/O thread) and in the order they were issued.

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/ws_client.hpp"

namespace orvinex::onebot {

class WriteBatch {
public:
    using Post = platform::WsConnection::Post;

    explicit WriteBatch(std::shared_ptr<platform::WsConnection> ws) : ws_(std::move(ws)) {}
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

    // Keeps the frame for `target` when the batch holds and is for that connection; false
    // (and the frame left as it was) when the caller sends it itself.
    bool offer(const platform::WsConnection* target, Post& post) {
        if (!holding_.load(std::memory_order_acquire) || target != ws_.get()) return false;
        std::lock_guard lock(mu_);
        if (!holding_.load(std::memory_order_relaxed)) return false;
        posts_.push_back(std::move(post));
        return true;
    }
    // From now on frames wait here.
    void hold() {
        std::lock_guard lock(mu_);
        holding_.store(true, std::memory_order_relaxed);
    }
    // Sends what waits, in order; keeps holding.
    void flush() {
        std::lock_guard lock(mu_);
        send();
    }
    // Sends what waits and stops holding: a frame issued after this goes out after them.
    void release() {
        std::lock_guard lock(mu_);
        send();
        holding_.store(false, std::memory_order_release);
    }
    bool holding() const { return holding_.load(std::memory_order_acquire); }

private:
    void send() {
        if (posts_.empty()) return;
        ws_->postAll(std::exchange(posts_, {}));
    }

    const std::shared_ptr<platform::WsConnection> ws_;
    std::mutex mu_;
    std::atomic<bool> holding_{false};
    std::vector<Post> posts_;
};

}  // namespace orvinex::onebot
