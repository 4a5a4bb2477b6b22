#pragma once
// A plain HTTP/1.1 server on 127.0.0.1 and a free port for tests that talk to web services
// (avatars, the music API, the open platform's HTTP endpoints …). Each test sets routes that
// build the answers; every request is recorded in arrival order.
//
//     FakeHttpServer web;
//     web.route("GET", "/search", [](const HttpRequest& r) {
//         return HttpResponse::json({{"code", 200}, {"q", r.queryParam("keyword")}});
//     });
//     ... point the program at web.base() ...
//     auto req = web.waitForRequest("/search");
//     ASSERT_TRUE(req);

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace orvinex::test {

struct HttpRequest {
    std::string method;   // "GET", "POST", ...
    std::string target;   // as sent: path + "?" + query
    std::string path;     // without the query
    std::string query;    // without the "?"
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    // The first value of a query parameter, percent-decoded ("+" is a space); "" when absent.
    std::string queryParam(std::string_view name) const;
    // A header by its name in any case; "" when absent.
    std::string header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers
    std::chrono::milliseconds delay{0};  // answer this much later (real time, server side)
    bool drop = false;                   // close the connection without answering
    bool truncate = false;               // announce the whole body, send half of it, close

    static HttpResponse json(const Json& j, int status = 200);
    static HttpResponse text(std::string body, int status = 200,
                             std::string type = "text/plain; charset=utf-8");
    static HttpResponse bytes(std::string body, std::string type);  // e.g. an image
    HttpResponse after(std::chrono::milliseconds d) const;
};

class FakeHttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    FakeHttpServer();
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    uint16_t port() const;
    std::string base() const;  // "http://127.0.0.1:<port>"

    // An exact path (no query). Method "*" matches any. A later route replaces an earlier
    // one with the same method and path.
    void route(std::string method, std::string path, Handler h);
    // Every path that starts with prefix; an exact route wins, then the longest prefix.
    void routePrefix(std::string method, std::string prefix, Handler h);

    // Unrouted requests are answered 404. Handlers run on the server's thread; one that
    // throws is answered 500 with the exception's text.
    std::vector<HttpRequest> requests() const;
    std::vector<HttpRequest> requestsTo(std::string_view path) const;
    // Waits until a request to path has arrived (the first one not yet returned by an
    // earlier wait for that path); nullopt when the time runs out.
    std::optional<HttpRequest> waitForRequest(std::string_view path,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void clearRequests();
    // On: the listener is closed, so new connections are refused. Off: listening again on
    // the same port.
    void refuseConnections(bool on);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvinex::test
