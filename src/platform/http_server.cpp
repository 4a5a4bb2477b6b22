#include "platform/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <map>
#include <optional>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/strings.hpp"
#include "platform/cloexec.hpp"
#include "platform/io.hpp"
#include "platform/runtime.hpp"

namespace orvinex::platform {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

// The name must already be lower case, the form onRead stores. A missing header and an empty one
// look the same.
std::string ServerRequest::header(std::string_view lowerName) const {
    auto it = headers.find(std::string(lowerName));
    return it == headers.end() ? std::string() : it->second;
}

ServerResponse ServerResponse::text(int status, std::string body) {
    ServerResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

ServerResponse ServerResponse::json(int status, std::string body) {
    ServerResponse r;
    r.status = status;
    r.contentType = "application/json; charset=utf-8";
    r.body = std::move(body);
    return r;
}

namespace http_detail {

struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    RouteHandler handler;
};

class Session;

}  // namespace http_detail

using http_detail::Route;
using http_detail::Session;

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
    HttpServerOptions options;
    mutable std::mutex mu;
    std::vector<Route> routes;
    RouteHandler fallback;
    std::unique_ptr<tcp::acceptor> acceptor;
    uint16_t port = 0;
    bool stopped = false;
    std::set<std::shared_ptr<Session>> sessions;        // guarded by mu
    std::map<std::string, std::size_t> perAddress;      // open connections by client address, guarded by mu
    std::atomic<std::size_t> open{0};
    // Handlers queued or running on the task pool.
    std::mutex runMu;
    std::condition_variable runCv;
    std::size_t running = 0;

    // An exact route beats a prefix, and among prefixes the longest wins: for /api/v1/x, the
    // prefix /api/v1/ beats /api/. At equal rank, such as "*" and "GET" on one path, the earlier
    // registration stays.
    ServerResponse dispatch(const ServerRequest& req) {
        RouteHandler handler;
        bool pathKnown = false;
        {
            std::lock_guard lock(mu);
            const Route* best = nullptr;
            for (const auto& r : routes) {
                bool hit = r.prefix ? startsWith(req.path, r.path) : req.path == r.path;
                if (!hit) continue;
                // Set before the method check, so a known path with the wrong method gives 405 and
                // doesn't reach the fallback.
                pathKnown = true;
                if (r.method != "*" && r.method != req.method) continue;
                if (!best || (best->prefix && !r.prefix) ||
                    (best->prefix == r.prefix && r.path.size() > best->path.size()))
                    best = &r;
            }
            // Copied under the lock and called after it, so a handler may itself change routes and
            // a slow one doesn't hold up other lookups.
            if (best) handler = best->handler;
            else if (!pathKnown) handler = fallback;
        }
        if (handler) return handler(req);
        if (pathKnown) return ServerResponse::text(405, "method not allowed");
        return ServerResponse::text(404, "404 page not found");
    }

    void accept();
    void admit(tcp::socket socket);
    // Takes a session out of the counts; false when it was out already.
    bool forgetLocked(const std::shared_ptr<Session>& s);
    void removeSession(const std::shared_ptr<Session>& s) {
        std::lock_guard lock(mu);
        (void)forgetLocked(s);
    }
};

namespace http_detail {

using SteadyClock = std::chrono::steady_clock;

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<HttpServer::Core> core, std::string address)
        : stream_(std::move(socket)), core_(std::move(core)), address_(std::move(address)) {}

    const std::string& address() const { return address_; }
    // Whether the connection is waiting for (the rest of) a request, and since when.
    bool waiting() const { return waiting_.load(); }
    SteadyClock::rep waitingSince() const { return waitingSince_.load(); }

    void start() {
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->readNext(); });
    }

    void close() {
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->finish(); });
    }

