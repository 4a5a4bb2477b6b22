#include "platform/ws_client.hpp"

#include <deque>
#include <future>
#include <optional>
#include <type_traits>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/url.hpp"
#include "platform/io.hpp"
#include "platform/tls.hpp"

namespace orvinex::platform {

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Strand = net::strand<net::io_context::executor_type>;

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

constexpr std::size_t kReadChunk = 64 * 1024;
// A close handshake with a peer that does not answer is cut off after this long.
constexpr auto kCloseGrace = std::chrono::milliseconds(1500);

bool onIoThread() { return ioContext().get_executor().running_in_this_thread(); }

struct Endpoint {
    std::string host;
    std::string port;
    std::string hostHeader;
    std::string target;
    bool tls = false;
};

Result<Endpoint> parseEndpoint(const std::string& text) {
    auto url = parseUrl(text);
    if (!url) return wrap(url.error(), "地址无效：{}");
    Endpoint ep;
    if (url->scheme == "wss") ep.tls = true;
    else if (url->scheme != "ws") return fail("不支持的协议：{}", url->scheme);
    if (url->host.empty()) return fail("地址缺少主机");
    ep.host = url->host;
    ep.port = std::to_string(url->portOr(ep.tls ? 443 : 80));
    ep.hostHeader = url->hostHeader();
    ep.target = url->requestTarget();
    return ep;
}

// One connection. Every member is used on the strand only; the public side posts to it
// and waits on a promise in the caller's thread.
template <class Ws>
class Session : public std::enable_shared_from_this<Session<Ws>> {
public:
    static constexpr bool kTls = std::is_same_v<Ws, TlsWs>;

    Session(Strand strand, WsOptions options)
        : strand_(strand),
          resolver_(strand),
          ws_(makeStream(strand)),
          dialTimer_(strand),
          idleTimer_(strand),
          closeTimer_(strand),
          options_(std::move(options)) {}

    // ---- dial ----------------------------------------------------------------------

    std::future<Result<>> dial(Endpoint ep) {
        auto promise = std::make_shared<std::promise<Result<>>>();
        auto future = promise->get_future();
        net::post(strand_, [self = this->shared_from_this(), ep = std::move(ep), promise]() mutable {
            self->dialPromise_ = std::move(promise);
            self->endpoint_ = std::move(ep);
            self->startDial();
        });
        return future;
    }

    // ---- reading --------------------------------------------------------------------

    void read(std::shared_ptr<std::promise<Result<std::string>>> promise) {
        net::post(strand_, [self = this->shared_from_this(), promise = std::move(promise)]() mutable {
            self->startRead(std::move(promise));
        });
    }

    // ---- writing --------------------------------------------------------------------

    void startReading(std::function<void(std::string)> onMessage, std::function<void(Error)> onEnd) {
        net::post(strand_, [self = this->shared_from_this(), onMessage = std::move(onMessage),
                            onEnd = std::move(onEnd)]() mutable {
            if (self->closing_ || self->broken_ || self->readPromise_ || self->pushReading_) {
                onEnd(self->readPromise_ || self->pushReading_ ? Error("已有读取在进行") : self->endError());
                return;
            }
            self->onMessage_ = std::move(onMessage);
            self->onEnd_ = std::move(onEnd);
            self->pushReading_ = true;
            self->activity_ = Clock::now();
            self->readBuffer_.clear();
            self->readSome();
        });
    }
    void write(std::string text, bool ping, std::function<void(Result<>)> done) {
        net::post(strand_, [self = this->shared_from_this(), text = std::move(text), ping,
                            done = std::move(done)]() mutable {
            if (self->closing_ || self->broken_) {
                if (done) done(std::unexpected(self->endError()));
                return;
            }
            self->outbox_.push_back({std::move(text), ping, std::move(done)});
            if (!self->writing_) self->writeNext();
        });
    }

    // ---- closing --------------------------------------------------------------------

    void close() {
        net::post(strand_, [self = this->shared_from_this()] { self->doClose(); });
    }

private:
    struct Outgoing {
        std::string text;
        bool ping = false;
        std::function<void(Result<>)> done;
    };

    static Ws makeStream(Strand strand) {
        if constexpr (kTls) return Ws(strand, clientTlsContext());
        else return Ws(strand);
    }

    tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

    void shutSocket() {
        ErrorCode ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }

