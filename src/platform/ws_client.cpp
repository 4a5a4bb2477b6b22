#include "platform/ws_client.hpp"

#include <deque>
#include <future>
#include <optional>
#include <type_traits>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <sys/random.h>

#include "base/strings.hpp"
#include "base/url.hpp"
#include "platform/cloexec.hpp"
#include "platform/crypto.hpp"
#include "platform/io.hpp"
#include "platform/tls.hpp"
#include "platform/ws_frame.hpp"

namespace orvinex::platform {

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Strand = net::strand<net::io_context::executor_type>;

using TlsStream = ssl::stream<tcp::socket>;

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

// Reads ask for at least this much room; the buffer grows only for a bigger frame.
constexpr std::size_t kReadBuffer = 64 * 1024;
// A read is never started with less room than this.
constexpr std::size_t kMinReadRoom = 4096;
// After a big message the buffer goes back to its usual size once it is empty.
constexpr std::size_t kKeepBuffer = 1024 * 1024;
// Frames queued while a write is under way go out together, up to this many bytes.
constexpr std::size_t kWriteBatch = 256 * 1024;

// Bytes from the kernel's secure random source (no library state to set up for it).
void systemRandom(void* out, std::size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::random_device rd;  // getrandom is missing only on very old kernels
            for (; n > 0; --n) *p++ = static_cast<unsigned char>(rd());
            return;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
}

bool headerSafe(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

bool equalsNoCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

// A header's value of an answer, as a trimmed view.
template <class Fields>
std::string_view headerValue(const Fields& fields, http::field name) {
    auto v = fields[name];
    return trimView(std::string_view(v.data(), v.size()));
}

// True when a comma-separated header value holds `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        auto comma = value.find(',');
        auto item = trimView(value.substr(0, comma));
        if (equalsNoCase(item, token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// Mask keys come from the secure random source, a batch at a time.
class MaskKeys {
public:
    uint32_t next() {
        if (used_ == keys_.size()) refill();
        return keys_[used_++];
    }

private:
    void refill() {
        systemRandom(keys_.data(), sizeof keys_);
        used_ = 0;
    }
    std::array<uint32_t, 64> keys_{};
    std::size_t used_ = keys_.size();
};

// One connection over a TCP socket or a TLS stream. Every member is used on the strand only;
// the public side posts to it and waits on a promise in the caller's thread.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
public:
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

    Session(Strand strand, WsOptions options)
        : strand_(strand),
          resolver_(strand),
          stream_(makeStream(strand)),
          dialTimer_(strand),
          idleTimer_(strand),
          closeTimer_(strand),
          options_(std::move(options)),
          reader_(options_.maxMessageBytes) {}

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

    void read(std::shared_ptr<std::promise<Result<std::string>>> promise) {
        net::post(strand_, [self = this->shared_from_this(), promise = std::move(promise)]() mutable {
            self->startRead(std::move(promise));
        });
    }

    void startReading(std::function<void(std::string_view)> onMessage, std::function<void(Error)> onEnd) {
        net::post(strand_, [self = this->shared_from_this(), onMessage = std::move(onMessage),
                            onEnd = std::move(onEnd)]() mutable {
            if (self->closing_ || self->broken_ || self->readWaiting()) {
                onEnd(self->readWaiting() ? Error("已有读取在进行") : self->endError());
                return;
            }
            self->onMessage_ = std::move(onMessage);
            self->onEnd_ = std::move(onEnd);
            self->pushReading_ = true;
            self->activity_ = Clock::now();
            self->pump();
        });
    }

    // The frame is built (and masked) on the caller's thread; the strand only queues it.
    // Frames handed in while a hand-over to the strand is already on its way go with it:
    // a busy sender costs the I/O thread one wake-up per batch, not one per frame.
    void write(std::string text, bool ping, std::function<void(Result<>)> done) {
        Outgoing out{encode(text, ping ? ws::Opcode::Ping : ws::Opcode::Text), std::move(done)};
        handOver([&](std::vector<Outgoing>& handed) { handed.push_back(std::move(out)); });
    }

    void writeAll(std::vector<WsConnection::Post> posts) {
        std::vector<Outgoing> frames;
        frames.reserve(posts.size());
        for (auto& p : posts) frames.push_back({encode(p.text, ws::Opcode::Text), std::move(p.done)});
        handOver([&](std::vector<Outgoing>& handed) {
            for (auto& out : frames) handed.push_back(std::move(out));
        });
    }

    void close() {
        net::post(strand_, [self = this->shared_from_this()] { self->doClose(); });
    }

private:
    struct Outgoing {
        std::string frame;
        std::function<void(Result<>)> done;
        bool close = false;  // our close frame: once written, the peer's answer is awaited
    };

    static Stream makeStream(Strand strand) {
        if constexpr (kTls) return Stream(strand, clientTlsContext());
        else return Stream(strand);
    }

    tcp::socket& socket() {
        if constexpr (kTls) return stream_.next_layer();
        else return stream_;
    }

    // On the strand: queues the frames handed in by write(), in the order they came.
    std::string encode(std::string_view payload, ws::Opcode op) {
        std::string frame;
        frame.reserve(payload.size() + 14);
        ws::appendClientFrame(frame, op, payload, nextMaskKey());
        return frame;
    }

    // Adds frames to those handed over; the strand takes them all with one call, started
    // by the first frame that finds none on the way.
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
        if (closing_ || broken_) {
            for (auto& out : handed)
                if (out.done) out.done(std::unexpected(endError()));
            return;
        }
        for (auto& out : handed) outbox_.push_back(std::move(out));
        writeNext();
    }

    uint32_t nextMaskKey() {
        std::lock_guard lock(maskMu_);
        return masks_.next();
    }

    void shutSocket() {
        ErrorCode ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
        socketShut_ = true;
    }

    // ---- dial ----------------------------------------------------------------------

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
            if (auto e = prepareTlsClient(stream_, endpoint_.host)) return dialFailed(e, "TLS 握手失败");
            stream_.async_handshake(ssl::stream_base::client, [self = this->shared_from_this()](ErrorCode ec) {
                if (ec && !self->dialTimedOut_ && !self->closing_)
                    return self->finishDial(fail("TLS 握手失败：{}", tlsFailureText(ec, self->stream_)));
                if (ec) return self->dialFailed(ec, "TLS 握手失败");
                self->upgrade();
            });
        } else {
            upgrade();
        }
    }