private:
    void setWaiting(bool on) {
        if (on) waitingSince_.store(SteadyClock::now().time_since_epoch().count());
        waiting_.store(on);
    }

    void readNext() {
        if (done_) return;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(core_->options.maxHeaderBytes));
        parser_->body_limit(core_->options.maxBodyBytes);
        setWaiting(true);
        const auto now = SteadyClock::now();
        deadline_ = now + core_->options.readTimeout;
        // The header's own deadline is absolute: bytes that trickle in do not extend it.
        headerDeadline_ = std::min(deadline_, now + core_->options.headerTimeout);
        firstByte_.reset();
        received_ = 0;
        readSome();
    }

    // The earliest of the request's deadlines: the whole request, its header while it is
    // not complete, and the least rate once its first byte came.
    SteadyClock::time_point readDeadline() const {
        auto due = parser_->is_header_done() ? deadline_ : headerDeadline_;
        if (firstByte_) {
            const auto& o = core_->options;
            const auto allowed = std::chrono::duration_cast<SteadyClock::duration>(
                std::chrono::duration<double>(static_cast<double>(received_) / static_cast<double>(std::max<std::size_t>(o.minBytesPerSecond, 1))));
            due = std::min(due, *firstByte_ + o.rateGrace + allowed);
        }
        return due;
    }

    void readSome() {
        stream_.expires_at(readDeadline());
        http::async_read_some(stream_, buffer_, *parser_,
                              [self = shared_from_this()](ErrorCode ec, std::size_t n) { self->onSome(ec, n); });
    }

    // 431 and 413 are answered; other read errors (closed, timed out, malformed) just close.
    bool refusedBy(ErrorCode ec) {
        if (ec == http::error::header_limit) {
            refuse(431, "request header too large");
            return true;
        }
        if (ec == http::error::body_limit) {
            refuse(413, "request body too large");
            return true;
        }
        return false;
    }

    void onSome(ErrorCode ec, std::size_t n) {
        if (done_) return;
        if (refusedBy(ec)) return;
        if (ec) return finish();
        if (!firstByte_) firstByte_ = SteadyClock::now();
        received_ += n;
        if (parser_->is_done()) return onRead({});
        readSome();
    }

    void onRead(ErrorCode ec) {
        if (done_) return;
        setWaiting(false);
        if (refusedBy(ec)) return;
        if (ec) return finish();
        stream_.expires_never();
        auto& msg = parser_->get();
        auto req = std::make_shared<ServerRequest>();
        req->method = std::string(msg.method_string());
        req->target = std::string(msg.target());
        auto q = req->target.find('?');
        req->path = req->target.substr(0, q);
        if (q != std::string::npos) req->query = req->target.substr(q + 1);
        for (const auto& field : msg) {
            std::string name(field.name_string());
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            req->headers[name] = std::string(field.value());
        }
        req->body = std::move(msg.body());
        req->remote = address_;
        keepAlive_ = msg.keep_alive();
        version_ = msg.version();
        head_ = msg.method() == http::verb::head;
        parser_.reset();

        {
            // Counted under the server's lock, so stop() either refuses it or waits for it.
            std::lock_guard lock(core_->mu);
            if (!core_->stopped) {
                std::lock_guard run(core_->runMu);
                ++core_->running;
            } else {
                req.reset();
            }
        }
        if (!req) return finish();
        // The handler runs on the task pool; its answer comes back to this connection's strand.
        tasks().spawn(core_->options.name, [self = shared_from_this(), req] {
            struct Done {
                HttpServer::Core& core;
                ~Done() {
                    std::lock_guard lock(core.runMu);
                    if (--core.running == 0) core.runCv.notify_all();
                }
            } done{*self->core_};
            ServerResponse res = ServerResponse::text(500, "internal error");
            runGuarded(self->core_->options.name, [&] { res = self->core_->dispatch(*req); });
            net::post(self->stream_.get_executor(), [self, res = std::move(res)]() mutable {
                self->write(std::move(res), self->keepAlive_, false);
            });
        });
    }

    void refuse(int status, std::string text) {
        if (auto report = core_->options.onRefused) {
            tasks().spawn(core_->options.name, [report, status, who = address_] {
                runGuarded("http", [&] { report(status, who); });
            });
        }
        // The request's method is not known for sure here: the answer carries its text.
        head_ = false;
        write(ServerResponse::text(status, std::move(text)), false, true);
    }

    void write(ServerResponse r, bool keepAlive, bool linger) {
        if (done_) return;
        auto res = std::make_shared<http::response<http::string_body>>();
        res->version(version_ ? version_ : 11);
        res->result(static_cast<unsigned>(r.status));
        res->set(http::field::server, "orvinex");
        res->set(http::field::content_type, r.contentType);
        for (const auto& [name, value] : r.headers) res->set(name, value);
        res->body() = std::move(r.body);
        res->keep_alive(keepAlive);
        res->prepare_payload();
        // An answer to HEAD has the length of the body it would carry, and no body.
        if (head_) res->body().clear();
        stream_.expires_after(core_->options.readTimeout);
        http::async_write(stream_, *res, [self = shared_from_this(), res, linger](ErrorCode ec, std::size_t) {
            if (!ec && linger) return self->lingerThenClose();
            if (ec || !res->keep_alive()) return self->finish();
            self->readNext();
        });
    }

    // Closing a socket whose receive queue still holds data makes the kernel send a reset,
    // which can destroy the answer before the client reads it. So: no more requests, the
    // sending side shut down, and what still arrives is dropped for a bounded time.
    void lingerThenClose() {
        if (done_) return;
        ErrorCode ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(core_->options.lingerTime);
        drain_.resize(16 * 1024);
        drain();
    }

    void drain() {
        stream_.async_read_some(net::buffer(drain_), [self = shared_from_this()](ErrorCode ec, std::size_t) {
            if (ec) return self->finish();  // the client's end, the time limit, or a close
            self->drain();
        });
    }

    void finish() {
        if (done_) return;
        done_ = true;
        setWaiting(false);
        ErrorCode ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
        core_->removeSession(shared_from_this());
    }

    beast::tcp_stream stream_;
    std::shared_ptr<HttpServer::Core> core_;
    const std::string address_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::vector<char> drain_;
    SteadyClock::time_point deadline_{};
    SteadyClock::time_point headerDeadline_{};
    std::optional<SteadyClock::time_point> firstByte_;
    std::size_t received_ = 0;
    std::atomic<bool> waiting_{false};
    std::atomic<SteadyClock::rep> waitingSince_{0};
    bool keepAlive_ = false;
    bool head_ = false;
    unsigned version_ = 11;
    bool done_ = false;
};

}  // namespace http_detail