    void startDial() {
        if (closing_) return finishDial(fail("连接已关闭"));
        dialTimer_.expires_after(options_.handshakeTimeout);
        dialTimer_.async_wait([self = this->shared_from_this()](ErrorCode ec) {
            if (ec || !self->dialPromise_) return;
            self->dialTimedOut_ = true;
            self->resolver_.cancel();
            self->shutSocket();
        });
        resolver_.async_resolve(endpoint_.host, endpoint_.port,
                                [self = this->shared_from_this()](ErrorCode ec, tcp::resolver::results_type r) {
                                    self->onResolved(ec, std::move(r));
                                });
    }

    void onResolved(ErrorCode ec, tcp::resolver::results_type results) {
        if (ec || dialTimedOut_ || closing_) return dialFailed(ec, fmt::format("解析 {} 失败", endpoint_.host));
        net::async_connect(socket(), results, [self = this->shared_from_this()](ErrorCode ec, const tcp::endpoint&) {
            self->onConnected(ec);
        });
    }

    void onConnected(ErrorCode ec) {
        if (ec || dialTimedOut_ || closing_)
            return dialFailed(ec, fmt::format("连接 {}:{} 失败", endpoint_.host, endpoint_.port));
        ErrorCode ignored;
        socket().set_option(tcp::no_delay(true), ignored);
        if constexpr (kTls) {
            if (auto e = prepareTlsClient(ws_.next_layer(), endpoint_.host))
                return dialFailed(e, "TLS 握手失败");
            ws_.next_layer().async_handshake(ssl::stream_base::client,
                                             [self = this->shared_from_this()](ErrorCode ec) {
                                                 if (ec && !self->dialTimedOut_ && !self->closing_)
                                                     return self->finishDial(fail(
                                                         "TLS 握手失败：{}", tlsFailureText(ec, self->ws_.next_layer())));
                                                 if (ec) return self->dialFailed(ec, "TLS 握手失败");
                                                 self->upgrade();
                                             });
        } else {
            upgrade();
        }
    }

    void upgrade() {
        auto headers = options_.headers;
        ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        ws_.read_message_max(options_.maxMessageBytes);
        ws_.async_handshake(response_, endpoint_.hostHeader, endpoint_.target,
                            [self = this->shared_from_this()](ErrorCode ec) { self->onUpgraded(ec); });
    }

    void onUpgraded(ErrorCode ec) {
        if (ec == websocket::error::upgrade_declined && !dialTimedOut_)
            return finishDial(fail("WebSocket 握手被拒绝（HTTP {}）", response_.result_int()));
        if (ec || dialTimedOut_ || closing_) return dialFailed(ec, "WebSocket 握手失败");
        ws_.control_callback([this](websocket::frame_type, beast::string_view) { activity_ = Clock::now(); });
        open_ = true;
        activity_ = Clock::now();
        armIdleTimer();
        finishDial({});
    }

    void dialFailed(ErrorCode ec, std::string_view stage) {
        if (dialTimedOut_)
            return finishDial(fail("{}：握手超时（{} ms 内未完成）", stage, options_.handshakeTimeout.count()));
        if (closing_) return finishDial(fail("连接已关闭"));
        finishDial(fail("{}：{}", stage, ec.message()));
    }

    void finishDial(Result<> result) {
        dialTimer_.cancel();
        if (!result) shutSocket();
        if (auto p = std::move(dialPromise_)) p->set_value(std::move(result));
        dialPromise_.reset();
    }

    // ---- reading --------------------------------------------------------------------

    void startRead(std::shared_ptr<std::promise<Result<std::string>>> promise) {
        if (closing_ || broken_) return promise->set_value(std::unexpected(endError()));
        if (readPromise_) return promise->set_value(fail("已有读取在进行"));
        readPromise_ = std::move(promise);
        activity_ = Clock::now();
        readBuffer_.clear();
        readSome();
    }

    // Reads a message piece by piece, so that every arriving piece counts as activity.
    void readSome() {
        ws_.async_read_some(readBuffer_, kReadChunk, [self = this->shared_from_this()](ErrorCode ec, std::size_t) {
            self->activity_ = Clock::now();
            if (ec) return self->readFailed(ec);
            if (!self->ws_.is_message_done()) return self->readSome();
            if (self->pushReading_) {
                std::string message = beast::buffers_to_string(self->readBuffer_.data());
                self->readBuffer_.clear();
                self->onMessage_(std::move(message));
                return self->readSome();
            }
            if (auto p = std::move(self->readPromise_))
                p->set_value(beast::buffers_to_string(self->readBuffer_.data()));
            self->readPromise_.reset();
            self->readBuffer_.clear();
        });
    }

