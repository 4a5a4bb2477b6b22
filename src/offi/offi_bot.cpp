#include "offi/offi_bot.hpp"

#include <cmath>
#include <random>

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "core/log.hpp"
#include "offi/offi_hook.hpp"
#include "offi/offi_mgr.hpp"
#include "platform/http_client.hpp"
#include "platform/ws_client.hpp"

namespace orvinex::offi {

using core::kError;
using core::kInfo;
using core::logOLine;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kIntents = 1 << 25;
constexpr int64_t kDefaultTokenSeconds = 7200;
constexpr auto kTokenMargin = 60s;
constexpr std::size_t kShownContent = 60;
constexpr std::size_t kShownMessage = 200;

// An error text from outside, cut so that a log line stays short.
std::string cut(std::string_view text, std::size_t max) {
    auto cps = codePoints(trim(text));
    std::string out;
    for (std::size_t i = 0; i < cps.size() && i < max; ++i) appendUtf8(out, cps[i]);
    if (cps.size() > max) out += "…";
    return out;
}

bool is2xx(long status) { return status >= 200 && status < 300; }

// The platform's error code in a body: "code" or "err_code", 0 when absent.
int64_t errorCodeOf(const Json& body) {
    if (!body.is_object()) return 0;
    for (const char* key : {"code", "err_code"}) {
        auto it = body.find(key);
        if (it != body.end()) {
            if (auto n = lenientInt64(*it, Fraction::Truncate); n && *n != 0) return *n;
        }
    }
    return 0;
}

std::string joinUrl(std::string_view base, std::string_view path) {
    std::string b(base);
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b + std::string(path);
}

}  // namespace

std::string durationText(milliseconds d) {
    int64_t ms = d.count();
    if (ms == 0) return "0s";
    std::string out;
    if (ms < 0) {
        out = "-";
        ms = -ms;
    }
    const int64_t h = ms / 3'600'000, m = ms / 60'000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
    if (h > 0) out += fmt::format("{}h", h);
    if (h > 0 || m > 0) out += fmt::format("{}m", m);
    if (frac == 0) {
        out += fmt::format("{}s", s);
    } else {
        std::string f = fmt::format("{:03}", frac);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += fmt::format("{}.{}s", s, f);
    }
    return out;
}

