#include "platform/ws_client.hpp"

#include <future>
#include <mutex>
#include <optional>
#include <type_traits>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/strings.hpp"
#include "platform/cloexec.hpp"
#include "platform/first_line_tap.hpp"
#include "platform/ws_endpoint.hpp"
#include "platform/io.hpp"
#include "platform/tls.hpp"
#include "platform/wire_buffer.hpp"

namespace orvinex::platform {

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;
// The executor a connection's handlers run on, one after the other: the I/O context itself
// while one thread runs it, else a strand of its own.
using Strand = std::conditional_t<kIoThreads == 1, net::io_context::executor_type, net::strand<net::io_context::executor_type>>;

Strand connectionExecutor() { return Strand(ioContext().get_executor()); }

// The socket names its executor type (the connection's strand): no type-erased executor is
// copied on every operation.
using Socket = net::basic_stream_socket<tcp, Strand>;
using Plain = FirstLineTap<Socket>;
using Tls = FirstLineTap<ssl::stream<Socket>>;

// A close handshake with a peer that does not answer is cut off after this long.
constexpr auto kCloseGrace = std::chrono::milliseconds(1500);
// The receive buffer starts this big and grows only for a bigger message; after one over
// kKeepBuffer it goes back to its usual size.
constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr std::size_t kKeepBuffer = 1024 * 1024;
// Beast masks outgoing payloads through a buffer of this size.
constexpr std::size_t kWriteBuffer = 64 * 1024;

bool onIoThread() { return ioContext().get_executor().running_in_this_thread(); }

// What a failed upgrade means to the operator.
std::string upgradeFailure(ErrorCode ec, int status) {
    if (ec == websocket::error::upgrade_declined) return fmt::format("WebSocket 握手被拒绝（HTTP {}）", status);
    if (ec == websocket::error::no_connection || ec == websocket::error::no_connection_upgrade ||
        ec == websocket::error::no_upgrade || ec == websocket::error::no_upgrade_websocket)
        return "WebSocket 握手失败：对端未同意升级为 WebSocket";
    if (ec == websocket::error::no_sec_accept || ec == websocket::error::bad_sec_accept)
        return "WebSocket 握手失败：Sec-WebSocket-Accept 不符";
    return fmt::format("WebSocket 握手失败：{}", ec.message());
}

bool peerEnded(ErrorCode ec) {
    return ec == net::error::eof || ec == net::error::connection_reset || ec == http::error::end_of_stream ||
           ec == ssl::error::stream_truncated;
}

// One connection: a Beast WebSocket stream (client role) over TCP or TLS, with a layer
// between them that reads ahead and gathers writes (wire_buffer.hpp). Every member is used on
// the connection's strand only; the public side posts to it and, where it waits, waits on a
// promise in the caller's thread.
template <class Next>
class Session : public std::enable_shared_from_this<Session<Next>> {
public:
    static constexpr bool kTls = std::is_same_v<Next, Tls>;

    Session(Strand strand, WsOptions options)
        : strand_(strand),
          resolver_(strand),
          ws_(makeStream(strand)),
          dialTimer_(strand),
          silenceTimer_(strand),
          closeTimer_(strand),
          options_(std::move(options)) {}

    std::future<Result<>> dial(WsEndpoint ep) {
        auto promise = std::make_shared<std::promise<Result<>>>();
        auto future = promise->get_future();
        net::post(strand_, [self = this->shared_from_this(), ep = std::move(ep), promise]() mutable {
            self->dialPromise_ = std::move(promise);
            self->endpoint_ = std::move(ep);
            self->startDial();
        });
        return future;
    }

    // Only meaningful once the dial's future is ready.
    const WsDialReport& report() const { return report_; }

    void read(std::shared_ptr<std::promise<Result<std::string>>> promise) {
        net::post(strand_, [self = this->shared_from_this(), promise = std::move(promise)]() mutable {
            if (self->closing_ || self->broken_) return promise->set_value(std::unexpected(self->endError()));
            if (self->readWaiting()) return promise->set_value(fail("已有读取在进行"));
            self->readPromise_ = std::move(promise);
            self->startRead();
        });
    }