    void readFailed(ErrorCode ec) {
        if (!broken_ && !closing_) {
            if (idleTimedOut_)
                broken_ = Error(fmt::format("连接空闲超时：{} ms 内未收到任何数据", options_.idleTimeout.count()));
            else if (ec == websocket::error::message_too_big)
                broken_ = Error(fmt::format("消息过大（超过 {} 字节）", options_.maxMessageBytes));
            else if (ec == websocket::error::closed)
                broken_ = Error(peerClosedText());
            else if (ec == net::error::eof || ec == net::error::connection_reset)
                broken_ = Error(fmt::format("连接被对端断开：{}", ec.message()));
            else
                broken_ = Error(fmt::format("读取失败：{}", ec.message()));
            idleTimer_.cancel();
            failOutbox();
        }
        if (auto p = std::move(readPromise_)) p->set_value(std::unexpected(endError()));
        readPromise_.reset();
        if (pushReading_) {
            pushReading_ = false;
            onMessage_ = nullptr;
            auto end = std::move(onEnd_);
            onEnd_ = nullptr;
            if (end) end(endError());
        }
    }

    std::string peerClosedText() const {
        auto reason = ws_.reason();
        if (reason.reason.empty()) return fmt::format("对端关闭了连接（{}）", static_cast<int>(reason.code));
        return fmt::format("对端关闭了连接（{} {}）", static_cast<int>(reason.code), reason.reason.c_str());
    }

    Error endError() const {
        if (broken_) return *broken_;
        return Error("连接已关闭");
    }

    bool readWaiting() const { return readPromise_ || pushReading_; }
    // Nothing (no message piece, no control frame) arrived while a read was waiting for
    // the idle time: the peer is gone or stuck, so the connection is cut.
    void armIdleTimer() {
        if (options_.idleTimeout.count() <= 0 || closing_ || broken_) return;
        auto base = readWaiting() ? activity_ : Clock::now();
        idleTimer_.expires_at(base + options_.idleTimeout);
        idleTimer_.async_wait([self = this->shared_from_this()](ErrorCode ec) {
            if (ec || self->closing_ || self->broken_) return;
            if (self->readWaiting() && Clock::now() - self->activity_ >= self->options_.idleTimeout) {
                self->idleTimedOut_ = true;
                self->shutSocket();
                return;
            }
            self->armIdleTimer();
        });
    }

    // ---- writing --------------------------------------------------------------------

    void writeNext() {
        if (outbox_.empty() || closing_ || broken_) {
            writing_ = false;
            return;
        }
        writing_ = true;
        auto& front = outbox_.front();
        auto handler = [self = this->shared_from_this()](ErrorCode ec, std::size_t = 0) { self->onWritten(ec); };
        if (front.ping) {
            ws_.async_ping({}, handler);
        } else {
            ws_.text(true);
            ws_.async_write(net::buffer(front.text), handler);
        }
    }

    void onWritten(ErrorCode ec) {
        writing_ = false;
        auto done = std::move(outbox_.front().done);
        outbox_.pop_front();
        if (ec) {
            if (!broken_ && !closing_) broken_ = Error(fmt::format("发送失败：{}", ec.message()));
            if (done) done(std::unexpected(endError()));
            failOutbox();
            return;
        }
        if (done) done({});
        if (closing_) return finishClose();
        writeNext();
    }

    void failOutbox() {
        // The frame being written (the front, while writing_) completes through its handler.
        std::size_t keep = writing_ ? 1 : 0;
        while (outbox_.size() > keep) {
            if (auto& done = outbox_.back().done) done(std::unexpected(endError()));
            outbox_.pop_back();
        }
    }

    // ---- closing --------------------------------------------------------------------

