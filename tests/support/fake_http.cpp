/*
 * Serves HTTP/1.1 on the loopback address from one background thread, answering through handlers
 * the test supplies and logging what came in. The accept loop makes one connection object per
 * client; it reads a request, has a handler picked and run, records the request, writes the answer
 * and reads again if the connection is kept alive. Sockets and the connection set belong to the
 * I/O thread, so once it runs, calls that touch them are posted there and waited for. Routes, the
 * log and the wait counters are shared with test threads under one mutex, and a condition variable
 * wakes waiters.
 */
#include "support/fake_http.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace orvinex::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char matters: tolower has undefined behaviour for negative values,
    // which bytes above 127 give where char is signed.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Malformed escapes are kept as they are: "a%20b+c" gives "a b c", while "100%" and "%zz" come
// back unchanged.
std::string percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() &&
                   hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            // For "%2F" this is 2 * 16 + 15 = 47, the code of '/'; the loop then skips both
            // digits.
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// 67,108,864 bytes. A larger request body makes the read fail, which closes the connection without
// an answer.
constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;

}  // namespace

// Walks the pairs from left to right and decodes each name before comparing. With the query
// "q=a+b&n", "q" gives "a b"; "n" has no '=' and gives "", the same as an absent name.
std::string HttpRequest::queryParam(std::string_view name) const {
    std::string_view q(query);
    while (!q.empty()) {
        auto amp = q.find('&');
        // Without an '&', amp is npos and substr takes the whole rest, so the last pair needs no
        // special case.
        auto pair = q.substr(0, amp);
        auto eq = pair.find('=');
        if (percentDecode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return {};
}

std::string HttpRequest::header(std::string_view name) const {
    // Keys were lower-cased when the request was read, so lowering the asked name is enough for a
    // match in any case.
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

HttpResponse HttpResponse::json(const Json& j, int status) {
    HttpResponse r;
    r.status = status;
    r.body = j.dump();
    return r;
}

HttpResponse HttpResponse::text(std::string body, int status, std::string type) {
    HttpResponse r;
    r.status = status;
    r.contentType = std::move(type);
    r.body = std::move(body);
    return r;
}

HttpResponse HttpResponse::bytes(std::string body, std::string type) {
    return text(std::move(body), 200, std::move(type));
}

// Works on a copy, so one prepared response can be reused with different delays.
HttpResponse HttpResponse::after(std::chrono::milliseconds d) const {
    HttpResponse r = *this;
    r.delay = d;
    return r;
}

struct FakeHttpServer::Impl : std::enable_shared_from_this<FakeHttpServer::Impl> {
    struct Route {
        std::string method;
        std::string path;
        bool prefix = false;
        Handler handler;
    };

    // One client connection, handling one request at a time. Each pending operation holds a shared
    // pointer to it, so it lives as long as something is under way and goes away once no handler
    // is left.
    struct Conn : std::enable_shared_from_this<Conn> {
        Impl& server;
        tcp::socket socket;
        // Kept between requests, because a read may already have taken in bytes of the next one.
        beast::flat_buffer buffer;
        // A parser serves a single message, so read() builds a new one in place for each request.
        std::optional<http::request_parser<http::string_body>> parser;
        // This and raw are members because an asynchronous write only refers to its data, which
        // must last until the write completes.
        http::response<http::string_body> response;
        std::string raw;
        net::steady_timer timer;

        Conn(Impl& s, tcp::socket sock) : server(s), socket(std::move(sock)), timer(s.io) {}

        void read() {
            parser.emplace();
            parser->body_limit(kBodyLimit);
            http::async_read(socket, buffer, *parser, [self = shared_from_this()](ErrorCode ec, std::size_t) {
                // Also taken when the client has closed the connection or the body passes the
                // limit.
                if (ec) return self->close();
                self->handle();
            });
        }

        void handle() {
            auto req = parser->release();
            HttpRequest r;
            r.method = std::string(req.method_string().data(), req.method_string().size());
            r.target = std::string(req.target().data(), req.target().size());
            auto q = r.target.find('?');
            r.path = r.target.substr(0, q);
            if (q != std::string::npos) r.query = r.target.substr(q + 1);
            // A header sent twice keeps only its last value, since each assignment overwrites the
            // one before.
            for (const auto& f : req) r.headers[lower(std::string_view(f.name_string().data(), f.name_string().size()))] = std::string(f.value());
            r.body = std::move(req.body());
            bool keepAlive = req.keep_alive();

            // The handler runs before the request is recorded, so a test woken by the log knows
            // the handler has returned, though the answer may not be written yet. Recording moves
            // the request away and so has to come second. Dropped requests are logged too.
            HttpResponse out = server.dispatch(r);
            server.record(std::move(r));
            if (out.drop) return close();

            if (out.truncate) {
                // Written by hand because the length must not match the data: a 10-byte body is
                // announced as 10 and only 5 bytes follow. Extra headers and the delay play no
                // part on this path.
                raw = "HTTP/1.1 " + std::to_string(out.status) + " X\r\nContent-Type: " + out.contentType +
                      "\r\nContent-Length: " + std::to_string(out.body.size()) + "\r\n\r\n" +
                      out.body.substr(0, out.body.size() / 2);
                net::async_write(socket, net::buffer(raw), [self = shared_from_this()](ErrorCode, std::size_t) {
                    self->close();
                });
                return;
            }
            response = {};
            response.version(11);
            response.result(static_cast<unsigned>(out.status));
            response.set(http::field::content_type, out.contentType);
            // Set after the content type, so an extra header of that name replaces it.
            for (const auto& [k, v] : out.headers) response.set(k, v);
            response.body() = std::move(out.body);
            response.keep_alive(keepAlive);
            // Derives Content-Length from the body, so it has to follow the body assignment.
            response.prepare_payload();
            if (out.delay.count() > 0) {
                timer.expires_after(out.delay);
                timer.async_wait([self = shared_from_this(), keepAlive](ErrorCode ec) {
                    // close() cancels the timer; the delayed answer is then given up instead of
                    // being written to a closed socket.
                    if (ec) return;
                    self->write(keepAlive);
                });
            } else {
                write(keepAlive);
            }
        }

        void write(bool keepAlive) {
            http::async_write(socket, response, [self = shared_from_this(), keepAlive](ErrorCode ec, std::size_t) {
                if (ec || !keepAlive) return self->close();
                self->read();
            });
        }

        // Errors are ignored because the peer may already be gone or the socket closed by an
        // earlier call. Closing also aborts pending reads and writes, whose handlers then let go
        // of the connection.
        void close() {
            ErrorCode ignored;
            timer.cancel();
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
    };

    net::io_context io;
    // Keeps run() from returning while nothing is pending, as when the listener is closed and no
    // client is connected.
    net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
    tcp::acceptor acceptor{io};
    uint16_t port = 0;
    std::thread thread;
    // Weak, so the set does not keep connections alive. Ordering by owner stays valid after a
    // connection has expired.
    std::set<std::weak_ptr<Conn>, std::owner_less<std::weak_ptr<Conn>>> conns;  // io thread only

    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<Route> routes;
    std::vector<HttpRequest> log;
    std::map<std::string, std::size_t, std::less<>> taken;  // per path: requests already waited for

    // With port 0 the system picks a free one, and the real number is read back into port. Passing
    // that number in later reopens the same address.
    void listen(uint16_t onPort) {
        tcp::endpoint ep(net::ip::make_address("127.0.0.1"), onPort);
        acceptor.open(ep.protocol());
        acceptor.set_option(net::socket_base::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
    }

    // Handles one client, then calls itself for the next. An error ends the loop, so whoever
    // reopens the listener must call this again.
    void accept() {
        acceptor.async_accept([self = shared_from_this()](ErrorCode ec, tcp::socket sock) {
            if (ec) return;  // closed
            auto c = std::make_shared<Conn>(*self, std::move(sock));
            self->conns.insert(c);
            c->read();
            self->accept();
        });
    }

    // Picks the route under the lock but runs a copy of its handler outside it, so a handler may
    // itself add routes or read the log without deadlock.
    HttpResponse dispatch(const HttpRequest& r) {
        Handler h;
        {
            std::lock_guard lock(mu);
            const Route* best = nullptr;
            for (const auto& route : routes) {
                if (route.method != "*" && route.method != r.method) continue;
                if (!route.prefix) {
                    if (route.path == r.path) { best = &route; break; }
                    continue;
                }
                if (r.path.compare(0, route.path.size(), route.path) != 0) continue;
                // The longest prefix wins: with "/a" and "/a/b" registered, "/a/b/c" goes to
                // "/a/b". Of two equally long ones the earlier stays.
                if (!best || (best->prefix && route.path.size() > best->path.size())) best = &route;
            }
            // Exact routes beat prefixes wherever they were added.
            for (const auto& route : routes)
                if (!route.prefix && route.path == r.path && (route.method == "*" || route.method == r.method))
                    best = &route;
            if (best) h = best->handler;
        }
        // No route matched, or the matching one was registered with an empty function.
        if (!h) return HttpResponse::text("not found\n", 404);
        try {
            return h(r);
        } catch (const std::exception& ex) {
            return HttpResponse::text(ex.what(), 500);
        }
    }

    void record(HttpRequest r) {
        {
            std::lock_guard lock(mu);
            log.push_back(std::move(r));
        }
        cv.notify_all();
    }

    // Only a route with the same method, path and kind is replaced; "GET" and "*" on one path stay
    // separate entries.
    void addRoute(Route route) {
        std::lock_guard lock(mu);
        auto same = [&](const Route& x) {
            return x.method == route.method && x.path == route.path && x.prefix == route.prefix;
        };
        routes.erase(std::remove_if(routes.begin(), routes.end(), same), routes.end());
        routes.push_back(std::move(route));
    }

    // Blocks until f has run on the I/O thread. Calling it from that thread, for example in a
    // handler, would wait forever.
    template <class F>
    void onIoThread(F&& f) {
        std::promise<void> done;
        net::post(io, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_shared<Impl>()) {
    // The listener is bound before the thread starts, so the port is known and clients can connect
    // as soon as the constructor returns.
    impl_->listen(0);
    impl_->accept();
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
    // Sockets are closed on their own thread while it still runs; this has to come before the stop
    // and join below, or the wait would never end.
    impl_->onIoThread([&] {
        ErrorCode ignored;
        impl_->acceptor.close(ignored);
        for (const auto& w : impl_->conns)
            if (auto c = w.lock()) c->close();
        impl_->conns.clear();
    });
    impl_->work.reset();
    impl_->io.stop();
    impl_->thread.join();
    // The aborted accept, read and wait handlers still hold the server; running them once
    // more lets them go, so the server does not keep itself alive.
    impl_->io.restart();
    // Bounded, so a handler that keeps producing work cannot hold up the test for more than about
    // that time between handlers.
    impl_->io.run_for(std::chrono::seconds(5));
}

uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::base() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeHttpServer::route(std::string method, std::string path, Handler h) {
    impl_->addRoute({std::move(method), std::move(path), false, std::move(h)});
}

void FakeHttpServer::routePrefix(std::string method, std::string prefix, Handler h) {
    impl_->addRoute({std::move(method), std::move(prefix), true, std::move(h)});
}

std::vector<HttpRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->log;
}

std::vector<HttpRequest> FakeHttpServer::requestsTo(std::string_view path) const {
    std::lock_guard lock(impl_->mu);
    std::vector<HttpRequest> out;
    for (const auto& r : impl_->log)
        if (r.path == path) out.push_back(r);
    return out;
}

std::optional<HttpRequest> FakeHttpServer::waitForRequest(std::string_view path, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mu);
    auto& seen = impl_->taken[std::string(path)];
    std::optional<HttpRequest> found;
    // Looks for the request to this path with index seen. If one was already returned and the log
    // holds /a, /b, /a, seen is 1 and the second /a is found. The scan starts afresh on each
    // wake-up.
    impl_->cv.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const auto& r : impl_->log) {
            if (r.path != path) continue;
            if (n++ == seen) {
                found = r;
                return true;
            }
        }
        return false;
    });
    // Only a hit advances the counter, so a wait that timed out can be repeated for the same
    // request.
    if (found) ++seen;
    return found;
}

void FakeHttpServer::clearRequests() {
    std::lock_guard lock(impl_->mu);
    impl_->log.clear();
    // The counters index into the log and must be reset with it; a leftover 2 would make the next
    // wait look for a third request.
    impl_->taken.clear();
}

// Connections already open are left alone. Closing the listener aborts the pending accept and so
// ends the accept loop, which is why turning this off starts both again. Turning it off while
// listening does nothing.
void FakeHttpServer::refuseConnections(bool on) {
    impl_->onIoThread([&] {
        ErrorCode ignored;
        if (on) {
            impl_->acceptor.close(ignored);
        } else if (!impl_->acceptor.is_open()) {
            impl_->listen(impl_->port);
            impl_->accept();
        }
    });
}

}  // namespace orvinex::test