    void upgrade() {
        char key[16];
        systemRandom(key, sizeof key);
        key_ = base64Encode(std::string_view(key, sizeof key));
        std::string& req = request_;
        req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\nUser-Agent: Orvinex\r\n",
                          endpoint_.target, endpoint_.hostHeader, key_);
        bool safe = headerSafe(endpoint_.target) && headerSafe(endpoint_.hostHeader);
        for (const auto& [name, value] : options_.headers) {
            safe = safe && !name.empty() && headerSafe(name) && headerSafe(value) && name.find(':') == std::string::npos;
            req += fmt::format("{}: {}\r\n", name, value);
        }
        req += "\r\n";
        // A header that would end the line early could smuggle in other headers.
        if (!safe) return finishDial(fail("WebSocket 握手失败：请求头含有换行或非法字符"));
        net::async_write(stream_, net::buffer(request_), [self = this->shared_from_this()](ErrorCode ec, std::size_t) {
            self->request_.clear();
            if (ec || self->dialTimedOut_ || self->closing_) return self->dialFailed(ec, "WebSocket 握手失败");
            self->parser_.emplace();
            self->parser_->skip(false);
            http::async_read_header(self->stream_, self->handshakeBuffer_, *self->parser_,
                                    [self](ErrorCode ec, std::size_t) { self->onUpgraded(ec); });
        });
    }

    void onUpgraded(ErrorCode ec) {
        if (ec || dialTimedOut_ || closing_) return dialFailed(ec, "WebSocket 握手失败");
        const auto& res = parser_->get();
        if (res.result_int() != 101) return finishDial(fail("WebSocket 握手被拒绝（HTTP {}）", res.result_int()));
        if (!equalsNoCase(headerValue(res, http::field::upgrade), "websocket") ||
            !hasToken(headerValue(res, http::field::connection), "upgrade"))
            return finishDial(fail("WebSocket 握手失败：对端未同意升级为 WebSocket"));
        if (headerValue(res, http::field::sec_websocket_accept) != ws::acceptKeyFor(key_))
            return finishDial(fail("WebSocket 握手失败：Sec-WebSocket-Accept 不符"));
        if (!headerValue(res, http::field::sec_websocket_extensions).empty())
            return finishDial(fail("WebSocket 握手失败：对端使用了未协商的扩展"));
        // Bytes after the answer's header are already frames.
        const auto rest = handshakeBuffer_.data();
        ensureSpace(rest.size());
        tail_ = net::buffer_copy(net::buffer(buffer_.get(), capacity_), rest);
        handshakeBuffer_ = {};
        parser_.reset();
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
        if (readWaiting()) return promise->set_value(fail("已有读取在进行"));
        readPromise_ = std::move(promise);
        activity_ = Clock::now();
        pump();
    }

    bool readWaiting() const { return readPromise_ || pushReading_; }

    // Room for at least `n` more bytes after the buffered ones (and never less than a read's
    // usual room), moving what is buffered to the front first.
    void ensureSpace(std::size_t n) {
        n = std::max(n, kMinReadRoom);
        if (head_ == tail_) head_ = tail_ = 0;
        if (capacity_ - tail_ >= n) return;
        const std::size_t kept = tail_ - head_;
        if (capacity_ >= kept + n && head_ > 0) {
            std::memmove(buffer_.get(), buffer_.get() + head_, kept);
        } else {
            const std::size_t size = std::max({kReadBuffer, kept + n, capacity_ * 2});
            std::unique_ptr<char[]> bigger(new char[size]);
            if (kept > 0) std::memcpy(bigger.get(), buffer_.get() + head_, kept);
            buffer_ = std::move(bigger);
            capacity_ = size;
        }
        head_ = 0;
        tail_ = kept;
    }

    // Hands out what the buffer holds, then reads more while someone is waiting.
    void pump() {
        if (!takeBuffered() || reading_ || socketShut_) return;
        if (!readWaiting() && !awaitingCloseReply_) return;
        if (head_ == tail_ && capacity_ > kKeepBuffer) {
            buffer_.reset();
            capacity_ = 0;
            head_ = tail_ = 0;
        }
        const std::size_t wanted = reader_.wanted();
        ensureSpace(wanted > tail_ - head_ ? wanted - (tail_ - head_) : 0);
        reading_ = true;
        stream_.async_read_some(net::buffer(buffer_.get() + tail_, capacity_ - tail_),
                                [self = this->shared_from_this()](ErrorCode ec, std::size_t n) { self->onRead(ec, n); });
    }

    void onRead(ErrorCode ec, std::size_t n) {
        reading_ = false;
        activity_ = Clock::now();
        if (ec) return readFailed(ec);
        tail_ += n;
        pump();
    }

    // Takes whole frames out of the buffer. False when the reading stops here: the waiting
    // read got its message, or the connection ended.
    bool takeBuffered() {
        while (head_ < tail_) {
            if (!readWaiting() && !awaitingCloseReply_) return false;
            auto step = reader_.next(std::string_view(buffer_.get() + head_, tail_ - head_), incoming_);
            if (!step) {
                fault(step.error());
                return false;
            }
            if (step->used == 0) break;
            head_ += step->used;
            if (!step->got) continue;
            switch (incoming_.kind) {
                case ws::Incoming::Kind::Ping:
                    queueControl(ws::Opcode::Pong, incoming_.body);
                    continue;
                case ws::Incoming::Kind::Pong:
                    continue;
                case ws::Incoming::Kind::Close:
                    peerClosed();
                    return false;
                case ws::Incoming::Kind::Message:
                    break;
            }
            if (awaitingCloseReply_ && !readWaiting()) continue;  // closing: messages are dropped
            if (pushReading_) {
                onMessage_(incoming_.body);
                continue;
            }
            if (auto p = std::move(readPromise_)) p->set_value(std::string(incoming_.body));
            readPromise_.reset();
            return false;
        }
        return true;
    }

    void queueControl(ws::Opcode op, std::string_view payload, bool isClose = false) {
        if (socketShut_) return;
        Outgoing out;
        ws::appendClientFrame(out.frame, op, payload, nextMaskKey());
        out.close = isClose;
        outbox_.push_back(std::move(out));
        writeNext();
    }

    // The peer broke the protocol: the connection is dropped at once.
    void fault(const Error& why) {
        if (!broken_ && !closing_) broken_ = Error(why.message().starts_with("消息过大")
                                                       ? why.message()
                                                       : fmt::format("读取失败：{}", why.message()));
        idleTimer_.cancel();
        failOutbox();
        shutSocket();
        endReading();
    }

    void peerClosed() {
        if (!broken_ && !closing_) {
            broken_ = Error(incoming_.closeReason.empty()
                                ? fmt::format("对端关闭了连接（{}）", incoming_.closeCode)
                                : fmt::format("对端关闭了连接（{} {}）", incoming_.closeCode, incoming_.closeReason));
        }
        idleTimer_.cancel();
        endReading();
        if (closeQueued_) {
            // Our own close was under way: the handshake is complete.
            closeTimer_.cancel();
            return shutSocket();
        }
        // Answer with the same code, then cut the socket (after the grace at the latest).
        failOutbox();
        closeQueued_ = true;
        const uint16_t code = incoming_.closeCode == 1005 ? 1000 : incoming_.closeCode;
        queueControl(ws::Opcode::Close, ws::closePayload(code), true);
        armCloseTimer();
    }

    void readFailed(ErrorCode ec) {
        if (!broken_ && !closing_) {
            if (idleTimedOut_)
                broken_ = Error(fmt::format("连接空闲超时：{} ms 内未收到任何数据", options_.idleTimeout.count()));
            else if (ec == net::error::eof || ec == net::error::connection_reset || isTruncated(ec))
                broken_ = Error(fmt::format("连接被对端断开：{}", ec.message()));
            else
                broken_ = Error(fmt::format("读取失败：{}", ec.message()));
            idleTimer_.cancel();
            failOutbox();
        }
        if (!socketShut_) shutSocket();
        endReading();
    }

    static bool isTruncated(ErrorCode ec) {
        if constexpr (kTls) return ec == ssl::error::stream_truncated;
        else return false;
    }

    // The reading side is over: a waiting read and the push reader learn why, once.
    void endReading() {
        awaitingCloseReply_ = false;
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

    Error endError() const {
        if (broken_) return *broken_;
        return Error("连接已关闭");
    }

    // Nothing (no frame, no control frame) arrived while a read was waiting for the idle
    // time: the peer is gone or stuck, so the connection is cut.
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

    // Writes what is queued, several frames in one go when more than one waits.
    void writeNext() {
        if (writing_ > 0 || outbox_.empty() || socketShut_) return;
        std::size_t bytes = 0;
        batch_.clear();
        for (const auto& out : outbox_) {
            if (!batch_.empty() && bytes + out.frame.size() > kWriteBatch) break;
            batch_.emplace_back(out.frame.data(), out.frame.size());
            bytes += out.frame.size();
            if (batch_.size() == kMaxBatchFrames) break;
        }
        writing_ = batch_.size();
        net::async_write(stream_, batch_, [self = this->shared_from_this()](ErrorCode ec, std::size_t) {
            self->onWritten(ec);
        });
    }

    void onWritten(ErrorCode ec) {
        std::vector<std::function<void(Result<>)>> done;
        bool closeWritten = false;
        for (std::size_t i = 0; i < writing_ && !outbox_.empty(); ++i) {
            closeWritten = closeWritten || outbox_.front().close;
            if (outbox_.front().done) done.push_back(std::move(outbox_.front().done));
            outbox_.pop_front();
        }
        writing_ = 0;
        if (ec) {
            if (!broken_ && !closing_) broken_ = Error(fmt::format("发送失败：{}", ec.message()));
            for (auto& d : done) d(std::unexpected(endError()));
            failOutbox();
            if (!socketShut_) shutSocket();
            return;
        }
        for (auto& d : done) d({});
        if (closeWritten) {
            // Our close answered the peer's: nothing more to wait for.
            if (broken_ || !open_) return shutSocket();
            awaitingCloseReply_ = true;
            pump();
        }
        writeNext();
    }

    void failOutbox() {
        // The frames being written complete through their handler.
        while (outbox_.size() > writing_) {
            if (auto& done = outbox_.back().done) done(std::unexpected(endError()));
            outbox_.pop_back();
        }
    }

    // ---- closing --------------------------------------------------------------------

    void armCloseTimer() {
        closeTimer_.expires_after(kCloseGrace);
        closeTimer_.async_wait([self = this->shared_from_this()](ErrorCode ec) {
            if (!ec) self->shutSocket();
        });
    }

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
        if (!open_ || broken_ || closeQueued_) {
            if (!closeQueued_) shutSocket();
            return;
        }
        // A frame still being written to a peer that stopped reading would hold the close
        // handshake back; it gets the grace period, then the socket is cut either way.
        armCloseTimer();
        closeQueued_ = true;
        queueControl(ws::Opcode::Close, ws::closePayload(1000), true);
    }

    static constexpr std::size_t kMaxBatchFrames = 64;

    Strand strand_;
    tcp::resolver resolver_;
    Stream stream_;
    net::steady_timer dialTimer_;
    net::steady_timer idleTimer_;
    net::steady_timer closeTimer_;
    WsOptions options_;
    Endpoint endpoint_;

    // The upgrade.
    std::string key_;
    std::string request_;
    beast::flat_buffer handshakeBuffer_;
    std::optional<http::response_parser<http::empty_body>> parser_;

    std::shared_ptr<std::promise<Result<>>> dialPromise_;
    bool dialTimedOut_ = false;
    bool open_ = false;
    bool closing_ = false;      // we close: no more reads or writes are taken
    bool closeQueued_ = false;  // a close frame of ours is queued or written
    bool awaitingCloseReply_ = false;
    bool socketShut_ = false;
    bool idleTimedOut_ = false;
    std::optional<Error> broken_;

    // Reading: the receive buffer holds bytes [head_, tail_).
    ws::FrameReader reader_;
    ws::Incoming incoming_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    bool reading_ = false;
    std::shared_ptr<std::promise<Result<std::string>>> readPromise_;
    bool pushReading_ = false;
    std::function<void(std::string_view)> onMessage_;
    std::function<void(Error)> onEnd_;
    Clock::time_point activity_ = Clock::now();

    // Writing: the first writing_ frames of the outbox are on their way.
    std::deque<Outgoing> outbox_;
    std::size_t writing_ = 0;
    std::vector<net::const_buffer> batch_;

    std::mutex maskMu_;
    MaskKeys masks_;
    // Frames written from other threads, waiting for the strand (see write()).
    std::mutex handMu_;
    std::vector<Outgoing> handed_;
    bool handOverQueued_ = false;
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

    void startReading(std::function<void(std::string_view)> onMessage, std::function<void(Error)> onEnd) override {
        session_->startReading(std::move(onMessage), std::move(onEnd));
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
    if (ep->tls) return dialWith<TlsStream>(std::move(*ep), options);
    return dialWith<tcp::socket>(std::move(*ep), options);
}

}  // namespace orvinex::platform