bool HttpServer::Core::forgetLocked(const std::shared_ptr<Session>& s) {
    if (sessions.erase(s) == 0) return false;
    if (auto it = perAddress.find(s->address()); it != perAddress.end() && --it->second == 0) perAddress.erase(it);
    open.fetch_sub(1);
    return true;
}

void HttpServer::Core::admit(tcp::socket socket) {
    ErrorCode ec;
    auto remote = socket.remote_endpoint(ec);
    std::string address = ec ? std::string() : remote.address().to_string();
    std::shared_ptr<Session> evicted;
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mu);
        auto mine = perAddress.find(address);
        // A connection accepted while stop() ran would never be closed by it.
        bool refuse = stopped || (mine != perAddress.end() && mine->second >= options.maxPerAddress);
        if (!refuse && sessions.size() >= options.maxConnections) {
            // The place of the connection that has waited longest for its request (header or
            // body): slow clients cannot keep a full server from everyone else.
            for (const auto& s : sessions)
                if (s->waiting() && (!evicted || s->waitingSince() < evicted->waitingSince())) evicted = s;
            if (evicted) (void)forgetLocked(evicted);
            else refuse = true;
        }
        if (refuse) {
            ErrorCode ignored;
            socket.close(ignored);
            return;
        }
        session = std::make_shared<Session>(std::move(socket), shared_from_this(), address);
        sessions.insert(session);
        ++perAddress[address];
        open.fetch_add(1);
    }
    if (evicted) evicted->close();
    session->start();
}

void HttpServer::Core::accept() {
    asyncAcceptCloexec(*acceptor, net::make_strand(ioContext()), [self = shared_from_this()](ErrorCode ec, tcp::socket socket) {
        {
            std::lock_guard lock(self->mu);
            if (self->stopped || !self->acceptor || !self->acceptor->is_open()) return;
        }
        if (!ec) self->admit(std::move(socket));
        self->accept();
    });
}

