#pragma once
// One official bot's session with the open platform: its access token, the HTTPS calls
// made with it, the name lookup and, for a "ws" bot, the gateway connection (identify or
// resume, heartbeats, reconnects with back-off, the watchdog for a half-open connection).
// Every wait is a timer of the registry's task scope, so the whole cycle runs on a virtual
// clock in tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "offi/offi_cfg.hpp"
#include "platform/clock.hpp"
#include "platform/http_server.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::platform {
class WsConnection;
}

namespace orvinex::offi {

using std::chrono::milliseconds;

// Where the platform, the hook centre and the public-address lookup are reached.
struct OffiEndpoints {
    std::string apiBase = "https://api.sgroup.qq.com";
    std::string tokenBase = "https://bots.qq.com";
    std::string hookScheme = "https";
    std::string publicIpUrl = "https://api.ipify.org";
    std::string listenHost = "0.0.0.0";
};

struct OffiOptions {
    const platform::Clock* clock = &platform::systemClock();
    // Read at every use, so a changed setting applies to the next call.
    std::function<OffiEndpoints()> endpoints = [] { return OffiEndpoints{}; };
    milliseconds savePeriod{30'000};
    // Reconnect waits: base doubled per failure in a row, capped; plus up to `jitter` of it.
    milliseconds backoffBase{5'000};
    milliseconds backoffCap{60'000};
    double backoffJitter = 0.2;
    milliseconds invalidSessionPause{2'000};
    milliseconds handshakeTimeout{15'000};
    milliseconds httpTimeout{10'000};
    // Invalid-session answers in a row to an identification before the bot stops for good.
    int maxInvalidSessions = 3;
    // Hook centre registration: first retry after this, doubled per failure, capped.
    milliseconds regRetry{5'000};
    milliseconds regRetryCap{300'000};
    // How often the public address is looked up again (a change registers anew).
    milliseconds publicIpRecheck{600'000};
    // How soon a webhook port that could not be opened is tried again.
    milliseconds listenRetry{30'000};
    // A signed webhook call whose timestamp is further than this from now is refused.
    std::chrono::seconds signatureWindow{300};
    // The webhook listeners: a forwarded event is a few KiB, so bodies are held to 64 KiB.
    platform::HttpServerOptions hookServer = [] {
        platform::HttpServerOptions o;
        o.maxBodyBytes = 64 * 1024;
        o.headerTimeout = std::chrono::seconds(5);
        o.readTimeout = std::chrono::seconds(5);
        return o;
    }();

    // Binding and learning: how close together the two copies of one group message must
    // arrive, and how long a bind request waits for its code.
    milliseconds pairWindow{10'000};
    milliseconds bindExpiry{600'000};
    // Relayed sending: the pause between two sends to one group, and after this many
    // failures in a row a bot's relay rests for `relayRest` (OneBot sends meanwhile).
    milliseconds relayPace{3'000};
    int relayFailLimit = 3;
    milliseconds relayRest{300'000};
    // How long a relayed text is looked for among the messages OneBot reports.
    milliseconds echoWindow{60'000};
};

// A group message event as the platform sends it.
struct OffiGroupMsg {
    std::string id;       // message id (for passive replies)
    std::string eventId;  // the envelope's id
    std::string content;
    std::string groupOpenID;
    std::string memberOpenID;
    std::string username;
};

class OffiMgr;

class OffiBot : public std::enable_shared_from_this<OffiBot> {
public:
    // `creds` is the session's own copy of the bot's record: later edits of the registry's
    // record never reach a running session (a credential change makes a new session).
    OffiBot(OffiCfg creds, OffiMgr& mgr);
    ~OffiBot();

    void start();
    // Ends the session: timers cancelled, connection closed, never restarted. Idempotent.
    void stop();

    const OffiCfg& creds() const { return creds_; }
    const std::string& appId() const { return creds_.AppID; }
    bool isOnline() const;
    bool stopped() const { return stopped_.load(); }
    bool dead() const { return dead_.load(); }
    int64_t failures() const { return failN_.load(); }
    // When the last gateway frame arrived (0 before any).
    platform::TimePoint lastReceived() const {
        return platform::TimePoint{} + std::chrono::milliseconds(lastRecv_.load());
    }
    int64_t curSeq() const;
    std::string curSession() const;

    // The access token: cached until shortly before it expires.
    Result<std::string> fetchToken();
    // The gateway address the platform hands out.
    Result<std::string> gateway();
    // Looks the bot's name up once when it has none.
    void fetchName();
    // A call to the platform's API with the access token. Success is a 2xx answer whose
    // body has no non-zero "code"/"err_code"; a 401 drops the cached token.
    Result<Json> api(std::string_view method, std::string_view path, const Json& body = nullptr);
    // Handles one event (gateway or webhook).
    void dispatch(const std::string& type, const Json& d);

    struct Conn;

private:
    std::string identText() const;
    void attempt();
    Result<> connectOnce();
    void afterConnection(Result<> result);
    void handleFrame(const std::shared_ptr<Conn>& conn, const std::string& text);
    void onInvalidSession(const std::shared_ptr<Conn>& conn, const std::string& app);
    void onHello(const std::shared_ptr<Conn>& conn, const Json& d);
    void connEnded(const std::shared_ptr<Conn>& conn, const Error& why);
    void heartbeat(const std::weak_ptr<Conn>& weak);
    Result<> identify(const std::shared_ptr<Conn>& conn);
    Result<> resume(const std::shared_ptr<Conn>& conn);
    bool sendJSON(const std::shared_ptr<Conn>& conn, const Json& value);
    void endConn(const std::shared_ptr<Conn>& conn, Result<> result);
    milliseconds backoff(int64_t failures) const;
    int64_t nowMs() const;

    OffiCfg creds_;
    OffiMgr& mgr_;
    const OffiOptions& opts_;
    platform::TaskScope& scope_;

    mutable std::mutex mu_;
    std::string token_;
    platform::TimePoint tokenExp_{};
    platform::TimePoint tokenRefresh_{};
    std::shared_ptr<Conn> conn_;
    int64_t lastSeq_ = 0;
    std::string sessionID_;
    std::shared_ptr<platform::TimerHandle> retry_;
    uint64_t connCount_ = 0;

    std::atomic<bool> legacy_{false};
    std::atomic<bool> dead_{false};
    std::atomic<bool> online_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<int64_t> failN_{0};
    std::atomic<int64_t> invalidN_{0};
    std::atomic<int64_t> lastRecv_{0};
    std::unique_ptr<platform::SerialQueue> queue_;
};

// "5s", "1m0s", "56.25s", "1h0m0s".
std::string durationText(milliseconds d);

}  // namespace orvinex::offi
