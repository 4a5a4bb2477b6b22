#include "web/web_server.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "platform/crypto.hpp"
#include "web/panel_page.hpp"
#include "web/panel_routes.hpp"

namespace orvinex::web {

using platform::ServerRequest;
using platform::ServerResponse;
using platform::TimePoint;
using namespace std::chrono_literals;

namespace {

std::string sha256Hex(std::string_view text) {
    platform::Sha256 h;
    h.update(text);
    return h.hexDigest();
}

ServerResponse jsonWrite(int status, const OrderedJson& value) { return jsonAnswer(status, value); }
ServerResponse jsonErr(int status, std::string_view message) { return jsonRefusal(status, message); }
ServerResponse methodNotAllowed() { return jsonErr(405, "方法不允许"); }
ServerResponse badRequest() { return jsonErr(400, "参数错误"); }

// The body as a JSON object; null when it is not one.
Json bodyObject(const ServerRequest& req) {
    auto parsed = parseJson(req.body);
    if (!parsed || !parsed->is_object()) return Json();
    return std::move(*parsed);
}

// The session's cookie, kept by the browser as long as the session lives on the server;
// `secure`: only ever sent back over HTTPS.
std::string sessionCookie(std::string_view value, std::chrono::seconds life, bool secure) {
    return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Lax{}", kSessionCookie, value, life.count(),
                       secure ? "; Secure" : "");
}

std::string expiredSessionCookie(bool secure) {
    return fmt::format("{}=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; SameSite=Lax{}",
                       kSessionCookie, secure ? "; Secure" : "");
}

bool isIPv4(std::string_view s) {
    int parts = 0;
    std::size_t pos = 0;
    while (true) {
        std::size_t dot = s.find('.', pos);
        std::string_view part = s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        if (part.empty() || part.size() > 3) return false;
        int v = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        if (ec != std::errc() || end != part.data() + part.size() || v > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return parts == 4;
}

bool isIPv6(std::string_view s) {
    if (s.empty() || s.find(':') == std::string_view::npos) return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
}


}  // namespace

std::string durationText(std::chrono::seconds d) {
    if (d < 0s) d = 0s;
    const int64_t hours = d.count() / 3600;
    if (hours >= 24) return fmt::format("{}天{}小时", hours / 24, hours % 24);
    if (hours == 0) return fmt::format("{}分钟", d.count() / 60);
    return fmt::format("{}小时{}分钟", hours, d.count() % 3600 / 60);
}

namespace {
// How long a locked address waits, in the one style of every login answer: whole minutes
// rounded up, the seconds in the last minute ("10分钟", "30秒").
std::string waitText(std::chrono::seconds d) {
    if (d < 60s) return fmt::format("{}秒", std::max<int64_t>(d.count(), 1));
    return durationText(std::chrono::ceil<std::chrono::minutes>(d));
}
}  // namespace

// The page's icon: a dot in the blue of the window and the panel.
constexpr std::string_view kFavicon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><circle cx="16" cy="16" r="14" fill="#2563eb"/>)"
    R"(<circle cx="16" cy="16" r="6" fill="#eff6ff"/></svg>)";

// What a browser shows when the panel is opened by a host name.
constexpr std::string_view kNamedHostPage =
    "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>雾橙面板 · 无法访问</title></head>"
    "<body style=\"font-family:sans-serif;max-width:32em;margin:3em auto;padding:0 1em;line-height:1.6\">"
    "<h1 style=\"font-size:1.3em\">请用 IP 地址打开面板</h1>"
    "<p>为防止其他网站借用域名访问本面板，面板只接受以 IP 地址或 localhost 打开的请求，"
    "例如 <code>http://192.168.1.5:端口/</code>。</p>"
    "<p>经 HTTPS 反向代理访问时，请让代理转发的 Host 头为地址或 localhost。</p></body></html>";

bool hostAllowed(std::string_view host) {
    host = trimView(host);
    if (host.empty()) return true;
    std::string_view name = host;
    if (name.front() == '[') {
        std::size_t close = name.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = name.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) return false;
        return isIPv6(name.substr(1, close - 1));
    }
    if (std::size_t colon = name.find(':'); colon != std::string_view::npos) {
        std::string_view port = name.substr(colon + 1);
        if (port.empty() || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
            return false;
        name = name.substr(0, colon);
    }
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "localhost" || isIPv4(lower);
}

std::string cookieValue(std::string_view header, std::string_view name) {
    std::size_t pos = 0;
    while (pos <= header.size()) {
        std::size_t end = header.find(';', pos);
        std::string_view pair = trimView(header.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && trimView(pair.substr(0, eq)) == name) {
            std::string_view v = trimView(pair.substr(eq + 1));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return std::string(v);
        }
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return {};
}

std::string queryValue(std::string_view query, std::string_view name) {
    return findQueryValue(query, name).value_or(std::string());
}

namespace {
platform::HttpServerOptions serverOptions(const WebOptions& o) {
    platform::HttpServerOptions s;
    s.maxHeaderBytes = o.maxHeaderBytes;
    s.maxBodyBytes = o.maxBodyBytes;
    s.headerTimeout = std::min(o.headerTimeout, o.readTimeout);
    s.readTimeout = o.readTimeout;
    s.maxConnections = o.maxConnections;
    s.maxPerAddress = o.maxPerAddress;
    s.name = "web";
    return s;
}
}  // namespace

WebServer::WebServer(const core::OpTable& ops, std::string pass, WebOptions options)
    : ops_(ops),
      passDigest_(sha256Hex(pass)),
      opts_(std::move(options)),
      failLog_(*opts_.clock,
               [](uint64_t held) { core::logErr("[远程]", "过去 1 分钟内另有 {} 次登录失败未逐条记录", held); }),
      limitLog_(*opts_.clock,
                [](uint64_t held) { core::logErr("[远程]", "过去 1 分钟内另有 {} 次登录因失败次数过多未检验", held); }),
      known_(opts_.knownFile, std::chrono::duration_cast<std::chrono::hours>(opts_.sessionLife), opts_.maxKnown),
      srv_(serverOptions(opts_)) {
    srv_.fallback([this](const ServerRequest& req) { return handle(req); });
}

WebServer::~WebServer() { stop(); }

Result<> WebServer::listen(uint16_t port) { return srv_.listen(opts_.host.empty() ? "0.0.0.0" : opts_.host, port); }

void WebServer::stop() { srv_.stop(); }

std::size_t WebServer::sessionCount() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
}

std::size_t WebServer::trackerCount() const {
    std::lock_guard lock(mu_);
    return fails_.size();
}

ServerResponse WebServer::handle(const ServerRequest& req) {
    // A page reached through a name other than an address could be a rebinding attack:
    // another site pointing its own name at this machine.
    if (!hostAllowed(req.header("host"))) {
        // A browser opening the page by a name reads why, not raw JSON; the calls keep JSON.
        if (req.path.starts_with("/api/")) return jsonErr(403, "非法请求");
        ServerResponse r = ServerResponse::text(403, std::string(kNamedHostPage));
        r.contentType = "text/html; charset=utf-8";
        return r;
    }
    if (req.path == "/favicon.ico") {
        ServerResponse r = ServerResponse::text(200, std::string(kFavicon));
        r.contentType = "image/svg+xml";
        r.headers = {{"Cache-Control", "max-age=86400"}};
        return r;
    }
    if (req.path == "/api/login") return handleLogin(req);
    if (req.path == "/api/logout") return authed(req, &WebServer::handleLogout);
    if (isCallPath(req.path)) return authed(req, &WebServer::handleCall);
    if (auto asset = sharedAsset(req.path)) {
        ServerResponse r = ServerResponse::text(200, std::string(asset->data));
        r.contentType = std::string(asset->mime);
        r.headers = {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}};
        return r;
    }
    return handleIndex(req);
}

