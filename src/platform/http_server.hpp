#pragma once
// A small HTTP/1.1 server over Boost.Beast on the shared I/O context: routes by method and
// path, a cap on header and body size, deadlines for a request's header and for the whole
// request, a least rate for its bytes, keep-alive, and caps on open connections (in all and
// per client address). A
// refused request gets its answer before the connection closes (lingering close). Handlers
// are plain synchronous functions run on the task pool, never on an I/O thread. No Beast or
// Asio type leaks out of this header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace orvinex::platform {

struct ServerRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as sent: path + "?" + query
    std::string path;    // without the query
    std::string query;   // without the "?"
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string remote;  // peer address as text

    // A header's value by its lower-case name; empty when absent.
    std::string header(std::string_view lowerName) const;
};

struct ServerResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers

    static ServerResponse text(int status, std::string body);
    static ServerResponse json(int status, std::string body);
};

using RouteHandler = std::function<ServerResponse(const ServerRequest&)>;

struct HttpServerOptions {
    std::size_t maxHeaderBytes = 16 * 1024;    // beyond: 431 and the connection closes
    std::size_t maxBodyBytes = 1u << 20;       // beyond: 413 and the connection closes
    // A request's header must be complete within this time after the server starts waiting
    // for it (also between requests on a kept-alive connection), however many bytes trickle
    // in meanwhile; else the connection is closed.
    std::chrono::milliseconds headerTimeout{5'000};
    // The whole request (header and body) must arrive within this time.
    std::chrono::milliseconds readTimeout{10'000};
    // And at a least rate: from its first byte on, a request that has sent n bytes after
    // `rateGrace` + n / `minBytesPerSecond` is closed (a byte now and then holds no place).
    std::size_t minBytesPerSecond = 1024;
    std::chrono::milliseconds rateGrace{1'000};
    // Connections open at once. At the cap a newcomer takes the place of the connection that
    // has waited longest for its request, in whatever part of it (header or body); when every
    // connection is busy with a handler or an answer, the newcomer is closed at once.
    std::size_t maxConnections = 128;
    // Connections open at once from one client address; beyond it a newcomer is closed.
    std::size_t maxPerAddress = 8;
    // After a refusal (413, 431) the answer is sent, the sending side shut down, and what the
    // client still sends is read and dropped for at most this long before the socket closes,
    // so the client reads the answer instead of a reset.
    std::chrono::milliseconds lingerTime{2'000};
    // The name the handlers' tasks carry (for the fault log).
    std::string name = "http";
    // Told (on the task pool) about each request the server refuses by itself: 413 or 431.
    std::function<void(int status, const std::string& remote)> onRefused;
};

class HttpServer {
public:
    explicit HttpServer(HttpServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Exact path (no query). Method "*" matches any; a path that matches with another
    // method only gets 405. A later route for the same method and path replaces the earlier.
    void route(std::string method, std::string path, RouteHandler handler);
    // Every path that starts with prefix; the longest matching prefix wins; exact beats prefix.
    void routePrefix(std::string method, std::string prefix, RouteHandler handler);
    void unroute(const std::string& method, const std::string& path);
    // Requests no route takes; without one they get 404.
    void fallback(RouteHandler handler);

    // Opens the listener on host:port (port 0 picks a free one) and starts serving.
    Result<> listen(const std::string& host, uint16_t port);
    bool listening() const;
    uint16_t port() const;
    // Closes the listener and every connection, and waits (bounded) for running handlers.
    // Idempotent.
    void stop(std::chrono::milliseconds bound = std::chrono::seconds(10));
    // Connections open now.
    std::size_t connections() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace orvinex::platform