// One gateway connection and what its reader knows about it.
struct OffiBot::Conn {
    std::shared_ptr<platform::WsConnection> ws;
    uint64_t number = 0;
    bool resumeSent = false;
    bool fallbackTried = false;
    bool greeted = false;
    bool ended = false;
    std::optional<Result<>> result;  // how the reader ended, when it chose to
    std::mutex hbMu;
    std::shared_ptr<platform::Loop> hb;
    int64_t hbTicks = 0;
    milliseconds interval{45'000};
};

OffiBot::OffiBot(OffiCfg creds, OffiMgr& mgr)
    : creds_(std::move(creds)),
      mgr_(mgr),
      opts_(mgr.options()),
      scope_(mgr.scope()),
      queue_(std::make_unique<platform::SerialQueue>(mgr.scope(), "offi-gateway")) {}

OffiBot::~OffiBot() = default;

int64_t OffiBot::nowMs() const {
    return std::chrono::duration_cast<milliseconds>(opts_.clock->now().time_since_epoch()).count();
}

bool OffiBot::isOnline() const {
    if (stopped_.load()) return false;
    if (creds_.isWebhook()) return mgr_.hooks().listening(creds_.HookPort);
    return online_.load();
}

int64_t OffiBot::curSeq() const {
    std::lock_guard lock(mu_);
    return lastSeq_;
}

std::string OffiBot::curSession() const {
    std::lock_guard lock(mu_);
    return sessionID_;
}

void OffiBot::start() {
    auto self = shared_from_this();
    if (creds_.isWebhook()) {
        mgr_.hooks().serve(self);
    } else {
        scope_.spawn("offi-connect", [self] { self->attempt(); });
    }
    scope_.spawn("offi-name", [self] { self->fetchName(); });
}

void OffiBot::stop() {
    if (stopped_.exchange(true)) return;
    std::shared_ptr<Conn> conn;
    {
        std::lock_guard lock(mu_);
        if (retry_) retry_->cancel();
        conn = conn_;
    }
    online_ = false;
    if (conn) {
        std::lock_guard lock(conn->hbMu);
        if (conn->hb) conn->hb->stop();
    }
    if (conn && conn->ws) conn->ws->close();
    if (creds_.isWebhook()) mgr_.hooks().release(*this);
}

// ---- HTTPS calls ---------------------------------------------------------------------

Result<std::string> OffiBot::fetchToken() {
    {
        std::lock_guard lock(mu_);
        if (!token_.empty() && opts_.clock->now() < tokenRefresh_) return token_;
    }
    platform::HttpRequest r;
    r.method = "POST";
    r.url = joinUrl(opts_.endpoints().tokenBase, "/app/getAppAccessToken");
    r.headers = {{"Content-Type", "application/json"}};
    r.body = dumpCompact(Json{{"appId", creds_.AppID}, {"clientSecret", creds_.Secret}});
    r.timeout = opts_.httpTimeout;
    r.maxBytes = 64 * 1024;
    auto res = platform::httpRequest(r);
    if (!res) return wrap(res.error(), "鉴权请求失败: {}");
    auto body = parseJson(res->body);
    std::string token, message;
    if (body && body->is_object()) {
        token = textField(*body, "access_token");
        message = textField(*body, "message");
    }
    if (token.empty() || !is2xx(res->status) || (body && errorCodeOf(*body) != 0)) {
        if (message.empty()) message = fmt::format("HTTP {}", res->status);
        return fail("鉴权返回异常: {}", cut(message, kShownMessage));
    }
    int64_t seconds = kDefaultTokenSeconds;
    if (auto it = body->find("expires_in"); it != body->end()) {
        if (auto n = lenientInt64(*it, Fraction::Truncate); n && *n > 0) seconds = *n;
    }
    const auto lifetime = std::chrono::seconds(seconds);
    // Renewed 60 s before it expires; a token that lives shorter is used for half its life.
    const auto margin = std::min<std::chrono::seconds>(kTokenMargin, lifetime / 2);
    std::lock_guard lock(mu_);
    token_ = token;
    tokenExp_ = opts_.clock->now() + lifetime;
    tokenRefresh_ = tokenExp_ - margin;
    return token;
}

Result<Json> OffiBot::api(std::string_view method, std::string_view path, const Json& body) {
    auto token = fetchToken();
    if (!token) return std::unexpected(token.error());
    platform::HttpRequest r;
    r.method = std::string(method);
    r.url = joinUrl(opts_.endpoints().apiBase, path);
    r.headers = {{"Authorization", "QQBot " + *token}, {"X-Union-Appid", creds_.AppID}};
    if (!body.is_null()) {
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = dumpCompact(body);
    }
    r.timeout = opts_.httpTimeout;
    r.maxBytes = 1 << 20;
    auto res = platform::httpRequest(r);
    if (!res) return std::unexpected(res.error());
    if (res->status == 401) {
        std::lock_guard lock(mu_);
        if (token_ == *token) token_.clear();
    }
    auto parsed = parseJson(res->body);
    Json answer = parsed ? std::move(*parsed) : Json(nullptr);
    int64_t code = errorCodeOf(answer);
    if (!is2xx(res->status) || code != 0 || !parsed) {
        std::string message = answer.is_object() ? textField(answer, "message") : "";
        if (!parsed && is2xx(res->status)) message = "应答不是 JSON";
        return fail("HTTP {} code={} {}", res->status, code, cut(message, kShownMessage));
    }
    return answer;
}

Result<std::string> OffiBot::gateway() {
    auto token = fetchToken();
    if (!token) return std::unexpected(token.error());
    auto answer = api("GET", "/gateway/bot");
    if (!answer) return wrap(answer.error(), "获取网关失败: {}");
    std::string url = textField(*answer, "url");
    if (url.empty()) return fail("网关返回异常: {}", cut(textField(*answer, "message"), kShownMessage));
    return url;
}

void OffiBot::fetchName() {
    if (stopped_.load() || !mgr_.nameOf(creds_.AppID).empty()) return;
    auto me = api("GET", "/users/@me");
    if (!me || stopped_.load()) return;
    std::string name = trim(textField(*me, "username"));
    if (name.empty()) return;
    mgr_.setName(creds_.AppID, cut(name, 64));
}

// ---- the gateway loop ----------------------------------------------------------------

milliseconds OffiBot::backoff(int64_t failures) const {
    milliseconds d = opts_.backoffBase;
    for (int64_t i = 1; i < failures && d < opts_.backoffCap; ++i) d *= 2;
    return std::min(d, opts_.backoffCap);
}

void OffiBot::attempt() {
    if (stopped_.load()) return;
    auto r = connectOnce();
    if (!r) afterConnection(std::move(r));
}

Result<> OffiBot::connectOnce() {
    auto token = fetchToken();
    if (!token) return wrap(token.error(), "获取凭证失败: {}");
    auto url = gateway();
    if (!url) return std::unexpected(url.error());
    platform::WsOptions wo;
    wo.handshakeTimeout = opts_.handshakeTimeout;
    // The heartbeat watchdog decides about silence; this only ends a connection that
    // stays silent far longer.
    wo.idleTimeout = 10min;
    wo.maxMessageBytes = 4u << 20;
    auto ws = platform::wsDial(*url, wo);
    if (!ws) return wrap(ws.error(), "握手失败: {}");
    auto conn = std::make_shared<Conn>();
    conn->ws = std::shared_ptr<platform::WsConnection>(std::move(*ws));
    {
        std::lock_guard lock(mu_);
        if (stopped_.load()) {
            conn->ws->close();
            return {};
        }
        conn->number = ++connCount_;
        conn_ = conn;
    }
    lastRecv_ = nowMs();
    logOLine(kInfo, "连接", "{} 已连接官方网关", maskID(creds_.AppID));
    std::weak_ptr<OffiBot> weak = weak_from_this();
    conn->ws->startReading(
        [weak, conn](std::string_view frame) {
            if (auto self = weak.lock())
                self->queue_->post([self, conn, text = std::string(frame)] { self->handleFrame(conn, text); });
        },
        [weak, conn](Error why) {
            if (auto self = weak.lock())
                self->queue_->post([self, conn, why = std::move(why)] { self->connEnded(conn, why); });
        });
    return {};
}

void OffiBot::afterConnection(Result<> result) {
    if (!result) {
        const int64_t n = ++failN_;
        if (n == 1 || n % 5 == 0)
            logOLine(kError, "错误", "{} {}（已连续失败 {} 次，{}后重试）", maskID(creds_.AppID), result.error(), n,
                     durationText(backoff(n)));
    }
    if (dead_.load()) {
        logOLine(kError, "错误", "{} 已停止重连，请在面板重新登录官机", maskID(creds_.AppID));
        return;
    }
    if (stopped_.load()) return;
    milliseconds wait = backoff(std::max<int64_t>(failN_.load(), 1));
    if (opts_.backoffJitter > 0) {
        thread_local std::mt19937_64 rng{std::random_device{}()};
        std::uniform_real_distribution<double> extra(0.0, opts_.backoffJitter);
        wait += milliseconds(static_cast<int64_t>(std::llround(wait.count() * extra(rng))));
    }
    std::lock_guard lock(mu_);
    if (stopped_.load()) return;
    retry_ = scope_.after(wait, "offi-connect", [self = shared_from_this()] { self->attempt(); });
}

void OffiBot::endConn(const std::shared_ptr<Conn>& conn, Result<> result) {
    if (!conn->result) conn->result = std::move(result);
    conn->ws->close();
}

void OffiBot::connEnded(const std::shared_ptr<Conn>& conn, const Error& why) {
    if (conn->ended) return;
    conn->ended = true;
    {
        std::lock_guard lock(conn->hbMu);
        if (conn->hb) conn->hb->stop();
    }
    online_ = false;
    {
        std::lock_guard lock(mu_);
        if (conn_ == conn) conn_.reset();
    }
    conn->ws->close();
    Result<> result = conn->result ? *conn->result : Result<>(wrap(why, "连接中断: {}"));
    afterConnection(std::move(result));
}

bool OffiBot::sendJSON(const std::shared_ptr<Conn>& conn, const Json& value) {
    {
        std::lock_guard lock(mu_);
        if (conn_ != conn) return false;
    }
    return static_cast<bool>(conn->ws->writeText(dumpCompact(value)));
}

std::string OffiBot::identText() const {
    if (legacy_.load()) return fmt::format("Bot {}.{}", creds_.AppID, creds_.Token);
    std::lock_guard lock(mu_);
    return "QQBot " + token_;
}

Result<> OffiBot::identify(const std::shared_ptr<Conn>& conn) {
    auto token = fetchToken();
    if (!token) return wrap(token.error(), "获取凭证失败: {}");
    Json frame{{"op", 2},
               {"d",
                {{"token", identText()},
                 {"intents", kIntents},
                 {"shard", Json::array({0, 1})},
                 {"properties", {{"$os", "windows"}, {"$browser", "orvinex"}, {"$device", "orvinex"}}}}}};
    if (!sendJSON(conn, frame)) return fail("发送 Identify 失败");
    return {};
}

Result<> OffiBot::resume(const std::shared_ptr<Conn>& conn) {
    auto token = fetchToken();
    if (!token) return wrap(token.error(), "获取凭证失败: {}");
    std::string session;
    int64_t seq = 0;
    {
        std::lock_guard lock(mu_);
        session = sessionID_;
        seq = lastSeq_;
    }
    logOLine(kInfo, "连接", "{} 恢复会话(Resume, seq={})", maskID(creds_.AppID), seq);
    Json frame{{"op", 6}, {"d", {{"token", identText()}, {"session_id", session}, {"seq", seq}}}};
    if (!sendJSON(conn, frame)) return fail("发送 Resume 失败");
    return {};
}

void OffiBot::heartbeat(const std::weak_ptr<Conn>& weak) {
    auto conn = weak.lock();
    if (!conn || conn->ended || stopped_.load()) return;
    int64_t tick = 0;
    milliseconds interval{};
    {
        std::lock_guard lock(conn->hbMu);
        tick = conn->hbTicks++;
        interval = conn->interval;
    }
    const int64_t seq = curSeq();
    if (tick > 0) {
        const milliseconds limit = interval + 15s;
        const int64_t last = lastRecv_.load();
        if (last > 0 && nowMs() - last > limit.count()) {
            logOLine(kError, "错误", "{} 心跳超时无响应（超过 {} 未收到任何数据），主动重连", maskID(creds_.AppID),
                     durationText(limit));
            std::lock_guard lock(conn->hbMu);
            if (conn->hb) conn->hb->stop();
            conn->ws->close();
            return;
        }
    }
    Json frame{{"op", 1}, {"d", tick == 0 && seq <= 0 ? Json(nullptr) : Json(seq)}};
    if (!sendJSON(conn, frame)) {
        std::lock_guard lock(conn->hbMu);
        if (conn->hb) conn->hb->stop();
    }
}

void OffiBot::handleFrame(const std::shared_ptr<Conn>& conn, const std::string& text) {
    {
        std::lock_guard lock(mu_);
        if (conn_ != conn || conn->ended) return;
    }
    lastRecv_ = nowMs();
    const std::string app = maskID(creds_.AppID);
    auto parsed = parseJson(text);
    if (!parsed || !parsed->is_object()) {
        logOLine(kError, "错误", "{} 网关数据无法解析（{} 字节），已跳过", app, text.size());
        return;
    }
    const Json& f = *parsed;
    auto op = f.contains("op") ? lenientInt64(f["op"], Fraction::Truncate) : std::nullopt;
    if (!op) {
        logOLine(kError, "错误", "{} 网关数据缺少操作码，已跳过", app);
        return;
    }
    if (auto s = f.contains("s") ? lenientInt64(f["s"], Fraction::Truncate) : std::nullopt; s && *s > 0) {
        std::lock_guard lock(mu_);
        lastSeq_ = *s;
    }
    const Json d = f.contains("d") ? f["d"] : Json(nullptr);
    switch (*op) {
    case 0:
        dispatch(f.contains("t") && f["t"].is_string() ? f["t"].get<std::string>() : std::string(), d);
        return;
    case 7:
        logOLine(kInfo, "连接", "{} 服务端要求重连(Reconnect)，正在重新接入", app);
        endConn(conn, {});
        return;
    case 9:
        return onInvalidSession(conn, app);
    case 10:
        return onHello(conn, d);
    case 11:
        return;  // heartbeat acknowledged
    default:
        logOLine(kInfo, "连接", "{} 未知操作码 {}，已忽略", app, *op);
        return;
    }
}

// Op 9 (Invalid Session): after a resume a fresh identify; after a refused identify the
// older way of signing in once, then new tokens, until several refusals stop the bot.
void OffiBot::onInvalidSession(const std::shared_ptr<Conn>& conn, const std::string& app) {
    if (conn->resumeSent) {
        {
            std::lock_guard lock(mu_);
            sessionID_.clear();
            lastSeq_ = 0;
        }
        conn->resumeSent = false;
        conn->greeted = true;
        std::weak_ptr<OffiBot> weak = weak_from_this();
        scope_.after(opts_.invalidSessionPause, "offi-identify", [weak, conn] {
            auto self = weak.lock();
            if (!self) return;
            self->queue_->post([self, conn] {
                if (conn->ended) return;
                if (auto r = self->identify(conn); !r) self->endConn(conn, std::move(r));
            });
        });
        return;
    }
    if (!conn->fallbackTried && !creds_.Token.empty() && !legacy_.load()) {
        legacy_ = true;
        conn->fallbackTried = true;
        logOLine(kError, "错误", "{} 新版鉴权被拒，重连改用 Bot 鉴权", app);
        return;
    }
    // The platform also answers its own faults so: retried with a fresh token, and only
    // several refusals in a row stop the bot.
    const int64_t n = ++invalidN_;
    {
        std::lock_guard lock(mu_);
        token_.clear();
    }
    if (n >= opts_.maxInvalidSessions) {
        dead_ = true;
        endConn(conn, fail("鉴权被拒(Invalid Session)，请检查 AppID/AppSecret"));
        stop();
        return;
    }
    logOLine(kError, "错误", "{} 鉴权被拒(Invalid Session)，第 {} 次，将换新凭证重试", app, n);
    endConn(conn, fail("鉴权被拒(Invalid Session)"));
}

// Op 10 (Hello): the heartbeat at the interval given, then identify or resume.
void OffiBot::onHello(const std::shared_ptr<Conn>& conn, const Json& d) {
    int64_t ms = 0;
    if (d.is_object() && d.contains("heartbeat_interval"))
        ms = lenientInt64(d["heartbeat_interval"], Fraction::Truncate).value_or(0);
    if (ms <= 0) ms = 45'000;
    {
        std::lock_guard lock(conn->hbMu);
        if (conn->hb) conn->hb->stop();
        conn->interval = milliseconds(ms);
        conn->hbTicks = 0;
        std::weak_ptr<Conn> weakConn = conn;
        std::weak_ptr<OffiBot> weak = weak_from_this();
        conn->hb = scope_.every(
            milliseconds(ms), "offi-heartbeat",
            [weak, weakConn] {
                if (auto self = weak.lock()) self->heartbeat(weakConn);
            },
            true);
    }
    if (conn->greeted) return;
    bool canResume = false;
    {
        std::lock_guard lock(mu_);
        canResume = !sessionID_.empty() && lastSeq_ > 0;
    }
    Result<> r = canResume ? resume(conn) : identify(conn);
    if (!r) return endConn(conn, std::move(r));
    conn->resumeSent = canResume;
    conn->greeted = true;
}

void OffiBot::dispatch(const std::string& type, const Json& d) {
    const std::string app = maskID(creds_.AppID);
    if (type == "READY") {
        std::string session = d.is_object() ? textField(d, "session_id") : "";
        if (!session.empty()) {
            std::lock_guard lock(mu_);
            sessionID_ = session;
        }
        online_ = !stopped_.load();
        failN_ = 0;
        invalidN_ = 0;
        logOLine(kInfo, "连接", "{} 鉴权通过，已就绪", app);
        return;
    }
    if (type == "RESUMED") {
        online_ = !stopped_.load();
        failN_ = 0;
        invalidN_ = 0;
        logOLine(kInfo, "连接", "{} 会话已恢复(RESUMED)", app);
        return;
    }
    if (type == "GROUP_AT_MESSAGE_CREATE" || type == "GROUP_MESSAGE_CREATE") {
        if (!d.is_object()) return;
        OffiGroupMsg m;
        m.id = textField(d, "id");
        m.content = textField(d, "content");
        m.groupOpenID = textField(d, "group_openid");
        if (auto a = d.find("author"); a != d.end() && a->is_object()) {
            m.memberOpenID = textField(*a, "member_openid");
            m.username = textField(*a, "username");
        }
        if (m.groupOpenID.empty()) return;
        logOLine(kInfo, "事件", "群 {} | {}: {}", maskID(m.groupOpenID), cut(m.username, 32),
                 cut(m.content, kShownContent));
        mgr_.onGroupMessage(*this, m);
        return;
    }
}

}  // namespace orvinex::offi