ServerResponse WebServer::authed(const ServerRequest& req, Handler h) {
    // Only the page's own script sets this header; a form or link of another site cannot.
    if (req.method != "GET" && req.method != "HEAD" && req.header("x-requested-with") != "XMLHttpRequest")
        return jsonErr(403, "非法请求");
    const std::string token = cookieValue(req.header("cookie"), kSessionCookie);
    if (token.empty()) return jsonErr(401, "未登录");
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(token);
        if (it == sessions_.end() || it->second <= opts_.clock->now()) {
            if (it != sessions_.end()) sessions_.erase(it);
            return jsonErr(401, "登录已过期，请重新登录");
        }
    }
    return (this->*h)(req);
}

ServerResponse WebServer::handleIndex(const ServerRequest& req) {
    if (req.path != "/") return ServerResponse::text(404, "404 page not found");
    ServerResponse r;
    r.status = 200;
    r.contentType = "text/html; charset=utf-8";
    r.body = std::string(panelPage());
    r.headers = {{"X-Content-Type-Options", "nosniff"},
                 {"Cache-Control", "no-store"},
                 {"X-Frame-Options", "DENY"},
                 {"Referrer-Policy", "no-referrer"}};
    return r;
}

void WebServer::pruneTrackersLocked(TimePoint now) {
    if (fails_.size() < opts_.maxTrackers) return;
    // Old entries first: locks over long ago and failures not repeated for as long.
    std::erase_if(fails_, [&](const auto& kv) {
        const FailTrack& t = kv.second;
        TimePoint latest = std::max(t.last, t.until.value_or(TimePoint{}));
        return now - latest > opts_.forgetAfter;
    });
    while (fails_.size() >= opts_.maxTrackers) {
        auto oldest = std::min_element(fails_.begin(), fails_.end(), [](const auto& a, const auto& b) {
            return std::max(a.second.last, a.second.until.value_or(TimePoint{})) <
                   std::max(b.second.last, b.second.until.value_or(TimePoint{}));
        });
        fails_.erase(oldest);
    }
}

