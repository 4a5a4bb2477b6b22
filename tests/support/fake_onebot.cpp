#include "support/fake_onebot.hpp"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket.hpp>

namespace orvinex::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

// A socket whose read completions can be held back: while the gate is shut, whatever a
// read returned waits here, so the WebSocket layer above sees nothing (and answers no
// ping) until the gate opens again. The connection itself stays up.
struct Gate {
    bool shut = false;
    std::vector<std::move_only_function<void()>> held;

    void pass(std::move_only_function<void()> completion) {
        if (shut) held.push_back(std::move(completion));
        else completion();
    }
    void open() {
        shut = false;
        auto pending = std::move(held);
        held.clear();
        for (auto& f : pending) f();
    }
};

// Writes of the socket: those of the WebSocket layer, and raw ones that carry whole frames
// encoded here (a burst of pushed events in a few system calls). A raw write starts only
// while the layer has no write under way, and the layer's writes wait while one runs, so
// frames never interleave on the wire.
struct WriteLock {
    bool raw = false;
    int inflight = 0;  // the layer's writes under way
    std::vector<std::move_only_function<void()>> parked;
};

class GateStream {
public:
    using executor_type = tcp::socket::executor_type;

    GateStream(tcp::socket socket, std::shared_ptr<Gate> gate)
        : socket_(std::move(socket)), gate_(std::move(gate)), writes_(std::make_shared<WriteLock>()) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    tcp::socket& socket() { return socket_; }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return net::async_initiate<Handler, void(ErrorCode, std::size_t)>(
            [this](auto h, const MutableBuffers& b) {
                auto ex = net::get_associated_executor(h, socket_.get_executor());
                socket_.async_read_some(
                    b, net::bind_executor(ex, [gate = gate_, h = std::move(h)](ErrorCode ec, std::size_t n) mutable {
                        gate->pass([h = std::move(h), ec, n]() mutable { h(ec, n); });
                    }));
            },
            handler, buffers);
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return net::async_initiate<Handler, void(ErrorCode, std::size_t)>(
            [this](auto h, const ConstBuffers& b) {
                auto start = [this, b, h = std::move(h)]() mutable {
                    ++writes_->inflight;
                    auto ex = net::get_associated_executor(h, socket_.get_executor());
                    socket_.async_write_some(
                        b, net::bind_executor(ex, [w = writes_, h = std::move(h)](ErrorCode ec, std::size_t n) mutable {
                            --w->inflight;
                            h(ec, n);
                        }));
                };
                if (writes_->raw) writes_->parked.push_back(std::move(start));
                else start();
            },
            handler, buffers);
    }

    // Whether a raw write may start now.
    bool rawReady() const { return !writes_->raw && writes_->inflight == 0; }
    // Writes encoded frames straight to the socket; the handler gets (error, bytes).
    template <class Handler>
    void asyncWriteRaw(std::shared_ptr<const std::string> bytes, Handler handler) {
        writes_->raw = true;
        net::async_write(socket_, net::buffer(*bytes),
                         [w = writes_, bytes, handler = std::move(handler)](ErrorCode ec, std::size_t n) mutable {
                             w->raw = false;
                             auto parked = std::move(w->parked);
                             w->parked.clear();
                             for (auto& start : parked) start();
                             handler(ec, n);
                         });
    }

    friend void beast_close_socket(GateStream& s) {
        ErrorCode ignored;
        s.socket_.close(ignored);
    }
    friend void teardown(beast::role_type role, GateStream& s, ErrorCode& ec) {
        websocket::teardown(role, s.socket_, ec);
    }
    template <class Handler>
    friend void async_teardown(beast::role_type role, GateStream& s, Handler&& handler) {
        websocket::async_teardown(role, s.socket_, std::forward<Handler>(handler));
    }

private:
    tcp::socket socket_;
    std::shared_ptr<Gate> gate_;
    std::shared_ptr<WriteLock> writes_;
};

// One unmasked, unfragmented text frame as a server sends it.
void appendTextFrame(std::string& out, std::string_view payload) {
    out.push_back(static_cast<char>(0x81));
    const std::size_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    out.append(payload);
}

// Pushed frames written together in one raw write, up to about this many bytes.
constexpr std::size_t kPushBatchBytes = 256 * 1024;
constexpr std::size_t kRawAnswerBytes = 4096;

