#include "offi/offi_hook.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "core/log.hpp"
#include "offi/offi_bot.hpp"
#include "offi/offi_mgr.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "platform/net.hpp"

namespace orvinex::offi {

using core::kError;
using core::kInfo;
using core::logOLine;
using platform::ServerRequest;
using platform::ServerResponse;

namespace {



// A public address as the lookup service answers it: digits, hex, dots and colons only.
bool plausibleAddress(std::string_view ip) {
    // The lambda takes unsigned char because isxdigit is undefined for negative char values.
    return !ip.empty() && ip.size() <= 45 && std::all_of(ip.begin(), ip.end(), [](unsigned char c) {
        return std::isxdigit(c) || c == '.' || c == ':';
    });
}

// Zero or a negative port means 9000. The listener and the announced address both use this, so
// they agree.
int64_t portOf(const OffiCfg& c) { return c.HookPort > 0 ? c.HookPort : kDefaultHookPort; }

}  // namespace

// One HTTP server per port, shared by the bots on that port and told apart by path. A second bot
// with the same port and path takes the first one's place.
struct OffiHooks::Listener {
    int64_t port = 0;
    std::unique_ptr<platform::HttpServer> server;
    std::map<std::string, std::shared_ptr<OffiBot>> bots;  // path → session
    // Set once listen succeeds; openListener then returns early, so the port is not opened twice.
    bool open = false;
    int attempts = 0;
    std::shared_ptr<platform::TimerHandle> retry;
};

// The state of one bot's registration. Tasks and timers hold it by shared_ptr, so it outlives its
// removal from regs_.
struct OffiHooks::Reg {
    std::shared_ptr<OffiBot> bot;
    int attempts = 0;
    bool done = false;
    // Set by release. A task already running looks at it after its network call and then plans no
    // further timer.
    bool cancelled = false;
    std::string publicIp;  // as used by the last successful registration
    std::shared_ptr<platform::TimerHandle> timer;
};

OffiHooks::OffiHooks(OffiMgr& mgr) : mgr_(mgr) {}

OffiHooks::~OffiHooks() { stop(); }

void OffiHooks::serve(const std::shared_ptr<OffiBot>& bot) {
    const int64_t port = portOf(bot->creds());
    const std::string path = hookPathOf(bot->creds().HookPath);
    std::shared_ptr<Listener> fresh;
    auto reg = std::make_shared<Reg>();
    reg->bot = bot;
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        auto& l = listeners_[port];
        if (!l) {
            l = std::make_shared<Listener>();
            l->port = port;
            auto options = mgr_.options().hookServer;
            options.name = "offi-webhook";
            options.onRefused = [this, port](int status, const std::string&) {
                logRefusal(port, std::to_string(status),
                           fmt::format("[hook推送] 端口 {} 拒绝了过大的请求(HTTP {})", port, status));
            };
            l->server = std::make_unique<platform::HttpServer>(options);
            l->server->fallback([this, port](const ServerRequest& req) { return handle(port, req); });
            fresh = l;
        }
        l->bots[path] = bot;
        if (auto old = regs_.find(bot.get()); old != regs_.end() && old->second->timer) old->second->timer->cancel();
        regs_[bot.get()] = reg;
    }
    if (fresh) openListener(fresh);
    mgr_.scope().spawn("offi-hook-register", [this, reg] { registerAttempt(reg); });
}

// Tries to bind the port and, on failure, plans itself again after listenRetry, with no limit on
// the attempts. A stop in between ends the chain at the check below.
void OffiHooks::openListener(const std::shared_ptr<Listener>& l) {
    const std::string host = mgr_.options().endpoints().listenHost;
    std::lock_guard lock(mu_);
    if (stopped_ || l->open) return;
    auto r = l->server->listen(host, static_cast<uint16_t>(l->port));
    if (r) {
        l->open = true;
        logOLine(kInfo, "配置", "webhook 接收服务已启动 {}:{}", host, l->port);
        return;
    }
    ++l->attempts;
    const auto wait = mgr_.options().listenRetry;
    logOLine(kError, "错误", "webhook 接收服务启动失败 {}:{}（第 {} 次，{}后重试，此端口的官机暂不在线）: {}", host,
             l->port, l->attempts, durationText(wait), r.error());
    l->retry = mgr_.scope().after(wait, "offi-hook-listen", [this, l] { openListener(l); });
}

bool OffiHooks::listening(int64_t port) const {
    std::lock_guard lock(mu_);
    auto it = listeners_.find(port > 0 ? port : kDefaultHookPort);
    return it != listeners_.end() && it->second->open;
}

std::size_t OffiHooks::connections(int64_t port) const {
    std::lock_guard lock(mu_);
    auto it = listeners_.find(port > 0 ? port : kDefaultHookPort);
    return it != listeners_.end() && it->second->server ? it->second->server->connections() : 0;
}

// Ends only the registration work of this session. Its paths stay in the listeners until removeApp
// takes them out, and a bot without a record is ignored.
void OffiHooks::release(const OffiBot& bot) {
    std::lock_guard lock(mu_);
    auto it = regs_.find(&bot);
    if (it == regs_.end()) return;
    it->second->cancelled = true;
    if (it->second->timer) it->second->timer->cancel();
    regs_.erase(it);
}