std::optional<std::string> WebServer::lockedLocked(const std::string& addr, TimePoint now) {
    auto it = fails_.find(addr);
    if (it == fails_.end() || !it->second.until) return std::nullopt;
    const TimePoint until = *it->second.until;
    if (now < until) {
        auto left = std::chrono::round<std::chrono::seconds>(until - now);
        return fmt::format("失败次数过多，请 {} 后再试", waitText(left));
    }
    if (now - until > opts_.forgetAfter) fails_.erase(it);
    return std::nullopt;
}

std::string WebServer::countFailureLocked(const std::string& addr, TimePoint now) {
    if (!fails_.contains(addr)) pruneTrackersLocked(now);
    FailTrack& t = fails_[addr];
    t.last = now;
    // Each wrong password says how many tries are left; the lock answers as while it lasts.
    if (++t.n < opts_.maxFailures) return fmt::format("密码错误，还可尝试 {} 次", opts_.maxFailures - t.n);
    t.until = now + opts_.lockTime;
    t.n = 0;
    return fmt::format("失败次数过多，请 {} 后再试", waitText(std::chrono::duration_cast<std::chrono::seconds>(opts_.lockTime)));
}

void WebServer::addSessionLocked(const std::string& token, TimePoint now) {
    std::erase_if(sessions_, [&](const auto& kv) { return kv.second <= now; });
    while (sessions_.size() >= opts_.maxSessions) {
        auto soonest = std::min_element(sessions_.begin(), sessions_.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
        sessions_.erase(soonest);
    }
    sessions_[token] = now + opts_.sessionLife;
}

ServerResponse WebServer::handleLogin(const ServerRequest& req) {
    if (req.method != "POST") return methodNotAllowed();
    // Another site's page could make a visitor's browser post guesses; it cannot set this.
    if (req.header("x-requested-with") != "XMLHttpRequest") return jsonErr(403, "非法请求");
    Json body = bodyObject(req);
    std::string password;
    if (body.is_null() || !readField(body, "password", password)) return badRequest();
    std::string addr = req.remote;
    if (addr.empty()) addr = "?";
    auto token = platform::randomBytes(32);
    if (!token) return jsonErr(500, token.error().message());
    const std::string digest = sha256Hex(password);

    const TimePoint now = opts_.clock->now();
    // An address the owner logged in from lately keeps an allowance of its own in a flood.
    const bool known = known_.known(addr, now);
    std::string message;
    bool ok = false;
    bool overLimit = false;
    {
        // The lock check, the comparison and the count happen under one hold of the mutex:
        // parallel guesses are counted one after another and cannot pass the limit.
        std::lock_guard lock(mu_);
        while (!recentFails_.empty() && now - recentFails_.front() >= std::chrono::minutes(1)) recentFails_.pop_front();
        if (auto locked = lockedLocked(addr, now)) return jsonWrite(200, OrderedJson{{"ok", false}, {"message", *locked}});
        auto it = fails_.find(addr);
        const int failedHere = it == fails_.end() ? 0 : it->second.n;
        if (recentFails_.size() >= opts_.maxFailuresPerMinute && !(known && failedHere < opts_.knownAllowance)) {
            // Refused unexamined; it still counts against its address.
            overLimit = true;
            (void)countFailureLocked(addr, now);
        } else if (platform::constantTimeEqual(digest, passDigest_)) {
            ok = true;
            fails_.erase(addr);
            addSessionLocked(platform::hexEncode(*token), now);
        } else {
            recentFails_.push_back(now);
            message = countFailureLocked(addr, now);
        }
    }
    if (overLimit) {
        if (limitLog_.admit())
            core::logErr("[远程]", "1 分钟内登录失败已达 {} 次：暂停检验登录，近期登录过的地址除外（IP {}）",
                         opts_.maxFailuresPerMinute, addr);
        return jsonWrite(200, OrderedJson{{"ok", false}, {"message", "登录失败次数过多，请稍后再试"}});
    }
    if (!ok) {
        // A flood of guesses would push everything else out of the in-memory log.
        if (failLog_.admit()) core::logErr("[远程]", "登录失败（IP {}）", addr);
        return jsonWrite(200, OrderedJson{{"ok", false}, {"message", message}});
    }
    known_.remember(addr, now);
    core::logLine("[远程]", "Web 端登录成功（IP {}）", addr);
    ServerResponse r = jsonWrite(200, OrderedJson{{"ok", true}});
    r.headers.emplace_back("Set-Cookie",
                           sessionCookie(platform::hexEncode(*token), std::chrono::duration_cast<std::chrono::seconds>(opts_.sessionLife), overHttps(req)));
    return r;
}

bool WebServer::overHttps(const ServerRequest& req) const {
    if (std::find(opts_.trustedProxies.begin(), opts_.trustedProxies.end(), req.remote) == opts_.trustedProxies.end())
        return false;
    // The nearest proxy's word: the first of a list.
    const std::string forwarded = req.header("x-forwarded-proto");
    std::string proto = trim(std::string_view(forwarded).substr(0, forwarded.find(',')));
    std::transform(proto.begin(), proto.end(), proto.begin(), [](unsigned char c) { return std::tolower(c); });
    return proto == "https";
}

ServerResponse WebServer::handleLogout(const ServerRequest& req) {
    // A link on any page could make a browser GET this: only the page's own POST logs out.
    if (req.method != "POST") return methodNotAllowed();
    const std::string token = cookieValue(req.header("cookie"), kSessionCookie);
    if (!token.empty()) {
        std::lock_guard lock(mu_);
        sessions_.erase(token);
    }
    ServerResponse r = jsonWrite(200, OrderedJson{{"ok", true}});
    r.headers.emplace_back("Set-Cookie", expiredSessionCookie(overHttps(req)));
    return r;
}

ServerResponse WebServer::handleCall(const ServerRequest& req) { return answerCall(ops_, req); }

}  // namespace orvinex::web