std::string httpResponse(int status, std::string_view contentType, std::string_view body) {
    auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    std::ostringstream out;
    out << "HTTP/1.1 " << status << ' ' << reason << "\r\n"
        << "Content-Type: " << contentType << "\r\n"
        << "Content-Length: " << body.size() << "\r\n"
        << "Connection: close\r\n\r\n"
        << body;
    return out.str();
}

std::string queryValue(std::string_view target, std::string_view key) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (pair.substr(0, pair.find('=')) == key && pair.find('=') != std::string_view::npos)
            return std::string(pair.substr(pair.find('=') + 1));
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return {};
}

}  // namespace

class Session;

struct FakeOneBot::Core {
    mutable std::mutex mu;
    mutable std::condition_variable cv;

    // Behaviour (under mu).
    std::string token;
    TokenRefusal refusal = TokenRefusal::Http401;
    bool lifecycle = false;
    std::optional<int> httpStatus;
    std::optional<std::string> rawAnswer;
    bool refuse = false;
    bool silent = false;
    std::map<std::string, std::deque<Reply>, std::less<>> once;
    std::map<std::string, Responder, std::less<>> scripted;
    Responder fallback;
    std::function<Json(const Json&)> echoTransform;

    // Records (under mu).
    std::vector<ApiCall> calls;
    std::vector<std::string> heads;
    std::size_t open = 0;
    std::size_t accepted = 0;
    std::size_t liveSessions = 0;
    std::size_t pushesQueued = 0;  // pushed frames handed to sessions
    std::size_t pushesDone = 0;    // of those, written or dropped with their connection

    // I/O thread only.
    std::vector<std::weak_ptr<Session>> sessions;
    std::vector<std::shared_ptr<Session>> held;  // accepted while silent, not yet read from
    std::unique_ptr<tcp::acceptor> acceptor;
    uint16_t port = 0;

    // Declared last, so it goes first: handlers it still holds may touch the members above.
    net::io_context io;

    template <class Pred>
    bool waitUntil(std::chrono::milliseconds timeout, Pred pred) const {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, pred);
    }

    // Runs fn on the I/O thread and waits for it.
    template <class Fn>
    auto onIo(Fn fn) -> decltype(fn()) {
        if (io.get_executor().running_in_this_thread()) return fn();
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto future = task.get_future();
        net::post(io, [&task] { task(); });
        return future.get();
    }

    void accept();
    std::vector<std::shared_ptr<Session>> liveList();
};

class Session : public std::enable_shared_from_this<Session> {
public:
    using Core = FakeOneBot::Core;

    Session(Core& core, tcp::socket socket) : core_(core), socket_(std::move(socket)), gate_(std::make_shared<Gate>()) {
        std::lock_guard lock(core_.mu);
        ++core_.liveSessions;
    }
    ~Session() {
        std::lock_guard lock(core_.mu);
        --core_.liveSessions;
        core_.cv.notify_all();
    }

    void start() {
        bool silent;
        {
            std::lock_guard lock(core_.mu);
            silent = core_.silent;
        }
        if (silent) core_.held.push_back(shared_from_this());
        else readHead();
    }

    void send(std::string text) {
        if (!ws_ || ended_ || closeQueued_) return;
        out_.push_back(Outgoing{std::move(text), false});
        if (!writing_) writeNext();
    }

    // Queues pushed frames; false when the session takes no more. Each counts towards the
    // written pushes once it leaves the queue.
    bool sendAll(std::vector<std::string> texts) {
        if (!ws_ || ended_ || closeQueued_) return false;
        for (auto& t : texts) out_.push_back(Outgoing{std::move(t), true});
        if (!writing_) writeNext();
        return true;
    }

    void drop(bool graceful) {
        if (graceful && ws_ && !ended_) {
            closeQueued_ = true;
            if (!writing_) closeGracefully();
            return;
        }
        cut();
    }

    void shut() { gate_->shut = true; }
    void open() { gate_->open(); }
    bool isOpen() const { return counted_ && !ended_; }

private:
    void readHead() {
        net::async_read_until(socket_, net::dynamic_buffer(head_, kMaxHead), "\r\n\r\n",
                              [self = shared_from_this()](ErrorCode ec, std::size_t n) { self->onHead(ec, n); });
    }

