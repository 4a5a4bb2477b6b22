#include "onebot/link.hpp"

#include <condition_variable>

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "core/log.hpp"
#include "onebot/calls.hpp"
#include "onebot/dial_in.hpp"

namespace orvinex::onebot {

using core::logErr;
using core::logLine;
using namespace std::chrono_literals;

OrderedJson toJson(const WsResult& r) { return OrderedJson{{"success", r.success}, {"message", r.message}}; }

OrderedJson toJson(const WsState& s) {
    return OrderedJson{
        {"connected", s.connected}, {"text", s.text}, {"detail", s.detail}, {"online_secs", s.online_secs}};
}

// One connection that came up, from the dial until it is cleaned up.
struct Link::Up {
    std::shared_ptr<platform::WsConnection> ws;
    std::shared_ptr<LinkSession> session;
    platform::StopSignalPtr stop;  // of the operator's connect that dialled it
    bool dialled = true;           // false: the peer dialled in
    std::shared_ptr<std::shared_ptr<platform::Loop>> keepAlive = std::make_shared<std::shared_ptr<platform::Loop>>();
    std::atomic<bool> endSeen{false};
    // Set when the link closes this connection on purpose (disconnect, stop).
    std::atomic<bool> closeRequested{false};
    std::mutex mu;
    std::condition_variable cv;
    bool cleanedUp = false;
};

Link::Link(core::SharedConfig& cfg, platform::TaskScope& scope, Calls& calls, LinkOptions options)
    : cfg_(cfg),
      scope_(scope),
      calls_(calls),
      opts_(options),
      quietFailures_(scope.clock(), [this](uint64_t held) {
          logErr("[连接]", "又有 {} 次连接失败（已连续失败 {} 次，仍每 {} 秒重试）", held, failures_.load(),
                 std::chrono::duration_cast<std::chrono::seconds>(opts_.reconnectDelay).count());
      }) {}

void Link::setSessionStart(SessionStart start) {
    std::lock_guard lock(wsMu_);
    start_ = std::move(start);
}

void Link::setStateSink(std::function<void(const WsState&)> sink) {
    std::lock_guard lock(sinkMu_);
    stateSink_ = std::move(sink);
}

void Link::notifyState(bool connected, const std::string& text, const std::string& detail) {
    // The operator disconnected while the dial was under way: close what just came up.
    if (connected && !wsActive_.load()) scope_.spawn("ws-close", [this] { close(); });
    std::function<void(const WsState&)> sink;
    {
        std::lock_guard lock(sinkMu_);
        sink = stateSink_;
    }
    if (sink) sink(WsState{connected, text, detail, 0});
}

WsResult Link::ConnectBot() {
    std::lock_guard lock(wsMu_);
    auto cfg = cfg_.get();
    if (trim(cfg->ws_url).empty() && trim(cfg->ws_listen).empty()) return {false, "请先填写 WS 地址并保存配置"};
    if (wsActive_.load()) return {true, "已在连接中"};
    {
        std::lock_guard failLock(failMu_);
        lastFailure_.clear();
    }
    if (trim(cfg->ws_url).empty()) return listen(*cfg);
    wsActive_.store(true);
    wsStop_ = std::make_shared<platform::StopSignal>();
    if (!scope_.spawn("ws-dial", [this, stop = wsStop_] { dial(stop); })) {
        wsActive_.store(false);
        return {false, "引擎正在关闭"};
    }
    return {true, "正在连接 " + maskUrlSecrets(cfg->ws_url)};
}

WsResult Link::DisconnectBot(std::string_view why) {
    std::lock_guard lock(wsMu_);
    if (!wsActive_.load()) return {true, "当前未连接"};
    wsActive_.store(false);
    if (wsStop_) wsStop_->stop();
    {
        std::lock_guard upLock(upMu_);
        if (redial_) redial_->cancel();
        redial_.reset();
    }
    stopListening();
    close();
    logLine("[连接]", "已断开（{}）", why);
    return {true, "已断开连接"};
}

WsState Link::GetWsState() const {
    if (!online_.load()) {
        if (!wsActive_.load()) return WsState{false, "未连接", "", 0};
        // Still trying: the reason of the last failure, or the address being dialled.
        auto cfg = cfg_.get();
        if (cfg->listens()) return WsState{false, "等待连入", cfg->ws_listen, 0};
        std::lock_guard lock(failMu_);
        if (!lastFailure_.empty()) return WsState{false, std::string(kRetrying), lastFailure_, 0};
        return WsState{false, "正在连接", cfg->ws_url, 0};
    }
    auto cfg = cfg_.get();
    return WsState{true, "已连接", cfg->listens() ? cfg->ws_listen : cfg->ws_url,
                   scope_.clock().unixSeconds() - onlineAt_.load()};
}

std::string Link::selfNickname() const {
    std::lock_guard lock(failMu_);
    return selfNickname_;
}

void Link::close() {
    std::shared_ptr<Up> up;
    {
        std::lock_guard lock(upMu_);
        up = current_;
    }
    calls_.setConnection(nullptr);
    if (!up || up->closeRequested.exchange(true)) {
        if (up) up->ws->close();
        return;
    }
    up->ws->close();
    // The end of a connection closed on purpose comes within the close grace; should it not
    // be reported, the connection is taken as ended a little later, so nothing waits on it.
    // (Stop waits for it itself, without a timer.)
    if (stopping_.load()) return;
    scope_.after(opts_.closeFallback, "ws-close-wait",
                 [this, weak = std::weak_ptr<Up>(up)] {
                     if (auto u = weak.lock()) ended(u, Error("连接已关闭"));
                 });
}

void Link::Stop() {
    stopping_.store(true);
    DisconnectBot("程序退出");
    close();
    std::shared_ptr<Up> up;
    {
        std::lock_guard lock(upMu_);
        up = current_;
    }
    if (!up) return;
    auto cleanedUp = [&] {
        std::unique_lock lock(up->mu);
        return up->cv.wait_for(lock, opts_.closeFallback, [&] { return up->cleanedUp; });
    };
    if (cleanedUp()) return;
    ended(up, Error("连接已关闭"));
    (void)cleanedUp();
}

// One attempt: dial, and once up, hand the connection to its session (a task; the dial
// blocks this task only, up to the handshake's time-out).
void Link::dial(const platform::StopSignalPtr& stop) {
    if (stop->stopped()) return;
    auto cfg = cfg_.get();
    platform::WsOptions options;
    if (!cfg->access_token.empty()) options.headers.emplace_back("Authorization", "Bearer " + cfg->access_token);
    options.handshakeTimeout = opts_.handshakeTimeout;
    options.idleTimeout = opts_.idleTimeout;
    if (failures_.load() < kLoudFailures) logLine("[连接]", "正在连接 {}", maskUrlSecrets(cfg->ws_url));
    auto dialed = platform::wsDial(cfg->ws_url, options);
    if (!dialed) return attemptOver(stop, Error(fmt::format("连接失败: {}", dialed.error()), dialed.error()));

    serve(std::shared_ptr<platform::WsConnection>(std::move(*dialed)), stop, true);
}

void Link::serve(std::shared_ptr<platform::WsConnection> ws, const platform::StopSignalPtr& stop, bool dialled) {
    auto cfg = cfg_.get();
    auto up = std::make_shared<Up>();
    up->ws = std::move(ws);
    up->stop = stop;
    up->dialled = dialled;
    {
        std::lock_guard lock(upMu_);
        admitted_ = false;
        // A connection that comes up after its connect was withdrawn is closed, not served.
        if (stop->stopped()) {
            up->ws->close();
            if (!dialled) return;
            return attemptOver(stop, Error("连接已取消（面板手动断开）"));
        }
        current_ = up;
        calls_.setConnection(up->ws);
    }
    online_.store(true);
    failures_.store(0);
    onlineAt_.store(scope_.clock().unixSeconds());
    {
        std::lock_guard failLock(failMu_);
        lastFailure_.clear();
    }
    logLine("[连接]", "已连接到 NapCat");
    notifyState(true, "已连接", dialled ? cfg->ws_url : cfg->ws_listen);

    scope_.spawn("identify", [this] { identify(); });
    {
        std::lock_guard lock(wsMu_);
        if (start_) up->session = start_(up->ws, *cfg);
    }
    std::weak_ptr<platform::WsConnection> weakWs = up->ws;
    *up->keepAlive = scope_.every(opts_.pingInterval, "keep-alive",
                                  [weakWs, weakLoop = std::weak_ptr(up->keepAlive)] {
                                      auto ws = weakWs.lock();
                                      if (ws && ws->ping()) return;
                                      if (auto loop = weakLoop.lock(); loop && *loop) (*loop)->stop();
                                  });
    // Messages are handed to the session on the I/O thread as they arrive; nothing waits
    // for the end, which is reported once.
    up->ws->startReading(
        [session = up->session](std::string_view frame) {
            if (session) session->onMessage(frame);
        },
        [this, weak = std::weak_ptr<Up>(up)](Error e) {
            if (auto u = weak.lock()) ended(u, std::move(e));
        },
        [session = up->session] {
            if (session) session->onIdle();
        });
}

void Link::ended(const std::shared_ptr<Up>& up, Error why) {
    if (up->endSeen.exchange(true)) return;
    // Cleaning up may call the state sink and fail calls: a task, not the I/O thread; when
    // the scope is already stopping, here.
    if (!scope_.spawn("ws-end", [this, up, why] { cleanUp(up, why); })) cleanUp(up, why);
}

void Link::cleanUp(const std::shared_ptr<Up>& up, const Error& why) {
    if (up->session) up->session->onEnd();
    // No answer can arrive any more on this connection: its callers fail now.
    calls_.connectionEnded(up->ws.get());
    if (*up->keepAlive) (*up->keepAlive)->stop();
    bool wasCurrent = false;
    {
        std::lock_guard lock(upMu_);
        if (current_ == up) {
            current_.reset();
            wasCurrent = true;
            // Under the same lock as the dial that sets a new one.
            if (calls_.connection() == up->ws) calls_.setConnection(nullptr);
        }
    }
    notifyState(false, "未连接", "");
    if (wasCurrent) online_.store(false);
    up->ws->close();
    {
        std::lock_guard lock(up->mu);
        up->cleanedUp = true;
    }
    up->cv.notify_all();
    const Error err(fmt::format("读取断开: {}", why), why);
    if (up->dialled) return attemptOver(up->stop, err);
    // A peer that dialled in dials again: the listener stays open for it.
    if (!wsActive_.load() || up->stop->stopped()) return logLine("[连接]", "{}", maskUrlSecrets(err.message()));
    logErr("[连接]", "{}", maskUrlSecrets(err.message()));
    logLine("[连接]", "等待 OneBot 实现重新连入 {}", cfg_.get()->ws_listen);
    notifyState(false, "等待连入", cfg_.get()->ws_listen);
}

WsResult Link::listen(const core::Config& cfg) {
    auto address = platform::parseListenAddress(cfg.ws_listen);
    if (!address) return {false, address.error().message()};
    auto stop = std::make_shared<platform::StopSignal>();
    platform::WsOptions options;
    options.handshakeTimeout = opts_.handshakeTimeout;
    options.idleTimeout = opts_.idleTimeout;
    auto listener = std::make_shared<platform::WsListener>(
        options, platform::WsListenerHandlers{
                     [this](const platform::WsUpgradeRequest& req) { return admit(req); },
                     [this, stop](Result<std::unique_ptr<platform::WsConnection>> conn,
                                  const platform::WsUpgradeRequest& req) { dialledIn(std::move(conn), req, stop); }});
    if (auto r = listener->listen(address->host, address->port); !r) {
        logErr("[连接]", "{}", r.error());
        return {false, r.error().message()};
    }
    // Known numbers are learned afresh for each connect (the account may have changed).
    selfID_.store(0);
    {
        std::lock_guard lock(upMu_);
        listener_ = std::move(listener);
        admitted_ = false;
    }
    wsStop_ = stop;
    wsActive_.store(true);
    logLine("[连接]", "等待 OneBot 实现连入 {}", cfg.ws_listen);
    notifyState(false, "等待连入", cfg.ws_listen);
    return {true, "正在等待连入 " + cfg.ws_listen};
}

void Link::stopListening() {
    std::shared_ptr<platform::WsListener> listener;
    {
        std::lock_guard lock(upMu_);
        listener = std::move(listener_);
    }
    if (listener) listener->stop();
}

std::optional<platform::WsRefusal> Link::admit(const platform::WsUpgradeRequest& req) {
    auto cfg = cfg_.get();
    std::optional<DialInVerdict> verdict;
    {
        std::lock_guard lock(upMu_);
        verdict = judgeDialIn(req, cfg->access_token, selfID_.load(), current_ != nullptr || admitted_ || !listener_);
        if (!verdict) admitted_ = true;
    }
    if (!verdict) return std::nullopt;
    logErr("[连接]", "已拒绝来自 {} 的连入：{}", req.remote, verdict->reason);
    return platform::WsRefusal{verdict->status, verdict->reason};
}

void Link::dialledIn(Result<std::unique_ptr<platform::WsConnection>> conn, const platform::WsUpgradeRequest& req,
                     const platform::StopSignalPtr& stop) {
    if (!conn) {
        {
            std::lock_guard lock(upMu_);
            admitted_ = false;
        }
        logErr("[连接]", "来自 {} 的连入未完成：{}", req.remote, conn.error());
        return;
    }
    if (selfID_.load() == 0) selfID_.store(dialInSelfId(req));
    logLine("[连接]", "OneBot 实现已连入（{}，账号 {}）", req.remote, dialInSelfId(req));
    // Serving calls the state sink and starts tasks: not on the I/O thread.
    std::shared_ptr<platform::WsConnection> ws(std::move(*conn));
    if (!scope_.spawn("ws-serve", [this, ws, stop] { serve(ws, stop, false); })) {
        ws->close();
        std::lock_guard lock(upMu_);
        admitted_ = false;
    }
}

void Link::attemptOver(const platform::StopSignalPtr& stop, const Error& err) {
    // Ended by the operator: news, not an error.
    if (!wsActive_.load() || stop->stopped()) {
        logLine("[连接]", "{}", maskUrlSecrets(err.message()));
        return;
    }
    const int failed = ++failures_;
    if (failed <= kLoudFailures) {
        logErr("[连接]", "{}", maskUrlSecrets(err.message()));
    } else if (quietFailures_.admit()) {
        // A peer that stays away: the link keeps trying, the log says so once a minute.
        logErr("[连接]", "{}（已连续失败 {} 次，仍每 {} 秒重试；之后每分钟记录一次）", maskUrlSecrets(err.message()),
               failed, std::chrono::duration_cast<std::chrono::seconds>(opts_.reconnectDelay).count());
    }
    {
        std::lock_guard lock(failMu_);
        lastFailure_ = maskUrlSecrets(err.message());
    }
    notifyState(false, std::string(kRetrying), maskUrlSecrets(err.message()));
    if (failed <= kLoudFailures) logLine("[连接]", "断开, 3 秒后重连");
    std::lock_guard lock(upMu_);
    if (stop->stopped()) return;
    redial_ = scope_.after(opts_.reconnectDelay, "ws-dial", [this, stop] { dial(stop); });
}

void Link::identify() {
    if (auto v = calls_.callAPIData("get_version_info", 6s)) {
        std::string name, version, protocol;
        (void)readField(*v, "app_name", name);
        (void)readField(*v, "app_version", version);
        (void)readField(*v, "protocol_version", protocol);
        if (!name.empty()) logLine("[连接]", "机器人端 {} {}（{}）", name, version, protocol);
    }
    if (auto l = calls_.callAPIData("get_login_info", 6s)) {
        std::string nickname;
        int64_t userId = 0;
        (void)readField(*l, "nickname", nickname);
        (void)readField(*l, "user_id", userId);
        if (!nickname.empty()) logLine("[连接]", "登录账号 {}（{}）", nickname, userId);
        if (userId != 0 && selfID_.load() == 0) selfID_.store(userId);
        std::lock_guard lock(failMu_);
        selfNickname_ = nickname;
    }
}

}  // namespace orvinex::onebot
