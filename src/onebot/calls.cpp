#include "onebot/calls.hpp"

#include <condition_variable>
#include <optional>
#include <vector>

#include "onebot/api_frames.hpp"
#include "onebot/write_batch.hpp"

namespace orvinex::onebot {

struct Calls::Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<ApiResponse> response;
    bool connectionLost = false;
    const platform::WsConnection* conn = nullptr;
    // Calls answered later: their completion and deadline.
    ApiDone done;
    platform::TimePoint deadline{};
};

Calls::Calls(platform::TaskScope& scope, std::chrono::milliseconds sweepEvery)
    : clock_(scope.clock()), completions_(scope, "API 回调") {
    sweeper_ = scope.every(sweepEvery, "API 超时检查", [this] { sweep(); });
}

void Calls::setConnection(std::shared_ptr<platform::WsConnection> ws) {
    std::lock_guard lock(connMu_);
    conn_ = std::move(ws);
}

std::shared_ptr<platform::WsConnection> Calls::connection() const {
    std::lock_guard lock(connMu_);
    return conn_;
}

void Calls::setBatch(std::shared_ptr<WriteBatch> batch) {
    std::lock_guard lock(connMu_);
    batch_ = std::move(batch);
}

void Calls::clearBatch(const WriteBatch* batch) {
    std::lock_guard lock(connMu_);
    if (batch_.get() == batch) batch_.reset();
}

std::shared_ptr<WriteBatch> Calls::batch() const {
    std::lock_guard lock(connMu_);
    return batch_;
}

std::size_t Calls::pending() const {
    std::lock_guard lock(pendingMu_);
    return pending_.size();
}

bool Calls::quiet() const { return pending() == 0 && completions_.idle(); }

Result<Json> Calls::callAPIData(std::string_view action, const OrderedJson& params, std::chrono::milliseconds timeout) {
    // Calls answered later that wait in the worker's batch go out before this one.
    if (auto b = batch(); b && b->holding()) b->flush();
    auto ws = connection();
    if (!ws) return fail("尚未连接");
    const std::string echo = echoText(echoID_.fetch_add(1) + 1);
    auto slot = std::make_shared<Pending>();
    slot->conn = ws.get();
    {
        std::lock_guard lock(pendingMu_);
        pending_[echo] = slot;
    }
    struct Cleanup {
        Calls* calls;
        const std::string& echo;
        ~Cleanup() {
            std::lock_guard lock(calls->pendingMu_);
            calls->pending_.erase(echo);
        }
    } cleanup{this, echo};

    std::string text = requestText(action, echo, dumpCompact(params));
    if (auto w = ws->writeText(std::move(text)); !w) return wrap(w.error(), "发送失败: {}");

    std::unique_lock lock(slot->mu);
    if (!slot->cv.wait_for(lock, timeout, [&] { return slot->response.has_value() || slot->connectionLost; }))
        return fail("响应超时");
    if (!slot->response) return fail("尚未连接");
    return responseOutcome(std::move(*slot->response));
}

void Calls::callAsync(std::string_view action, const OrderedJson& params, std::chrono::milliseconds timeout,
                      ApiDone done) {
    callAsyncWith(action, dumpCompact(params), timeout, std::move(done));
}

void Calls::callAsyncWith(std::string_view action, std::string_view paramsJson, std::chrono::milliseconds timeout,
                          ApiDone done) {
    auto slot = std::make_shared<Pending>();
    slot->done = done ? std::move(done) : ApiDone([](Result<Json>) {});
    std::shared_ptr<platform::WsConnection> ws;
    std::shared_ptr<WriteBatch> held;
    {
        std::lock_guard lock(connMu_);
        ws = conn_;
        held = batch_;
    }
    if (!ws) return complete(std::move(slot), fail("尚未连接"));
    const uint64_t id = echoID_.fetch_add(1) + 1;
    std::string echo = echoText(id);
    slot->conn = ws.get();
    slot->deadline = clock_.now() + timeout;
    std::string text = requestText(action, echo, paramsJson);
    {
        std::lock_guard lock(pendingMu_);
        pending_.insert_or_assign(std::move(echo), std::move(slot));
    }
    // The number, not the text, is kept for a failed write: the callback then stays small
    // enough to be stored without an allocation.
    WriteBatch::Post post{std::move(text), [this, id](Result<> written) {
                              if (written) return;
                              if (auto lost = take(echoText(id)))
                                  complete(std::move(lost), wrap(written.error(), "发送失败: {}"));
                          }};
    if (held && held->offer(ws.get(), post)) return;
    ws->post(std::move(post.text), std::move(post.done));
}

void Calls::answer(const std::string& echo, Json& frame) {
    std::shared_ptr<Pending> waiter;
    {
        std::lock_guard lock(pendingMu_);
        auto it = pending_.find(echo);
        if (it != pending_.end()) waiter = it->second;
    }
    if (!waiter) return;
    auto response = responseOf(frame);
    if (!response) return;
    if (waiter->done) {
        if (auto slot = take(echo)) complete(std::move(slot), responseOutcome(std::move(*response)));
        return;
    }
    {
        std::lock_guard lock(waiter->mu);
        if (waiter->response) return;
        waiter->response = std::move(*response);
    }
    waiter->cv.notify_all();
}

void Calls::connectionEnded(const platform::WsConnection* ws) {
    std::vector<std::shared_ptr<Pending>> lost;
    {
        std::lock_guard lock(pendingMu_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            auto& slot = it->second;
            if (slot->conn != ws) {
                ++it;
                continue;
            }
            if (slot->done) {
                lost.push_back(slot);
                it = pending_.erase(it);
                continue;
            }
            std::lock_guard slotLock(slot->mu);
            slot->connectionLost = true;
            slot->cv.notify_all();
            ++it;
        }
    }
    for (auto& slot : lost) complete(slot, fail("尚未连接"));
}

void Calls::complete(std::shared_ptr<Pending> slot, Result<Json> outcome) {
    completions_.post([slot = std::move(slot), outcome = std::move(outcome)]() mutable {
        auto done = std::move(slot->done);
        if (done) done(std::move(outcome));
    });
}

std::shared_ptr<Calls::Pending> Calls::take(const std::string& echo) {
    std::lock_guard lock(pendingMu_);
    auto it = pending_.find(echo);
    if (it == pending_.end()) return nullptr;
    auto slot = std::move(it->second);
    pending_.erase(it);
    return slot;
}

void Calls::sweep() {
    const auto now = clock_.now();
    std::vector<std::shared_ptr<Pending>> expired;
    {
        std::lock_guard lock(pendingMu_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second->done && it->second->deadline <= now) {
                expired.push_back(std::move(it->second));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& slot : expired) complete(std::move(slot), fail("响应超时"));
}

}  // namespace orvinex::onebot