    void onHead(ErrorCode ec, std::size_t n) {
        if (ec) return cut();
        std::string head = head_.substr(0, n);
        std::optional<int> httpStatus;
        std::optional<std::string> rawAnswer;
        std::string token;
        TokenRefusal refusal;
        {
            std::lock_guard lock(core_.mu);
            core_.heads.push_back(head);
            httpStatus = core_.httpStatus;
            rawAnswer = core_.rawAnswer;
            token = core_.token;
            refusal = core_.refusal;
            core_.cv.notify_all();
        }
        if (rawAnswer) return answerHttp(*rawAnswer);
        if (httpStatus) return answerHttp(httpResponse(*httpStatus, "text/plain; charset=utf-8", "fake onebot\n"));

        http::request_parser<http::empty_body> parser;
        parser.eager(true);
        ErrorCode parseError;
        parser.put(net::buffer(head), parseError);
        if (parseError || !parser.is_header_done())
            return answerHttp(httpResponse(400, "text/plain", "bad request\n"));
        request_ = parser.release();
        if (!websocket::is_upgrade(request_)) return answerHttp(httpResponse(426, "text/plain", "upgrade required\n"));

        // Like NapCat: the query's access_token first, then the bearer header.
        auto target = request_.target();
        std::string given = queryValue(std::string_view(target.data(), target.size()), "access_token");
        if (given.empty()) {
            std::string_view auth(request_[http::field::authorization].data(), request_[http::field::authorization].size());
            if (auth.starts_with("Bearer ")) given = std::string(auth.substr(7));
        }
        bool refused = !token.empty() && given != token;
        if (refused && refusal == TokenRefusal::Http401)
            return answerHttp(httpResponse(401, "application/json",
                                           R"({"status":"failed","retcode":1403,"message":"token验证失败"})"));
        upgrade(refused);
    }

    void answerHttp(std::string response) {
        auto text = std::make_shared<std::string>(std::move(response));
        net::async_write(socket_, net::buffer(*text), [self = shared_from_this(), text](ErrorCode, std::size_t) {
            ErrorCode ignored;
            self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
            self->linger();
        });
    }

    // Waits for the client to close after an HTTP answer, so it reads the whole response.
    void linger() {
        auto sink = std::make_shared<std::array<char, 1024>>();
        socket_.async_read_some(net::buffer(*sink), [self = shared_from_this(), sink](ErrorCode ec, std::size_t) {
            if (ec) return self->cut();
            self->linger();
        });
    }

    void upgrade(bool refused) {
        ws_.emplace(GateStream(std::move(socket_), gate_));
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(5);  // also bounds our close handshake
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_->set_option(timeouts);
        ws_->read_message_max(256u << 20);
        {
            std::lock_guard lock(core_.mu);
            gate_->shut = core_.silent;
        }
        ws_->async_accept(request_, [self = shared_from_this(), refused](ErrorCode ec) { self->onUpgraded(ec, refused); });
    }

    void onUpgraded(ErrorCode ec, bool refused) {
        if (ec) return cut();
        if (refused) {
            send(dumpCompact(FakeOneBot::fixture("response-error-1403-token.json")));
            return drop(true);
        }
        bool lifecycle;
        {
            std::lock_guard lock(core_.mu);
            counted_ = true;
            ++core_.open;
            ++core_.accepted;
            lifecycle = core_.lifecycle;
            core_.cv.notify_all();
        }
        if (lifecycle) {
            Json event = FakeOneBot::fixture("event-meta-lifecycle-connect.json");
            event["time"] = static_cast<int64_t>(std::time(nullptr));
            send(dumpCompact(event));
        }
        readFrame();
    }

    void readFrame() {
        ws_->async_read(buffer_, [self = shared_from_this()](ErrorCode ec, std::size_t) {
            if (ec) return self->cut();
            std::string text = beast::buffers_to_string(self->buffer_.data());
            self->buffer_.consume(self->buffer_.size());
            self->handleRequest(std::move(text));
            if (!self->ended_) self->readFrame();
        });
    }