HttpServer::HttpServer(HttpServerOptions options) : core_(std::make_shared<Core>()) {
    core_->options = std::move(options);
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::route(std::string method, std::string path, RouteHandler handler) {
    std::lock_guard lock(core_->mu);
    auto& rs = core_->routes;
    // Registering the same method and path again replaces the handler. The comparison must come
    // before the moves below empty both strings.
    rs.erase(std::remove_if(rs.begin(), rs.end(),
                            [&](const Route& r) { return !r.prefix && r.method == method && r.path == path; }),
             rs.end());
    rs.push_back(Route{std::move(method), std::move(path), false, std::move(handler)});
}

void HttpServer::routePrefix(std::string method, std::string prefix, RouteHandler handler) {
    std::lock_guard lock(core_->mu);
    auto& rs = core_->routes;
    rs.erase(std::remove_if(rs.begin(), rs.end(),
                            [&](const Route& r) { return r.prefix && r.method == method && r.path == prefix; }),
             rs.end());
    rs.push_back(Route{std::move(method), std::move(prefix), true, std::move(handler)});
}

void HttpServer::unroute(const std::string& method, const std::string& path) {
    std::lock_guard lock(core_->mu);
    auto& rs = core_->routes;
    rs.erase(std::remove_if(rs.begin(), rs.end(), [&](const Route& r) { return r.method == method && r.path == path; }),
             rs.end());
}

void HttpServer::fallback(RouteHandler handler) {
    std::lock_guard lock(core_->mu);
    core_->fallback = std::move(handler);
}

Result<> HttpServer::listen(const std::string& host, uint16_t port) {
    std::lock_guard lock(core_->mu);
    if (core_->stopped) return fail("服务已停止");
    if (core_->acceptor) return fail("服务已在监听");
    ErrorCode ec;
    auto address = net::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
    if (ec) {
        tcp::resolver resolver(ioContext());
        auto results = resolver.resolve(host, std::to_string(port), ec);
        if (ec || results.empty()) return fail("解析监听地址 {} 失败", host);
        address = results.begin()->endpoint().address();
    }
    tcp::endpoint endpoint(address, port);
    auto acceptor = std::make_unique<tcp::acceptor>(ioContext());
    ec = listenCloexec(*acceptor, endpoint);
    if (ec) return fail("监听 {}:{} 失败：{}", host, port, ec.message());
    core_->port = acceptor->local_endpoint(ec).port();
    core_->acceptor = std::move(acceptor);
    core_->accept();
    return {};
}

bool HttpServer::listening() const {
    std::lock_guard lock(core_->mu);
    return core_->acceptor && !core_->stopped;
}

uint16_t HttpServer::port() const {
    std::lock_guard lock(core_->mu);
    return core_->port;
}

std::size_t HttpServer::connections() const { return core_->open.load(); }

// A second call returns at once without waiting. Called from a handler it waits the full bound,
// since that handler is itself counted in running.
void HttpServer::stop(std::chrono::milliseconds bound) {
    std::set<std::shared_ptr<Session>> sessions;
    std::shared_ptr<tcp::acceptor> acceptor;
    {
        std::lock_guard lock(core_->mu);
        if (core_->stopped) return;
        core_->stopped = true;
        if (core_->acceptor) acceptor = std::shared_ptr<tcp::acceptor>(std::move(core_->acceptor));
        // A copy, because each finish() erases its session from the original.
        sessions = core_->sessions;
    }
    if (acceptor) {
        // Closed on the I/O context, where its pending accept lives; the port is free when
        // stop returns.
        auto closed = std::make_shared<std::promise<void>>();
        auto done = closed->get_future();
        // The acceptor and the promise are shared so this callback stays valid even if the wait
        // below runs out.
        net::post(ioContext(), [acceptor, closed] {
            ErrorCode ignored;
            acceptor->close(ignored);
            closed->set_value();
        });
        // An I/O thread must not wait here: it may be the one that has to run the close.
        if (!ioContext().get_executor().running_in_this_thread()) done.wait_for(bound);
    }
    for (const auto& s : sessions) s->close();
    std::unique_lock lock(core_->runMu);
    // This wait has its own bound: with 5 seconds for each, stop() can take about 10.
    core_->runCv.wait_for(lock, bound, [&] { return core_->running == 0; });
}

}  // namespace orvinex::platform
