#include "platform/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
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
    std::set<std::shared_ptr<Session>> sessions;  // guarded by mu
    std::atomic<std::size_t> open{0};
    // Handlers queued or running on the task pool.
    std::mutex runMu;
    std::condition_variable runCv;
    std::size_t running = 0;

    ServerResponse dispatch(const ServerRequest& req) {
        RouteHandler handler;
        bool pathKnown = false;
        {
            std::lock_guard lock(mu);
            const Route* best = nullptr;
            for (const auto& r : routes) {
                bool hit = r.prefix ? startsWith(req.path, r.path) : req.path == r.path;
                if (!hit) continue;
                pathKnown = true;
                if (r.method != "*" && r.method != req.method) continue;
                if (!best || (best->prefix && !r.prefix) ||
                    (best->prefix == r.prefix && r.path.size() > best->path.size()))
                    best = &r;
            }
            if (best) handler = best->handler;
            else if (!pathKnown) handler = fallback;
        }
        if (handler) return handler(req);
        if (pathKnown) return ServerResponse::text(405, "method not allowed");
        return ServerResponse::text(404, "404 page not found");
    }

    void accept();
    void removeSession(const std::shared_ptr<Session>& s) {
        std::lock_guard lock(mu);
        sessions.erase(s);
    }
};

namespace http_detail {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<HttpServer::Core> core)
        : stream_(std::move(socket)), core_(std::move(core)) {}

    void start() {
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->readNext(); });
    }

    void close() {
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->finish(); });
    }

private:
    void readNext() {
        if (done_) return;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(core_->options.maxHeaderBytes));
        parser_->body_limit(core_->options.maxBodyBytes);
        stream_.expires_after(core_->options.readTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](ErrorCode ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(ErrorCode ec) {
        if (done_) return;
        if (ec == http::error::header_limit) return refuse(431, "request header too large");
        if (ec == http::error::body_limit) return refuse(413, "request body too large");
        if (ec) return finish();  // closed, timed out or malformed: nothing more to say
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
        ErrorCode ignored;
        auto remote = stream_.socket().remote_endpoint(ignored);
        if (!ignored) req->remote = remote.address().to_string();
        keepAlive_ = msg.keep_alive();
        version_ = msg.version();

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
            net::post(self->stream_.get_executor(),
                      [self, res = std::move(res)]() mutable { self->write(std::move(res), self->keepAlive_); });
        });
    }

    void refuse(int status, std::string text) {
        if (auto report = core_->options.onRefused) {
            ErrorCode ignored;
            auto remote = stream_.socket().remote_endpoint(ignored);
            std::string who = ignored ? std::string() : remote.address().to_string();
            tasks().spawn(core_->options.name, [report, status, who] { runGuarded("http", [&] { report(status, who); }); });
        }
        ServerResponse r = ServerResponse::text(status, std::move(text));
        write(std::move(r), false);
    }

    void write(ServerResponse r, bool keepAlive) {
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
        stream_.expires_after(core_->options.readTimeout);
        http::async_write(stream_, *res, [self = shared_from_this(), res](ErrorCode ec, std::size_t) {
            if (ec || !res->keep_alive()) return self->finish();
            self->readNext();
        });
    }

    void finish() {
        if (done_) return;
        done_ = true;
        ErrorCode ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
        core_->open.fetch_sub(1);
        core_->removeSession(shared_from_this());
    }

    beast::tcp_stream stream_;
    std::shared_ptr<HttpServer::Core> core_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool keepAlive_ = false;
    unsigned version_ = 11;
    bool done_ = false;
};

}  // namespace http_detail

void HttpServer::Core::accept() {
    asyncAcceptCloexec(*acceptor, net::make_strand(ioContext()), [self = shared_from_this()](ErrorCode ec, tcp::socket socket) {
        {
            std::lock_guard lock(self->mu);
            if (self->stopped || !self->acceptor || !self->acceptor->is_open()) return;
        }
        if (!ec) {
            if (self->open.load() >= self->options.maxConnections) {
                ErrorCode ignored;
                socket.close(ignored);
            } else {
                self->open.fetch_add(1);
                auto session = std::make_shared<Session>(std::move(socket), self);
                {
                    std::lock_guard lock(self->mu);
                    self->sessions.insert(session);
                }
                session->start();
            }
        }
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

void HttpServer::stop(std::chrono::milliseconds bound) {
    std::set<std::shared_ptr<Session>> sessions;
    std::shared_ptr<tcp::acceptor> acceptor;
    {
        std::lock_guard lock(core_->mu);
        if (core_->stopped) return;
        core_->stopped = true;
        if (core_->acceptor) acceptor = std::shared_ptr<tcp::acceptor>(std::move(core_->acceptor));
        sessions = core_->sessions;
    }
    if (acceptor) {
        // Closed on the I/O context, where its pending accept lives; the port is free when
        // stop returns.
        auto closed = std::make_shared<std::promise<void>>();
        auto done = closed->get_future();
        net::post(ioContext(), [acceptor, closed] {
            ErrorCode ignored;
            acceptor->close(ignored);
            closed->set_value();
        });
        if (!ioContext().get_executor().running_in_this_thread()) done.wait_for(bound);
    }
    for (const auto& s : sessions) s->close();
    std::unique_lock lock(core_->runMu);
    core_->runCv.wait_for(lock, bound, [&] { return core_->running == 0; });
}

}  // namespace orvinex::platform