    void handleRequest(std::string text) {
        Json frame = Json::parse(text, nullptr, false);
        if (frame.is_discarded() || !frame.is_object()) {
            send(dumpCompact(FakeOneBot::fixture("response-error-1400-bad-json.json")));
            return;
        }
        ApiCall call;
        call.action = frame.value("action", "");
        call.params = frame.contains("params") ? frame["params"] : Json();
        call.echo = frame.contains("echo") ? frame["echo"] : Json();
        call.raw = std::move(text);
        call.at = std::chrono::steady_clock::now();

        std::optional<Reply> reply;
        Responder responder;
        std::function<Json(const Json&)> echoTransform;
        {
            std::lock_guard lock(core_.mu);
            core_.calls.push_back(call);
            core_.cv.notify_all();
            if (auto it = core_.once.find(call.action); it != core_.once.end() && !it->second.empty()) {
                reply = std::move(it->second.front());
                it->second.pop_front();
            } else if (auto s = core_.scripted.find(call.action); s != core_.scripted.end()) {
                responder = s->second;
            } else {
                responder = core_.fallback;
            }
            echoTransform = core_.echoTransform;
        }
        if (!reply) {
            try {
                reply = responder ? responder(call) : Reply::ok();
            } catch (const std::exception& e) {
                reply = Reply::failed(1200, e.what());
            }
        }
        if (reply->silent) return;

        // NapCat answers `echo ?? ''`.
        Json echo = call.echo.is_null() ? Json("") : call.echo;
        if (reply->echo) echo = reply->echo(echo);
        else if (echoTransform) echo = echoTransform(echo);

        OrderedJson response;
        response["status"] = reply->retcode == 0 ? "ok" : reply->retcode == 1 ? "async" : "failed";
        response["retcode"] = reply->retcode;
        if (reply->withData) response["data"] = reply->data;
        response["message"] = reply->message;
        response["wording"] = reply->wording.value_or(reply->message);
        response["echo"] = echo;
        response["stream"] = "normal-action";
        std::string out = dumpCompact(response);

        if (reply->delay.count() <= 0) return send(std::move(out));
        auto timer = std::make_shared<net::steady_timer>(core_.io, reply->delay);
        timers_.push_back(timer);
        timer->async_wait([self = shared_from_this(), timer, out = std::move(out)](ErrorCode ec) mutable {
            std::erase(self->timers_, timer);
            if (!ec) self->send(std::move(out));
        });
    }

    void writeNext() {
        if (out_.empty()) {
            writing_ = false;
            if (closeQueued_) closeGracefully();
            return;
        }
        writing_ = true;
        if (rawWritable(out_.front()) && ws_->next_layer().rawReady()) {
            // A run of pushed frames and small answers goes out in one write.
            // The batch buffer is reused: a fresh one per batch would be fresh pages each time.
            if (!batch_ || batch_.use_count() > 1) batch_ = std::make_shared<std::string>();
            auto bytes = batch_;
            bytes->clear();
            std::size_t frames = 0;
            for (; frames < out_.size() && rawWritable(out_[frames]) && bytes->size() < kPushBatchBytes; ++frames)
                appendTextFrame(*bytes, out_[frames].text);
            ws_->next_layer().asyncWriteRaw(bytes, [self = shared_from_this(), frames](ErrorCode ec, std::size_t) {
                self->onWritten(ec, frames);
            });
            return;
        }
        ws_->text(true);
        ws_->async_write(net::buffer(out_.front().text),
                         [self = shared_from_this()](ErrorCode ec, std::size_t) { self->onWritten(ec, 1); });
    }

