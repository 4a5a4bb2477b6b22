#pragma once
// The remote panel: a password-protected HTTP server that serves the embedded phone page
// and the application's operations (panel_routes.hpp). Sessions live in memory only;
// failed logins lock the address for a while.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/log.hpp"
#include "core/log_throttle.hpp"
#include "platform/clock.hpp"
#include "platform/http_server.hpp"
#include "web/known_addresses.hpp"
#include "core/op_table.hpp"

namespace orvinex::web {

inline constexpr std::string_view kSessionCookie = "cv_session";

struct WebOptions {
    // Empty: every interface of the machine.
    std::string host;
    const platform::Clock* clock = &platform::systemClock();
    std::chrono::hours sessionLife{24 * 7};
    int maxFailures = 5;
    std::chrono::minutes lockTime{10};
    // A lock that ended this long ago is forgotten at the address's next attempt.
    std::chrono::hours forgetAfter{1};
    // Bounds of the in-memory maps: beyond them the oldest entries go first.
    std::size_t maxTrackers = 4096;
    // Failed logins of all addresses together within one minute; beyond it every login is
    // refused unexamined until the oldest of them is a minute old (guesses spread over many
    // addresses cannot outrun the per-address lock).
    std::size_t maxFailuresPerMinute = 200;
    // An address that logged in within the session lifetime passes that limit while it has
    // failed fewer times than this itself; at most `maxKnown` such addresses are kept, in
    // `knownFile` (the account folder's web_logins.json; unset: in memory only).
    int knownAllowance = 3;
    std::size_t maxKnown = 64;
    std::function<std::filesystem::path()> knownFile;
    std::size_t maxSessions = 256;
    // Request limits: a request beyond them is refused, the server keeps serving.
    std::size_t maxHeaderBytes = 8 * 1024;
    std::size_t maxBodyBytes = 64 * 1024;
    // A request's header must arrive within the first time (however slowly its bytes
    // trickle in), the whole request within the second.
    std::chrono::milliseconds headerTimeout{5'000};
    std::chrono::milliseconds readTimeout{5'000};
    std::size_t maxConnections = 64;
    std::size_t maxPerAddress = 8;
    // Reverse proxies whose "X-Forwarded-Proto: https" is believed: a login through one of
    // them gets a Secure cookie.
    std::vector<std::string> trustedProxies;
};

// Failed logins of one client address since the last reset.
struct FailTrack {
    int n = 0;
    std::optional<platform::TimePoint> until;  // end of the current or last lock
    platform::TimePoint last{};                // last failure (for forgetting)
};

class WebServer {
public:
    // `ops` must outlive the server.
    WebServer(const core::OpTable& ops, std::string pass, WebOptions options = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Opens the listener on the port (0 picks a free one) and serves.
    Result<> listen(uint16_t port);
    uint16_t port() const { return srv_.port(); }
    // Closes the listener and every connection; waits (bounded) for running requests.
    void stop();

    // One request, as the HTTP server hands it over (also used by tests directly).
    platform::ServerResponse handle(const platform::ServerRequest& req);

    std::size_t sessionCount() const;
    // Connections open now.
    std::size_t connections() const { return srv_.connections(); }
    std::size_t trackerCount() const;

private:
    using Handler = platform::ServerResponse (WebServer::*)(const platform::ServerRequest&);
    platform::ServerResponse authed(const platform::ServerRequest& req, Handler h);
    platform::ServerResponse handleIndex(const platform::ServerRequest& req);
    platform::ServerResponse handleLogin(const platform::ServerRequest& req);
    platform::ServerResponse handleLogout(const platform::ServerRequest& req);
    platform::ServerResponse handleCall(const platform::ServerRequest& req);
    void pruneTrackersLocked(platform::TimePoint now);
    // The answer to an address that is locked now (a lock over long ago is forgotten).
    std::optional<std::string> lockedLocked(const std::string& addr, platform::TimePoint now);
    // Counts a failure of an address (locking it at the limit); the answer's text.
    std::string countFailureLocked(const std::string& addr, platform::TimePoint now);
    void addSessionLocked(const std::string& token, platform::TimePoint now);
    // Whether the browser reached the panel over HTTPS (through a trusted proxy that says so).
    bool overHttps(const platform::ServerRequest& req) const;

    const core::OpTable& ops_;
    const std::string passDigest_;  // SHA-256 of the password: compared, never the text
    WebOptions opts_;
    mutable std::mutex mu_;
    std::map<std::string, platform::TimePoint> sessions_;  // token → expiry, guarded by mu_
    std::map<std::string, FailTrack> fails_;               // address → failures, guarded by mu_
    std::deque<platform::TimePoint> recentFails_;          // failures of the last minute, guarded by mu_
    core::LogThrottle failLog_;
    core::LogThrottle limitLog_;  // guesses refused by the limit of all addresses
    KnownAddresses known_;
    platform::HttpServer srv_;
};

// "%d天%d小时" from a day on, "%d分钟" under an hour, else "%d小时%d分钟".
std::string durationText(std::chrono::seconds d);
// Whether a Host header names an address or localhost (not a DNS name that could be
// pointed at this machine by another site). An absent header passes.
bool hostAllowed(std::string_view host);
// The value of a cookie in a Cookie header; empty when absent.
std::string cookieValue(std::string_view header, std::string_view name);
// The first value of a query parameter, percent-decoded; empty when absent.
std::string queryValue(std::string_view query, std::string_view name);

}  // namespace orvinex::web