    void startReading(std::function<void(std::string_view)> onMessage, std::function<void(Error)> onEnd,
                      std::function<void()> onIdle) {
        net::post(strand_, [self = this->shared_from_this(), onMessage = std::move(onMessage),
                            onEnd = std::move(onEnd), onIdle = std::move(onIdle)]() mutable {
            if (self->closing_ || self->broken_ || self->readWaiting()) {
                onEnd(self->readWaiting() ? Error("已有读取在进行") : self->endError());
                return;
            }
            self->onMessage_ = std::move(onMessage);
            self->onEnd_ = std::move(onEnd);
            if (onIdle) self->wire().onDrained(std::move(onIdle));
            self->pushReading_ = true;
            self->startRead();
        });
    }

    // Frames handed in while a hand-over to the strand is already on its way go with it:
    // a busy sender costs the I/O thread one wake-up per batch, not one per frame.
    void write(std::string text, bool ping, std::function<void(Result<>)> done) {
        Outgoing out{std::move(text), std::move(done), ping};
        handOver([&](std::vector<Outgoing>& handed) { handed.push_back(std::move(out)); });
    }

    void writeAll(std::vector<WsConnection::Post> posts) {
        handOver([&](std::vector<Outgoing>& handed) {
            for (auto& p : posts) handed.push_back({std::move(p.text), std::move(p.done), false});
        });
    }

    void close() {
        net::post(strand_, [self = this->shared_from_this()] { self->doClose(); });
    }

private:
    struct Outgoing {
        std::string text;
        std::function<void(Result<>)> done;
        bool ping = false;
    };

    using Stream = websocket::stream<WireBuffer<Next>, false>;

    static Stream makeStream(Strand strand) {
        if constexpr (kTls) return Stream(strand, clientTlsContext());
        else return Stream(strand);
    }

    Socket& socket() { return beast::get_lowest_layer(ws_); }
    WireBuffer<Next>& wire() { return ws_.next_layer(); }
    Next& tap() { return ws_.next_layer().next_layer(); }

    void cutSocket() {
        ErrorCode ignored;
        socket().shutdown(Socket::shutdown_both, ignored);
        socket().close(ignored);
    }

    // ---- dial ----------------------------------------------------------------------

    void startDial() {
        if (closing_) return finishDial(fail("连接已关闭"));
        dialTimer_.expires_after(options_.handshakeTimeout);
        dialTimer_.async_wait([self = this->shared_from_this()](ErrorCode ec) {
            if (ec || !self->dialPromise_) return;
            self->dialTimedOut_ = true;
            self->resolver_.cancel();
            self->cutSocket();
        });
        resolver_.async_resolve(endpoint_.host, endpoint_.port,
                                [self = this->shared_from_this()](ErrorCode ec, tcp::resolver::results_type r) {
                                    self->onResolved(ec, std::move(r));
                                });
    }

    void onResolved(ErrorCode ec, tcp::resolver::results_type results) {
        if (ec || dialTimedOut_ || closing_) return dialFailed(ec, fmt::format("解析 {} 失败", endpoint_.host));
        asyncConnectCloexec(socket(), std::move(results), [self = this->shared_from_this()](ErrorCode ec) {
            self->onConnected(ec);
        });
    }