    // The first `frames` of the queue were written (or failed to be).
    void onWritten(ErrorCode ec, std::size_t frames) {
        std::size_t pushesDone = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            pushesDone += out_.front().pushed ? 1 : 0;
            out_.pop_front();
        }
        if (ec) {
            writing_ = false;
            // Nothing queued behind a failed write will be written.
            pushesDone += discardQueued();
            countPushesDone(pushesDone);
            return cut();
        }
        countPushesDone(pushesDone);
        writeNext();
    }

    // Empties the write queue; returns how many pushed frames it held.
    std::size_t discardQueued() {
        std::size_t pushed = 0;
        for (const auto& o : out_) pushed += o.pushed ? 1 : 0;
        out_.clear();
        return pushed;
    }

    void countPushesDone(std::size_t n) {
        if (n == 0) return;
        std::lock_guard lock(core_.mu);
        core_.pushesDone += n;
        // Waking the waiters once per frame of a burst would cost more than the write.
        if (core_.pushesDone >= core_.pushesQueued) core_.cv.notify_all();
    }

    void closeGracefully() {
        if (closing_ || ended_) return;
        closing_ = true;
        ws_->async_close(websocket::close_code::normal, [self = shared_from_this()](ErrorCode) { self->cut(); });
    }

    // Ends the session at once: the socket closes, timers stop, held reads are let go.
    void cut() {
        ErrorCode ignored;
        if (ws_) {
            ws_->next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
            ws_->next_layer().socket().close(ignored);
        } else {
            socket_.shutdown(tcp::socket::shutdown_both, ignored);
            socket_.close(ignored);
        }
        for (auto& t : timers_) t->cancel();
        timers_.clear();
        // A write under way finishes (with an error) and empties the queue itself.
        if (!writing_) countPushesDone(discardQueued());
        if (!ended_) {
            ended_ = true;
            std::lock_guard lock(core_.mu);
            if (counted_) --core_.open;
            core_.cv.notify_all();
        }
        gate_->open();
    }

    Core& core_;
    tcp::socket socket_;  // until the upgrade; then inside ws_
    std::shared_ptr<Gate> gate_;
    std::string head_;
    http::request<http::empty_body> request_;
    std::optional<websocket::stream<GateStream>> ws_;
    beast::flat_buffer buffer_;
    struct Outgoing {
        std::string text;
        bool pushed = false;
    };
    // Pushed frames, and answers small enough that the WebSocket layer would send them as one
    // frame too, may be encoded here and batched; larger answers keep the layer's framing.
    static bool rawWritable(const Outgoing& o) { return o.pushed || o.text.size() < kRawAnswerBytes; }
    std::deque<Outgoing> out_;
    std::shared_ptr<std::string> batch_;
    std::vector<std::shared_ptr<net::steady_timer>> timers_;
    bool writing_ = false;
    bool closeQueued_ = false;
    bool closing_ = false;
    bool counted_ = false;
    bool ended_ = false;
};

void FakeOneBot::Core::accept() {
    acceptor->async_accept(io, [this](ErrorCode ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
        if (!ec) {
            bool refused;
            {
                std::lock_guard lock(mu);
                refused = refuse;
            }
            if (refused) {
                ErrorCode ignored;
                socket.close(ignored);
            } else {
                // Like a real peer: small frames leave at once instead of waiting for an
                // acknowledgement (which adds up to 40 ms to a round trip).
                ErrorCode ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                auto session = std::make_shared<Session>(*this, std::move(socket));
                std::erase_if(sessions, [](const auto& w) { return w.expired(); });
                sessions.push_back(session);
                session->start();
            }
        }
        accept();
    });
}

std::vector<std::shared_ptr<Session>> FakeOneBot::Core::liveList() {
    std::vector<std::shared_ptr<Session>> out;
    for (auto& w : sessions)
        if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
}

// ---- Reply ------------------------------------------------------------------------

Reply Reply::ok(Json data) {
    Reply r;
    r.data = std::move(data);
    return r;
}

Reply Reply::failed(int retcode, std::string message) {
    Reply r;
    r.retcode = retcode;
    r.message = std::move(message);
    return r;
}

Reply Reply::none() {
    Reply r;
    r.silent = true;
    return r;
}

Reply Reply::fixture(std::string_view fileName) {
    Json j = FakeOneBot::fixture(fileName);
    Reply r;
    r.retcode = j.value("retcode", 0);
    r.withData = j.contains("data");
    if (r.withData) r.data = j["data"];
    r.message = j.value("message", "");
    if (j.contains("wording")) r.wording = j.value("wording", "");
    return r;
}

Reply Reply::after(std::chrono::milliseconds d) const {
    Reply r = *this;
    r.delay = d;
    return r;
}

Reply Reply::withEcho(std::function<Json(const Json&)> f) const {
    Reply r = *this;
    r.echo = std::move(f);
    return r;
}

// ---- FakeOneBot -------------------------------------------------------------------