// Removes the paths but leaves the port open; later requests to them get a 404.
void OffiHooks::removeApp(const std::string& appId) {
    std::lock_guard lock(mu_);
    for (auto& [port, l] : listeners_) {
        for (auto it = l->bots.begin(); it != l->bots.end();) {
            if (it->second->appId() == appId) it = l->bots.erase(it);
            else ++it;
        }
    }
}

ServerResponse OffiHooks::handle(int64_t port, const ServerRequest& req) {
    HookCheck check;
    check.nowSeconds = mgr_.options().clock->unixSeconds();
    check.signatureWindow = mgr_.options().signatureWindow;
    std::shared_ptr<OffiBot> bot;
    HookCall call = readHookCall(req, port, [&](const std::string& path) -> std::optional<std::string> {
        {
            std::lock_guard lock(mu_);
            auto l = listeners_.find(port);
            if (l == listeners_.end()) return std::nullopt;
            auto it = l->second->bots.find(path);
            if (it == l->second->bots.end()) return std::nullopt;
            bot = it->second;
        }
        return bot->creds().Secret;
    }, check);
    if (call.refused) {
        if (!call.refusalLine.empty()) logRefusal(port, call.refusalKind, call.refusalLine);
        return std::move(*call.refused);
    }
    if (!call.repeatKey.empty() && seen_.seen(call.repeatKey, check.nowSeconds)) return ServerResponse::text(200, "");
    if (!call.type.empty()) {
        mgr_.scope().spawn("offi-hook-event", [bot, type = boundedLogText(call.type), raw = call.type, d = call.d,
                                               shownApp = call.shownApp] {
            if (!bot->stopped()) {
                bot->dispatch(raw, *d);
                logOLine(kInfo, "连接", "[hook推送] appid {} 事件 {} 已处理", shownApp, type);
            } else {
                logOLine(kInfo, "连接", "[hook推送] appid {} 官机已停用，事件 {} 忽略", shownApp, type);
            }
        });
    }
    return ServerResponse::json(200, R"({"ok":true})");
}

void OffiHooks::logRefusal(int64_t port, const std::string& kind, const std::string& line) {
    std::shared_ptr<core::LogThrottle> throttle;
    {
        std::lock_guard lock(mu_);
        auto& t = throttles_[{port, kind}];
        if (!t)
            t = std::make_shared<core::LogThrottle>(*mgr_.options().clock, [port, kind](uint64_t held) {
                logOLine(kError, "错误", "[hook推送] 端口 {} 过去 1 分钟内另有 {} 次同类拒绝({})未逐条记录", port, held,
                         kind);
            });
        throttle = t;
    }
    if (throttle->admit()) logOLine(kError, "错误", "{}", line);
}

// Builds the URL at which the hook centre should reach this bot. The looked-up address is also
// returned through publicIp, empty when the lookup failed or gave something implausible.
std::string OffiHooks::regAddress(const OffiBot& bot, std::string* publicIp) {
    const auto ends = mgr_.options().endpoints();
    std::string ip;
    auto got = platform::httpGet(ends.publicIpUrl, mgr_.options().httpTimeout, 64);
    if (got && got->status >= 200 && got->status < 300) ip = trim(got->body);
    if (!plausibleAddress(ip)) ip.clear();
    if (publicIp) *publicIp = ip;
    const int64_t port = portOf(bot.creds());
    const std::string path = hookPathOf(bot.creds().HookPath);
    const std::string host = trim(bot.creds().HookHost);
    if (!host.empty() && !ip.empty()) {
        std::string name = host;
        // Parsing with a scheme in front strips a port, so "centre:8080" is resolved as "centre".
        if (auto url = parseUrl("http://" + host)) name = url->host;
        // A centre whose name resolves to this machine's public address is on the same host, so
        // loopback reaches it.
        for (const auto& a : platform::resolveHost(name))
            if (a == ip) return fmt::format("http://127.0.0.1:{}{}", port, path);
    }
    if (!ip.empty()) {
        // An IPv6 address needs brackets, or its colons would run into the port.
        if (ip.find(':') != std::string::npos) return fmt::format("http://[{}]:{}{}", ip, port, path);
        return fmt::format("http://{}:{}{}", ip, port, path);
    }
    return fmt::format("http://127.0.0.1:{}{}", port, path);
}

