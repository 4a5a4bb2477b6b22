#pragma once
// API calls over the current connection, matched to their answers by echo: waited for
// (callAPIData), or completed later, one at a time and in the order the answers arrived
// (callAsync), with a sweep that fails the late ones.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/task_scope.hpp"
#include "platform/ws_client.hpp"

namespace orvinex::onebot {

class WriteBatch;

// The outcome of a call answered later: the response's data or the call's error.
using ApiDone = std::function<void(Result<Json>)>;

class Calls {
public:
    // `sweepEvery`: how often calls answered later are checked for their time-out.
    Calls(platform::TaskScope& scope, std::chrono::milliseconds sweepEvery);
    Calls(const Calls&) = delete;
    Calls& operator=(const Calls&) = delete;

    // One API call, waiting for its answer: the response's data, or "尚未连接",
    // "发送失败: …", "响应超时", "retcode=N …".
    Result<Json> callAPIData(std::string_view action, const OrderedJson& params, std::chrono::milliseconds timeout);
    Result<Json> callAPIData(std::string_view action, std::chrono::milliseconds timeout) {
        return callAPIData(action, OrderedJson(), timeout);
    }
    // The same call without waiting: `done` gets the same outcomes later. Completions run
    // one at a time, in the order the answers arrived, never on the caller's thread.
    void callAsync(std::string_view action, const OrderedJson& params, std::chrono::milliseconds timeout,
                   ApiDone done);
    // The same with the parameters already written as a JSON object.
    void callAsyncWith(std::string_view action, std::string_view paramsJson, std::chrono::milliseconds timeout,
                       ApiDone done);

    // The connection calls go to; nullptr: none (calls fail with "尚未连接").
    void setConnection(std::shared_ptr<platform::WsConnection> ws);
    std::shared_ptr<platform::WsConnection> connection() const;
    // No answer can arrive any more on `ws`: its calls fail now.
    void connectionEnded(const platform::WsConnection* ws);
    // The event worker's batch (nullptr: none). Calls answered later join it while it
    // holds; a waited call sends what it holds first, so it never overtakes them.
    void setBatch(std::shared_ptr<WriteBatch> batch);
    // Forgets `batch` if it is still the one set.
    void clearBatch(const WriteBatch* batch);
    // An answer: the parsed frame and its echo. Unknown echoes are ignored.
    void answer(const std::string& echo, Json& frame);

    std::size_t pending() const;
    // No call waits for its answer and no completion is left to run.
    bool quiet() const;

private:
    struct Pending;
    void complete(std::shared_ptr<Pending> slot, Result<Json> outcome);
    std::shared_ptr<Pending> take(const std::string& echo);
    void sweep();
    std::shared_ptr<WriteBatch> batch() const;

    const platform::Clock& clock_;
    platform::SerialQueue completions_;
    std::shared_ptr<platform::Loop> sweeper_;

    mutable std::mutex connMu_;
    std::shared_ptr<platform::WsConnection> conn_;
    std::shared_ptr<WriteBatch> batch_;

    mutable std::mutex pendingMu_;
    std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
    std::atomic<uint64_t> echoID_{0};
};

}  // namespace orvinex::onebot