FakeOneBot::FakeOneBot(std::string token) : core_(std::make_shared<Core>()) {
    core_->token = std::move(token);
    core_->acceptor = std::make_unique<tcp::acceptor>(core_->io);
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    core_->acceptor->open(endpoint.protocol());
    core_->acceptor->set_option(tcp::acceptor::reuse_address(true));
    core_->acceptor->bind(endpoint);
    core_->acceptor->listen();
    core_->port = core_->acceptor->local_endpoint().port();
    core_->accept();
    thread_ = std::thread([core = core_.get()] {
        auto work = net::make_work_guard(core->io);
        core->io.run();
    });
}

FakeOneBot::~FakeOneBot() {
    core_->onIo([core = core_.get()] {
        ErrorCode ignored;
        core->acceptor->close(ignored);
        {
            std::lock_guard lock(core->mu);
            core->silent = false;
        }
        core->held.clear();
        for (auto& s : core->liveList()) s->drop(false);
    });
    // Sessions end as their last handlers run; a handler stuck elsewhere must not hang the test.
    core_->waitUntil(std::chrono::seconds(5), [this] { return core_->liveSessions == 0; });
    core_->io.stop();
    thread_.join();
    core_->acceptor.reset();
}

uint16_t FakeOneBot::port() const { return core_->port; }

std::string FakeOneBot::url(std::string_view path) const {
    return "ws://127.0.0.1:" + std::to_string(core_->port) + std::string(path);
}

void FakeOneBot::setToken(std::string token) {
    std::lock_guard lock(core_->mu);
    core_->token = std::move(token);
}

void FakeOneBot::setTokenRefusal(TokenRefusal how) {
    std::lock_guard lock(core_->mu);
    core_->refusal = how;
}

void FakeOneBot::setLifecycleEvent(bool on) {
    std::lock_guard lock(core_->mu);
    core_->lifecycle = on;
}

void FakeOneBot::serveHttpStatus(int status) {
    std::lock_guard lock(core_->mu);
    core_->httpStatus = status;
}

void FakeOneBot::serveRaw(std::string bytes) {
    std::lock_guard lock(core_->mu);
    core_->rawAnswer = std::move(bytes);
}

void FakeOneBot::serveWebSocket() {
    std::lock_guard lock(core_->mu);
    core_->httpStatus.reset();
    core_->rawAnswer.reset();
}

void FakeOneBot::script(std::string action, Reply reply) {
    script(std::move(action), Responder([reply = std::move(reply)](const ApiCall&) { return reply; }));
}

void FakeOneBot::script(std::string action, Responder responder) {
    std::lock_guard lock(core_->mu);
    core_->scripted[std::move(action)] = std::move(responder);
}

void FakeOneBot::scriptOnce(std::string action, Reply reply) {
    std::lock_guard lock(core_->mu);
    core_->once[std::move(action)].push_back(std::move(reply));
}

void FakeOneBot::setDefaultReply(Responder responder) {
    std::lock_guard lock(core_->mu);
    core_->fallback = std::move(responder);
}

void FakeOneBot::setEchoTransform(std::function<Json(const Json&)> f) {
    std::lock_guard lock(core_->mu);
    core_->echoTransform = std::move(f);
}

Json FakeOneBot::echoAsNumber(const Json& echo) {
    if (!echo.is_string()) return echo;
    std::string text = echo.get<std::string>();
    auto digits = text.find_first_of("0123456789");
    if (digits == std::string::npos) return echo;
    return std::stoll(text.substr(digits));
}

std::vector<ApiCall> FakeOneBot::calls() const {
    std::lock_guard lock(core_->mu);
    return core_->calls;
}

std::vector<ApiCall> FakeOneBot::calls(std::string_view action) const {
    std::lock_guard lock(core_->mu);
    std::vector<ApiCall> out;
    for (const auto& c : core_->calls)
        if (c.action == action) out.push_back(c);
    return out;
}

std::size_t FakeOneBot::callCount() const {
    std::lock_guard lock(core_->mu);
    return core_->calls.size();
}

std::size_t FakeOneBot::callCount(std::string_view action) const {
    std::lock_guard lock(core_->mu);
    return static_cast<std::size_t>(
        std::count_if(core_->calls.begin(), core_->calls.end(), [&](const ApiCall& c) { return c.action == action; }));
}