void OffiHooks::registerAttempt(const std::shared_ptr<Reg>& reg) {
    OffiBot& bot = *reg->bot;
    {
        std::lock_guard lock(mu_);
        if (stopped_ || reg->cancelled || bot.stopped()) return;
    }
    const std::string app = maskID(bot.appId());
    const std::string host = trim(bot.creds().HookHost);
    if (host.empty()) {
        logOLine(kError, "错误", "{} webhook 未配置 hook_host，无法向 hook 中心注册(事件接收不受影响)", app);
        return;
    }
    std::string ip;
    const std::string address = regAddress(bot, &ip);
    platform::HttpRequest r;
    r.method = "POST";
    r.url = fmt::format("{}://{}/reg", mgr_.options().endpoints().hookScheme, host);
    r.headers = {{"Content-Type", "application/json"}};
    r.body = dumpCompact(Json{{"address", address}, {"appid", bot.appId()}, {"secret", bot.creds().Secret}});
    r.timeout = mgr_.options().httpTimeout;
    r.maxBytes = 4096;
    auto res = platform::httpRequest(r);
    bool ok = false;
    if (!res) {
        logOLine(kError, "错误", "{} hook 注册请求失败: {}", app, res.error());
    } else {
        auto answer = parseJson(res->body);
        std::string callback = answer && answer->is_object() ? textField(*answer, "callback") : "";
        if (res->status >= 200 && res->status < 300 && !callback.empty()) {
            ok = true;
            std::string line;
            for (int i = 0; i < 38; ++i) line += "═";
            logOLine(kInfo, "配置", "{}", line);
            logOLine(kInfo, "配置", "{} 已注册 hook 中心（本机推送地址 {}）", app, address);
            logOLine(kInfo, "配置", "请把以下地址填到QQ开放平台回调地址：");
            logOLine(kInfo, "配置", "→ {}", boundedLogText(callback));
            logOLine(kInfo, "配置", "{}", line);
        } else {
            logOLine(kError, "错误", "{} hook 注册被拒(HTTP {}): {}", app, res->status, boundedLogText(res->body));
        }
    }
    std::lock_guard lock(mu_);
    if (stopped_ || reg->cancelled) return;
    if (ok) {
        reg->done = true;
        reg->attempts = 0;
        reg->publicIp = ip;
        reg->timer = mgr_.scope().after(mgr_.options().publicIpRecheck, "offi-hook-recheck",
                                        [this, reg] { recheckAddress(reg); });
        return;
    }
    ++reg->attempts;
    if (reg->attempts == 3)
        logOLine(kError, "错误", "{} hook 注册 3 次均失败(仅影响平台侧配置, 本机接收服务正常)，稍后继续重试", app);
    auto wait = mgr_.options().regRetry;
    for (int i = 1; i < reg->attempts && wait < mgr_.options().regRetryCap; ++i) wait *= 2;
    wait = std::min(wait, mgr_.options().regRetryCap);
    reg->timer = mgr_.scope().after(wait, "offi-hook-register", [this, reg] { registerAttempt(reg); });
}

// Looks the public address up again and registers anew if it changed. A failed lookup gives an
// empty ip and counts as no change, so a short outage does not cause a new registration.
void OffiHooks::recheckAddress(const std::shared_ptr<Reg>& reg) {
    std::string ip;
    {
        std::lock_guard lock(mu_);
        if (stopped_ || reg->cancelled || reg->bot->stopped()) return;
    }
    (void)regAddress(*reg->bot, &ip);
    std::lock_guard lock(mu_);
    if (stopped_ || reg->cancelled) return;
    if (!ip.empty() && ip != reg->publicIp) {
        logOLine(kInfo, "配置", "{} 本机公网地址已变化，重新注册 hook 中心", maskID(reg->bot->appId()));
        reg->done = false;
        reg->timer.reset();
        mgr_.scope().spawn("offi-hook-register", [this, reg] { registerAttempt(reg); });
        // No recheck is planned here; the new registration sets the next timer itself.
        return;
    }
    reg->timer = mgr_.scope().after(mgr_.options().publicIpRecheck, "offi-hook-recheck",
                                    [this, reg] { recheckAddress(reg); });
}

// Collects the bots under the lock and sends the requests after it, so slow centres do not block
// handle. Answers are ignored, and one failure does not keep the others from being sent.
void OffiHooks::deregisterAll() {
    std::vector<std::shared_ptr<OffiBot>> bots;
    {
        std::lock_guard lock(mu_);
        for (auto& [port, l] : listeners_)
            for (auto& [path, bot] : l->bots) bots.push_back(bot);
    }
    for (const auto& bot : bots) {
        const std::string host = trim(bot->creds().HookHost);
        if (host.empty()) continue;
        platform::HttpRequest r;
        r.method = "DELETE";
        r.url = fmt::format("{}://{}/reg", mgr_.options().endpoints().hookScheme, host);
        r.headers = {{"Content-Type", "application/json"}};
        r.body = dumpCompact(Json{{"secret", bot->creds().Secret}});
        r.timeout = mgr_.options().httpTimeout;
        r.maxBytes = 4096;
        (void)platform::httpRequest(r);
    }
}

void OffiHooks::stop() {
    std::vector<std::shared_ptr<Listener>> listeners;
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        stopped_ = true;
        for (auto& [bot, reg] : regs_)
            if (reg->timer) reg->timer->cancel();
        for (auto& [port, l] : listeners_) {
            if (l->retry) l->retry->cancel();
            listeners.push_back(l);
        }
    }
    for (auto& l : listeners) l->server->stop();
    std::lock_guard lock(mu_);
    regs_.clear();
    listeners_.clear();
    throttles_.clear();
}

}  // namespace orvinex::offi