    void onConnected(ErrorCode ec) {
        if (ec || dialTimedOut_ || closing_)
            return dialFailed(ec, fmt::format("连接 {}:{} 失败", endpoint_.host, endpoint_.port));
        ErrorCode ignored;
        socket().set_option(tcp::no_delay(true), ignored);
        if constexpr (kTls) {
            auto& tls = tap().next_layer();
            if (auto e = prepareTlsClient(tls, endpoint_.host)) return dialFailed(e, "TLS 握手失败");
            tls.async_handshake(ssl::stream_base::client, [self = this->shared_from_this()](ErrorCode ec) {
                if (ec && !self->dialTimedOut_ && !self->closing_) {
                    self->report_.cause = tlsFailureText(ec, self->tap().next_layer());
                    return self->finishDial(fail("TLS 握手失败：{}", self->report_.cause));
                }
                if (ec) return self->dialFailed(ec, "TLS 握手失败");
                self->upgrade();
            });
        } else {
            upgrade();
        }
    }

    void upgrade() {
        report_.connected = true;
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
        timeouts.handshake_timeout = options_.handshakeTimeout;
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator(
            [headers = options_.headers, agent = options_.userAgent](websocket::request_type& req) {
                // Beast fills in the upgrade fields; they are put back in the usual order,
                // followed by ours.
                const std::string key(req[http::field::sec_websocket_key]);
                const std::string host(req[http::field::host]);
                for (auto f : {http::field::host, http::field::upgrade, http::field::connection,
                               http::field::sec_websocket_key, http::field::sec_websocket_version, http::field::user_agent})
                    req.erase(f);
                req.insert(http::field::host, host);
                req.insert(http::field::upgrade, "websocket");
                req.insert(http::field::connection, "Upgrade");
                req.insert(http::field::sec_websocket_key, key);
                req.insert(http::field::sec_websocket_version, "13");
                for (const auto& [name, value] : headers) req.insert(name, value);
                req.insert(http::field::user_agent, agent);
            }));
        ws_.text(true);
        ws_.auto_fragment(false);
        ws_.write_buffer_bytes(kWriteBuffer);
        ws_.read_message_max(options_.maxMessageBytes);
        // Every frame from the peer, control frames too, is a sign of life.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            activity_ = Clock::now();
            if (kind != websocket::frame_type::close) return;
            // Beast answers and then waits for the peer to end TCP: for the grace at most.
            peerClosed_ = true;
            armCloseTimer();
        });
        ws_.async_handshake(response_, endpoint_.hostHeader, endpoint_.target,
                            [self = this->shared_from_this()](ErrorCode ec) { self->onUpgraded(ec); });
    }

    void onUpgraded(ErrorCode ec) {
        report_.statusLine = tap().firstLine();
        tap().stopTapping();
        // The answer's head was read unless the failure came from below the WebSocket layer.
        if (!ec || ec.category() == websocket::make_error_code(websocket::error::closed).category())
            report_.status = response_.result_int();
        if (dialTimedOut_ || closing_) return dialFailed(ec, "WebSocket 握手失败");
        if (ec && peerEnded(ec) && report_.statusLine.empty()) {
            report_.cause = "连接已被对端关闭";
            return finishDial(fail("WebSocket 握手失败：{}", report_.cause));
        }
        if (ec) {
            report_.cause = ec.message();
            return finishDial(fail("{}", upgradeFailure(ec, report_.status)));
        }
        // No extension was offered, so none may be in use.
        if (response_.count(http::field::sec_websocket_extensions) > 0)
            return finishDial(fail("WebSocket 握手失败：对端使用了未协商的扩展"));
        response_ = {};
        // Once open, Beast's own timer is off: with it on, a timeout during a close handshake
        // that overlaps a pending read trips Beast 1.74's assertion in read_some_op (Beast
        // issue #2264). The silence rule and the close grace are our own timers.
        websocket::stream_base::timeout none;
        none.handshake_timeout = websocket::stream_base::none();
        none.idle_timeout = websocket::stream_base::none();
        none.keep_alive_pings = false;
        ws_.set_option(none);
        buffer_.reserve(kReadBuffer);
        open_ = true;
        activity_ = Clock::now();
        armSilenceTimer();
        finishDial({});
    }

    void dialFailed(ErrorCode ec, std::string_view stage) {
        if (dialTimedOut_) {
            report_.cause = fmt::format("握手超时（{} ms 内未完成）", options_.handshakeTimeout.count());
            return finishDial(fail("{}：{}", stage, report_.cause));
        }
        if (closing_) return finishDial(fail("连接已关闭"));
        report_.cause = ec.message();
        finishDial(fail("{}：{}", stage, report_.cause));
    }

    void finishDial(Result<> result) {
        dialTimer_.cancel();
        if (!result) cutSocket();
        if (auto p = std::move(dialPromise_)) p->set_value(std::move(result));
        dialPromise_.reset();
    }

    // ---- reading --------------------------------------------------------------------

    bool readWaiting() const { return readPromise_ || pushReading_; }

    // `fresh`: no message just came (whose arrival already set the time of the last activity).
    void startRead(bool fresh = true) {
        if (reading_) return;
        if (fresh) activity_ = Clock::now();
        reading_ = true;
        ws_.async_read(buffer_, [self = this->shared_from_this()](ErrorCode ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(ErrorCode ec) {
        reading_ = false;
        if (ec) return readFailed(ec);
        activity_ = Clock::now();
        const auto data = buffer_.data();
        const std::string_view message(static_cast<const char*>(data.data()), data.size());
        if (closing_) {
            // Messages that come while our close is under way are dropped.
        } else if (pushReading_) {
            onMessage_(message);
        } else if (auto p = std::move(readPromise_)) {
            readPromise_.reset();
            p->set_value(std::string(message));
        }
        buffer_.consume(buffer_.size());
        if (buffer_.capacity() > kKeepBuffer) {
            buffer_.shrink_to_fit();
            buffer_.reserve(kReadBuffer);
        }
        // While closing, the push reader reads on until the close handshake ends the read.
        if (pushReading_ && !broken_) startRead(false);
    }

    void readFailed(ErrorCode ec) {
        if (!broken_ && !closing_) {
            if (idleTimedOut_) {
                broken_ = Error(fmt::format("连接空闲超时：{} ms 内未收到任何数据", options_.idleTimeout.count()));
            } else if (ec == websocket::error::closed || peerClosed_) {
                // The peer's close frame came (its TCP end may have been waited for in vain).
                const auto& reason = ws_.reason();
                const int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
                const std::string text(reason.reason.data(), reason.reason.size());
                broken_ = Error(text.empty() ? fmt::format("对端关闭了连接（{}）", code)
                                             : fmt::format("对端关闭了连接（{} {}）", code, text));
            } else if (ec == websocket::error::message_too_big) {
                broken_ = Error(fmt::format("消息过大（超过 {} 字节）", options_.maxMessageBytes));
            } else if (peerEnded(ec)) {
                broken_ = Error(fmt::format("连接被对端断开：{}", ec.message()));
            } else {
                broken_ = Error(fmt::format("读取失败：{}", ec.message()));
            }
            failQueued();
        }
        silenceTimer_.cancel();
        // Beast has torn the connection down or failed the stream; the socket goes either way.
        cutSocket();
        closeTimer_.cancel();
        endReading();
    }

    // The reading side is over: a waiting read and the push reader learn why, once.
    void endReading() {
        if (auto p = std::move(readPromise_)) p->set_value(std::unexpected(endError()));
        readPromise_.reset();
        if (pushReading_) {
            pushReading_ = false;
            // The callbacks may hold what holds this connection: let go of them.
            onMessage_ = nullptr;
            wire().onDrained(nullptr);
            auto end = std::move(onEnd_);
            onEnd_ = nullptr;
            if (end) end(endError());
        }
    }

    Error endError() const { return broken_ ? *broken_ : Error("连接已关闭"); }

    // The silence rule: nothing at all (no message, no control frame) arrived for the idle
    // time while a read was waiting: the peer is gone or stuck, so the connection is cut.
    void armSilenceTimer() {
        if (options_.idleTimeout.count() <= 0 || closing_ || broken_) return;
        auto base = readWaiting() ? activity_ : Clock::now();
        silenceTimer_.expires_at(base + options_.idleTimeout);
        silenceTimer_.async_wait([self = this->shared_from_this()](ErrorCode ec) {
            if (ec || self->closing_ || self->broken_) return;
            if (self->readWaiting() && Clock::now() - self->activity_ >= self->options_.idleTimeout) {
                self->idleTimedOut_ = true;
                self->cutSocket();
                return;
            }
            self->armSilenceTimer();
        });
    }

    // ---- writing: one queue, one write at a time ------------------------------------

    template <class Add>
    void handOver(Add add) {
        bool post = false;
        {
            std::lock_guard lock(handMu_);
            add(handed_);
            post = !handOverQueued_;
            handOverQueued_ = true;
        }
        if (post) net::post(strand_, [self = this->shared_from_this()] { self->takeHanded(); });
    }

    void takeHanded() {
        std::vector<Outgoing> handed;
        {
            std::lock_guard lock(handMu_);
            handed.swap(handed_);
            handOverQueued_ = false;
        }
        if (closing_ || broken_ || !open_) {
            for (auto& out : handed)
                if (out.done) out.done(std::unexpected(endError()));
            return;
        }
        for (auto& out : handed) queue_.push_back(std::move(out));
        if (!writing_) writeQueued();
    }

    // Every queued frame is framed by Beast into the gathering layer, and all of them leave in
    // one write; frames queued meanwhile wait for the next.
    void writeQueued() {
        if (queue_.empty()) return;
        std::vector<Outgoing> batch;
        batch.swap(queue_);
        ErrorCode ec;
        for (auto& out : batch) {
            if (out.ping) ws_.ping({}, ec);
            else ws_.write(net::buffer(out.text), ec);
            if (ec) break;
        }
        writing_ = true;
        wire().flush([self = this->shared_from_this(), batch = std::move(batch), ec](ErrorCode sent) mutable {
            self->onWritten(ec ? ec : sent, batch);
        });
    }

    void onWritten(ErrorCode ec, std::vector<Outgoing>& batch) {
        writing_ = false;
        if (ec) {
            if (!broken_ && !closing_) broken_ = Error(fmt::format("发送失败：{}", ec.message()));
            for (auto& out : batch)
                if (out.done) out.done(std::unexpected(endError()));
            failQueued();
            if (!closing_) cutSocket();
            return;
        }
        for (auto& out : batch)
            if (out.done) out.done({});
        if (!closing_ && !broken_) writeQueued();
    }

    // Fails what waits for the next write (the one under way completes through its handler).
    void failQueued() {
        for (auto& out : queue_)
            if (out.done) out.done(std::unexpected(endError()));
        queue_.clear();
    }

    // ---- closing --------------------------------------------------------------------

    // A close handshake that has not ended within the grace is cut off.
    void armCloseTimer() {
        if (closeTimerArmed_) return;
        closeTimerArmed_ = true;
        closeTimer_.expires_after(kCloseGrace);
        closeTimer_.async_wait([self = this->shared_from_this()](ErrorCode ec) {
            if (!ec) self->cutSocket();
        });
    }

    void doClose() {
        if (closing_) return;
        closing_ = true;
        silenceTimer_.cancel();
        if (auto p = std::move(readPromise_)) p->set_value(std::unexpected(endError()));
        readPromise_.reset();
        failQueued();
        if (dialPromise_) {
            resolver_.cancel();
            cutSocket();
            return;
        }
        if (!open_ || broken_) return cutSocket();
        armCloseTimer();
        ws_.async_close(websocket::close_code::normal, [self = this->shared_from_this()](ErrorCode) {
            self->cutSocket();
            self->closeTimer_.cancel();
            self->endReading();
        });
    }

    Strand strand_;
    net::ip::basic_resolver<tcp, Strand> resolver_;
    Stream ws_;
    net::steady_timer dialTimer_;
    net::steady_timer silenceTimer_;
    net::steady_timer closeTimer_;
    bool closeTimerArmed_ = false;
    WsOptions options_;
    WsEndpoint endpoint_;
    websocket::response_type response_;
    WsDialReport report_;
    std::shared_ptr<std::promise<Result<>>> dialPromise_;
    bool dialTimedOut_ = false;
    bool open_ = false;
    bool closing_ = false;  // we close: no more reads or writes are taken
    bool idleTimedOut_ = false;
    bool peerClosed_ = false;  // the peer's close frame arrived
    std::optional<Error> broken_;
    // Reading: one buffer, reused for every message.
    beast::flat_buffer buffer_;
    bool reading_ = false;
    std::shared_ptr<std::promise<Result<std::string>>> readPromise_;
    bool pushReading_ = false;
    std::function<void(std::string_view)> onMessage_;
    std::function<void(Error)> onEnd_;
    Clock::time_point activity_ = Clock::now();
    // Writing: frames waiting for the write under way (writing_) to end.
    std::vector<Outgoing> queue_;
    bool writing_ = false;
    // Frames written from other threads, waiting for the strand (see write()).
    std::mutex handMu_;
    std::vector<Outgoing> handed_;
    bool handOverQueued_ = false;
};

template <class Next>
class Connection final : public WsConnection {
public:
    explicit Connection(std::shared_ptr<Session<Next>> session) : session_(std::move(session)) {}
    ~Connection() override { close(); }

    Result<std::string> read() override {
        if (onIoThread()) return fail("不能在 I/O 线程上等待网络结果");
        auto promise = std::make_shared<std::promise<Result<std::string>>>();
        auto future = promise->get_future();
        session_->read(std::move(promise));
        return future.get();
    }

    void startReading(std::function<void(std::string_view)> onMessage, std::function<void(Error)> onEnd,
                      std::function<void()> onIdle) override {
        session_->startReading(std::move(onMessage), std::move(onEnd), std::move(onIdle));
    }
    void post(std::string text, std::function<void(Result<>)> done) override {
        session_->write(std::move(text), false, std::move(done));
    }
    void postAll(std::vector<Post> posts) override {
        if (!posts.empty()) session_->writeAll(std::move(posts));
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

    std::shared_ptr<Session<Next>> session_;
};

template <class Next>
Result<std::unique_ptr<WsConnection>> dialWith(WsEndpoint ep, const WsOptions& options, WsDialReport* report) {
    auto session = std::make_shared<Session<Next>>(connectionExecutor(), options);
    auto future = session->dial(std::move(ep));
    // The dial's own timer ends it in time; this wait only guards against a resolver
    // that does not return (getaddrinfo cannot be interrupted).
    if (future.wait_for(options.handshakeTimeout + std::chrono::seconds(2)) == std::future_status::timeout) {
        session->close();
        const auto cause = fmt::format("握手超时（{} ms 内未完成）", options.handshakeTimeout.count());
        if (report) report->cause = cause;
        return fail("{}", cause);
    }
    auto result = future.get();
    if (report) *report = session->report();
    if (!result) return std::unexpected(result.error());
    return std::unique_ptr<WsConnection>(std::make_unique<Connection<Next>>(std::move(session)));
}

}  // namespace

Result<std::unique_ptr<WsConnection>> wsDial(const std::string& url, const WsOptions& options, WsDialReport* report) {
    if (onIoThread()) return fail("不能在 I/O 线程上等待网络结果");
    auto ep = parseWsEndpoint(url);
    if (!ep) return std::unexpected(ep.error());
    // A header that would end the line early could smuggle in other headers.
    if (!upgradeHeadersSafe(*ep, options)) return fail("WebSocket 握手失败：请求头含有换行或非法字符");
    if (ep->tls) return dialWith<Tls>(std::move(*ep), options, report);
    return dialWith<Plain>(std::move(*ep), options, report);
}

}  // namespace orvinex::platform