void FakeOneBot::clearCalls() {
    std::lock_guard lock(core_->mu);
    core_->calls.clear();
}

std::optional<ApiCall> FakeOneBot::waitForCall(std::string_view action, std::chrono::milliseconds timeout,
                                               std::size_t nth) const {
    std::optional<ApiCall> found;
    core_->waitUntil(timeout, [&] {
        std::size_t seen = 0;
        for (const auto& c : core_->calls)
            if (c.action == action && seen++ == nth) {
                found = c;
                return true;
            }
        return false;
    });
    return found;
}

bool FakeOneBot::waitForCalls(std::size_t n, std::chrono::milliseconds timeout) const {
    return core_->waitUntil(timeout, [&] { return core_->calls.size() >= n; });
}

std::vector<std::string> FakeOneBot::requestHeads() const {
    std::lock_guard lock(core_->mu);
    return core_->heads;
}

std::string FakeOneBot::lastRequestHead() const {
    std::lock_guard lock(core_->mu);
    return core_->heads.empty() ? std::string() : core_->heads.back();
}

std::size_t FakeOneBot::openConnections() const {
    std::lock_guard lock(core_->mu);
    return core_->open;
}

std::size_t FakeOneBot::acceptedTotal() const {
    std::lock_guard lock(core_->mu);
    return core_->accepted;
}

bool FakeOneBot::waitForOpenConnections(std::size_t n, std::chrono::milliseconds timeout) const {
    return core_->waitUntil(timeout, [&] { return core_->open == n; });
}

bool FakeOneBot::waitForAccepted(std::size_t n, std::chrono::milliseconds timeout) const {
    return core_->waitUntil(timeout, [&] { return core_->accepted >= n; });
}

std::size_t FakeOneBot::pushText(std::string text) {
    return pushTexts({std::move(text)});
}

std::size_t FakeOneBot::pushTexts(std::vector<std::string> texts) {
    return core_->onIo([core = core_.get(), texts = std::move(texts)]() mutable {
        std::vector<std::shared_ptr<Session>> open;
        for (auto& s : core->liveList())
            if (s->isOpen()) open.push_back(std::move(s));
        std::size_t n = 0;
        const std::size_t count = texts.size();
        for (std::size_t i = 0; i < open.size(); ++i) {
            // Counted before the session may write (and count) the first of them.
            {
                std::lock_guard lock(core->mu);
                core->pushesQueued += count;
            }
            // The last session takes the frames themselves: a burst is not copied in the
            // measured window.
            if (open[i]->sendAll(i + 1 == open.size() ? std::move(texts) : texts)) {
                ++n;
            } else {
                std::lock_guard lock(core->mu);
                core->pushesQueued -= count;
            }
        }
        return n;
    });
}

bool FakeOneBot::waitForPushesWritten(std::chrono::milliseconds timeout) const {
    return core_->waitUntil(timeout, [&] { return core_->pushesDone >= core_->pushesQueued; });
}

void FakeOneBot::dropAll(bool graceful) {
    core_->onIo([core = core_.get(), graceful] {
        for (auto& s : core->liveList()) s->drop(graceful);
        core->held.clear();
    });
}

void FakeOneBot::refuseNew(bool on) {
    std::lock_guard lock(core_->mu);
    core_->refuse = on;
}

void FakeOneBot::goSilent() {
    core_->onIo([core = core_.get()] {
        {
            std::lock_guard lock(core->mu);
            core->silent = true;
        }
        for (auto& s : core->liveList()) s->shut();
    });
}

void FakeOneBot::resume() {
    core_->onIo([core = core_.get()] {
        {
            std::lock_guard lock(core->mu);
            core->silent = false;
        }
        auto held = std::move(core->held);
        core->held.clear();
        for (auto& s : core->liveList()) s->open();
        for (auto& s : held) s->start();
    });
}

Json FakeOneBot::fixture(std::string_view fileName) {
    std::string path = std::string(ORVINEX_FIXTURES_DIR) + "/onebot-v11/" + std::string(fileName);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("fixture not found: " + path);
    std::stringstream text;
    text << in.rdbuf();
    Json j = Json::parse(text.str(), nullptr, false);
    if (j.is_discarded()) throw std::runtime_error("fixture is not JSON: " + path);
    return j;
}

}  // namespace orvinex::test
