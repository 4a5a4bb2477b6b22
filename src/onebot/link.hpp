#pragma once
// The connection to the OneBot peer: one WebSocket at a time, dialled when the operator
// connects, redialled on a timer after it breaks (no thread waits meanwhile), pinged while
// up, and the state shown to the front-ends. With ws_url empty and ws_listen set, the link
// waits for the peer to dial in instead (and for its next connection after one drops); a
// connection that came in is served exactly like a dialled one. What is done with the messages of a
// connection belongs to its session, which the owner of the link starts.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/config.hpp"
#include "core/log_throttle.hpp"
#include "platform/task_scope.hpp"
#include "platform/tasks.hpp"
#include "platform/ws_client.hpp"
#include "platform/ws_listener.hpp"

namespace orvinex::onebot {

class Calls;

struct WsResult {
    bool success = false;
    std::string message;
};
OrderedJson toJson(const WsResult& r);

struct WsState {
    bool connected = false;
    std::string text;
    std::string detail;
    int64_t online_secs = 0;
};
OrderedJson toJson(const WsState& s);

struct LinkOptions {
    std::chrono::milliseconds reconnectDelay{3'000};
    std::chrono::milliseconds pingInterval{30'000};
    // Nothing at all (no frame, no pong) for this long: the connection is dead, redial.
    std::chrono::milliseconds idleTimeout{90'000};
    std::chrono::milliseconds handshakeTimeout{45'000};
    // A connection closed on purpose whose end is not reported within this is taken as ended.
    std::chrono::milliseconds closeFallback{4'500};
};

// What is done with one connection's messages; started when it comes up.
class LinkSession {
public:
    virtual ~LinkSession() = default;
    // One incoming message, on an I/O thread (must not block; the view lives for the call).
    virtual void onMessage(std::string_view frame) = 0;
    // Every message received so far was handed to onMessage; the connection waits for more.
    virtual void onIdle() {}
    // The connection is gone; no message follows.
    virtual void onEnd() = 0;
};
using SessionStart =
    std::function<std::shared_ptr<LinkSession>(const std::shared_ptr<platform::WsConnection>&, const core::Config&)>;

class Link {
public:
    Link(core::SharedConfig& cfg, platform::TaskScope& scope, Calls& calls, LinkOptions options);
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Set once, before connecting.
    void setSessionStart(SessionStart start);
    // Called with (connected, text, detail) when a connection is established or lost.
    void setStateSink(std::function<void(const WsState&)> sink);

    // Operator connect/disconnect and the state shown to the front-ends.
    WsResult ConnectBot();
    // `why` is logged: "已断开（面板手动断开）" for the operator's button.
    WsResult DisconnectBot(std::string_view why = "面板手动断开");
    WsState GetWsState() const;
    // Attempts that failed since the last connection (0 while connected).
    int failuresInARow() const { return failures_.load(); }
    // Closes the current connection; while the operator keeps the link on, it is redialled.
    void close();
    // Disconnects and waits (bounded) for the current connection to end (process exit).
    void Stop();

    bool online() const { return online_.load(); }
    int64_t selfID() const { return selfID_.load(); }
    // The peer named the bot's account in a frame.
    void noteSelfId(int64_t id) { selfID_.store(id); }
    // The bot's nickname as the peer told it at the last connection; "" before.
    std::string selfNickname() const;

private:
    struct Up;

    void dial(const platform::StopSignalPtr& stop);
    // Opens the listener for peers that dial in (under wsMu_).
    WsResult listen(const core::Config& cfg);
    void stopListening();
    std::optional<platform::WsRefusal> admit(const platform::WsUpgradeRequest& req);
    void dialledIn(Result<std::unique_ptr<platform::WsConnection>> conn, const platform::WsUpgradeRequest& req,
                   const platform::StopSignalPtr& stop);
    // A connection is up (dialled or dialled in): it becomes the current one and is served.
    void serve(std::shared_ptr<platform::WsConnection> ws, const platform::StopSignalPtr& stop, bool dialled);
    // A connection's read ended (once per connection; `why` is the read's reason).
    void ended(const std::shared_ptr<Up>& up, Error why);
    void cleanUp(const std::shared_ptr<Up>& up, const Error& why);
    // One attempt is over: redial after the pause while the operator keeps the link on.
    void attemptOver(const platform::StopSignalPtr& stop, const Error& err);
    void identify();
    void notifyState(bool connected, const std::string& text, const std::string& detail);

    // Why the last attempt failed while the link keeps retrying; empty once connected.
    static constexpr std::string_view kRetrying = "连接失败，3 秒后重试";
    static constexpr int kLoudFailures = 3;

    core::SharedConfig& cfg_;
    platform::TaskScope& scope_;
    Calls& calls_;
    const LinkOptions opts_;
    SessionStart start_;

    std::mutex wsMu_;  // operator connect/disconnect, one at a time
    std::atomic<bool> wsActive_{false};
    std::atomic<bool> stopping_{false};
    platform::StopSignalPtr wsStop_;

    mutable std::mutex upMu_;
    std::shared_ptr<Up> current_;
    std::shared_ptr<platform::TimerHandle> redial_;
    std::shared_ptr<platform::WsListener> listener_;
    bool admitted_ = false;  // a dialled-in connection is being handed over (under upMu_)

    std::atomic<int64_t> selfID_{0};
    std::atomic<bool> online_{false};
    std::atomic<int64_t> onlineAt_{0};

    mutable std::mutex failMu_;
    std::string lastFailure_;
    // Attempts that failed in a row: the first few are logged each, then one line a minute.
    std::atomic<int> failures_{0};
    core::LogThrottle quietFailures_;
    std::string selfNickname_;  // as get_login_info named the bot

    std::mutex sinkMu_;
    std::function<void(const WsState&)> stateSink_;
};

}  // namespace orvinex::onebot
