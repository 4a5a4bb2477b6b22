#include "platform/tcp_stream.hpp"
#include "platform/cloexec.hpp"

#include <functional>
#include <future>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "platform/io.hpp"
#include "platform/tls.hpp"

namespace orvinex::platform {

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Strand = net::strand<net::io_context::executor_type>;

struct Outcome {
    ErrorCode ec;
    std::size_t bytes = 0;
    bool timedOut = false;
};
using Done = std::function<void(ErrorCode, std::size_t)>;

// Everything the asynchronous operations touch; shared with their handlers, used on the strand.
struct State {
    explicit State(Strand s) : strand(s), resolver(s), stream(s, clientTlsContext()) {}

    Strand strand;
    tcp::resolver resolver;
    tcp::resolver::results_type endpoints;
    ssl::stream<tcp::socket> stream;
    bool tls = false;
    bool closed = false;
    std::string buffer;  // bytes read but not yet handed out

    void closeNow() {
        closed = true;
        ErrorCode ignored;
        resolver.cancel();
        stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream.next_layer().close(ignored);
    }

    // Calls f with the layer the exchange runs on: the TLS stream or the bare socket.
    template <class F>
    void withStream(F&& f) {
        if (tls) f(stream);
        else f(stream.next_layer());
    }
};

bool onIoThread() { return ioContext().get_executor().running_in_this_thread(); }

// Starts one asynchronous operation on the strand and waits for it, at most until the
// deadline; past it the connection is closed, which ends the operation at once.
Outcome runOp(const std::shared_ptr<State>& st, std::optional<Clock::time_point> deadline,
              std::function<void(Done)> start) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    net::post(st->strand, [st, promise, start = std::move(start)] {
        if (st->closed) {
            promise->set_value({net::error::operation_aborted, 0});
            return;
        }
        start([promise](ErrorCode ec, std::size_t n) { promise->set_value({ec, n}); });
    });
    bool timedOut = false;
    if (deadline && future.wait_until(*deadline) == std::future_status::timeout) {
        timedOut = true;
        net::post(st->strand, [st] { st->closeNow(); });
    }
    Outcome out = future.get();
    out.timedOut = timedOut;
    return out;
}

std::string describe(const Outcome& o, std::string_view what) {
    if (o.timedOut) return fmt::format("{}超时", what);
    if (o.ec == net::error::eof || o.ec == ssl::error::stream_truncated) return "连接已被对端关闭";
    if (o.ec == net::error::operation_aborted) return "连接已关闭";
    return o.ec.message();
}

class AsioTcpStream final : public TcpStream {
public:
    explicit AsioTcpStream(std::shared_ptr<State> st, Clock::time_point deadline)
        : st_(std::move(st)), deadline_(deadline) {}
    ~AsioTcpStream() override { close(); }

    void setDeadline(Clock::time_point deadline) override { deadline_ = deadline; }
    void clearDeadline() override { deadline_.reset(); }

    Result<> writeAll(std::string_view data) override {
        if (onIoThread()) return fail("不能在 I/O 线程上等待网络结果");
        auto copy = std::make_shared<std::string>(data);
        auto st = st_;
        auto o = runOp(st_, deadline_, [st, copy](Done done) {
            st->withStream([&](auto& s) {
                net::async_write(s, net::buffer(*copy), [copy, done](ErrorCode ec, std::size_t n) { done(ec, n); });
            });
        });
        if (o.ec || o.timedOut) return fail("{}", describe(o, "写入"));
        return {};
    }

    Result<std::string> readLine(std::size_t maxBytes) override {
        if (auto pos = st_->buffer.find('\n'); pos != std::string::npos && pos < maxBytes) return take(pos + 1);
        if (onIoThread()) return fail("不能在 I/O 线程上等待网络结果");
        auto st = st_;
        auto o = runOp(st_, deadline_, [st, maxBytes](Done done) {
            st->withStream([&](auto& s) {
                net::async_read_until(s, net::dynamic_buffer(st->buffer, maxBytes), '\n', done);
            });
        });
        if (o.ec == net::error::not_found) return fail("行过长（超过 {} 字节）", maxBytes);
        if (o.ec || o.timedOut) return fail("{}", describe(o, "读取"));
        return take(o.bytes);
    }

    Result<std::string> readExactly(std::size_t n) override {
        if (st_->buffer.size() >= n) return take(n);
        if (onIoThread()) return fail("不能在 I/O 线程上等待网络结果");
        auto st = st_;
        std::size_t missing = n - st_->buffer.size();
        auto o = runOp(st_, deadline_, [st, missing](Done done) {
            st->withStream([&](auto& s) {
                net::async_read(s, net::dynamic_buffer(st->buffer), net::transfer_at_least(missing), done);
            });
        });
        if (o.ec || o.timedOut) return fail("{}", describe(o, "读取"));
        return take(n);
    }

    void close() override {
        net::post(st_->strand, [st = st_] { st->closeNow(); });
    }

private:
    // The buffer is only touched by the one calling thread between operations.
    std::string take(std::size_t n) {
        std::string out = st_->buffer.substr(0, n);
        st_->buffer.erase(0, n);
        return out;
    }

    std::shared_ptr<State> st_;
    std::optional<Clock::time_point> deadline_;
};

}  // namespace

Result<std::unique_ptr<TcpStream>> tcpConnect(const std::string& host, uint16_t port, bool tls,
                                              std::chrono::milliseconds timeout) {
    if (onIoThread()) return fail("不能在 I/O 线程上等待网络结果");
    auto deadline = Clock::now() + timeout;
    auto st = std::make_shared<State>(net::make_strand(ioContext()));
    st->tls = tls;
    auto stream = std::make_unique<AsioTcpStream>(st, deadline);

    auto o = runOp(st, deadline, [st, host, port](Done done) {
        st->resolver.async_resolve(host, std::to_string(port),
                                   [st, done](ErrorCode ec, tcp::resolver::results_type results) {
                                       st->endpoints = std::move(results);
                                       done(ec, 0);
                                   });
    });
    if (o.ec || o.timedOut) return fail("域名解析失败：{}", describe(o, "解析"));

    o = runOp(st, deadline, [st](Done done) {
        asyncConnectCloexec(st->stream.next_layer(), st->endpoints, [done](ErrorCode ec) { done(ec, 0); });
    });
    if (o.ec || o.timedOut) return fail("{}", describe(o, "连接"));

    if (tls) {
        o = runOp(st, deadline, [st, host](Done done) {
            if (auto ec = prepareTlsClient(st->stream, host)) return done(ec, 0);
            st->stream.async_handshake(ssl::stream_base::client, [done](ErrorCode ec) { done(ec, 0); });
        });
        if (o.timedOut) return fail("TLS 握手超时");
        if (o.ec) return fail("TLS 握手失败：{}", tlsFailureText(o.ec, st->stream));
    }
    return std::unique_ptr<TcpStream>(std::move(stream));
}

}  // namespace orvinex::platform