    void doClose() {
        if (closing_) return;
        closing_ = true;
        idleTimer_.cancel();
        if (auto p = std::move(readPromise_)) p->set_value(std::unexpected(endError()));
        readPromise_.reset();
        failOutbox();
        if (dialPromise_) {
            resolver_.cancel();
            shutSocket();
            return;
        }
        if (!open_ || broken_) return shutSocket();
        // A frame still being written to a peer that stopped reading would hold the close
        // handshake back; it gets the grace period, then the socket is cut either way.
        closeTimer_.expires_after(kCloseGrace);
        closeTimer_.async_wait([self = this->shared_from_this()](ErrorCode ec) {
            if (!ec) self->shutSocket();
        });
        if (!writing_) finishClose();
    }

    void finishClose() {
        if (closeStarted_) return;
        closeStarted_ = true;
        ws_.async_close(websocket::close_code::normal, [self = this->shared_from_this()](ErrorCode) {
            self->closeTimer_.cancel();
            self->shutSocket();
        });
    }

    Strand strand_;
    tcp::resolver resolver_;
    Ws ws_;
    net::steady_timer dialTimer_;
    net::steady_timer idleTimer_;
    net::steady_timer closeTimer_;
    WsOptions options_;
    Endpoint endpoint_;
    websocket::response_type response_;

    std::shared_ptr<std::promise<Result<>>> dialPromise_;
    bool dialTimedOut_ = false;
    bool open_ = false;
    bool closing_ = false;
    bool closeStarted_ = false;
    bool idleTimedOut_ = false;
    std::optional<Error> broken_;

    std::shared_ptr<std::promise<Result<std::string>>> readPromise_;
    bool pushReading_ = false;
    std::function<void(std::string)> onMessage_;
    std::function<void(Error)> onEnd_;
    beast::flat_buffer readBuffer_;
    Clock::time_point activity_ = Clock::now();

    std::deque<Outgoing> outbox_;
    bool writing_ = false;
};

template <class Ws>
class Connection final : public WsConnection {
public:
    explicit Connection(std::shared_ptr<Session<Ws>> session) : session_(std::move(session)) {}
    ~Connection() override { close(); }

    Result<std::string> read() override {
        if (onIoThread()) return fail("不能在 I/O 线程上等待网络结果");
        auto promise = std::make_shared<std::promise<Result<std::string>>>();
        auto future = promise->get_future();
        session_->read(std::move(promise));
        return future.get();
    }

    void startReading(std::function<void(std::string)> onMessage, std::function<void(Error)> onEnd) override {
        session_->startReading(std::move(onMessage), std::move(onEnd));
    }
    void post(std::string text, std::function<void(Result<>)> done) override {
        session_->write(std::move(text), false, std::move(done));
    }
    Result<> writeText(std::string text) override { return send(std::move(text), false); }
    Result<> ping() override { return send({}, true); }
    void close() override { session_->close(); }

private:
    Result<> send(std::string text, bool ping) {
        if (onIoThread()) return fail("不能在 I/O 线程上等待网络结果");
        auto promise = std::make_shared<std::promise<Result<>>>();
        auto future = promise->get_future();
        session_->write(std::move(text), ping, [promise](Result<> r) { promise->set_value(std::move(r)); });
        return future.get();
    }

    std::shared_ptr<Session<Ws>> session_;
};

template <class Ws>
Result<std::unique_ptr<WsConnection>> dialWith(Endpoint ep, const WsOptions& options) {
    auto session = std::make_shared<Session<Ws>>(net::make_strand(ioContext()), options);
    auto future = session->dial(std::move(ep));
    // The dial's own timer ends it in time; this wait only guards against a resolver
    // that does not return (getaddrinfo cannot be interrupted).
    if (future.wait_for(options.handshakeTimeout + std::chrono::seconds(2)) == std::future_status::timeout) {
        session->close();
        return fail("握手超时（{} ms 内未完成）", options.handshakeTimeout.count());
    }
    if (auto r = future.get(); !r) return std::unexpected(r.error());
    return std::unique_ptr<WsConnection>(std::make_unique<Connection<Ws>>(std::move(session)));
}

}  // namespace

Result<std::unique_ptr<WsConnection>> wsDial(const std::string& url, const WsOptions& options) {
    if (onIoThread()) return fail("不能在 I/O 线程上等待网络结果");
    auto ep = parseEndpoint(url);
    if (!ep) return std::unexpected(ep.error());
    if (ep->tls) return dialWith<TlsWs>(std::move(*ep), options);
    return dialWith<PlainWs>(std::move(*ep), options);
}

}  // namespace orvinex::platform
