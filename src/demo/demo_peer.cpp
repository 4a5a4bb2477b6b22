#include "demo/demo_peer.hpp"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/strings.hpp"
#include "platform/cloexec.hpp"
#include "platform/crypto.hpp"

namespace orvinex::demo {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

class Session;

}  // namespace

struct DemoPeer::Core {
    net::io_context io;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::thread thread;
    uint16_t port = 0;
    std::string token;
    DemoGroup* group = nullptr;
    std::function<void(const std::string&)> show;
    std::set<std::shared_ptr<Session>> sessions;  // touched on the peer's thread only
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool ready = false;
    bool stopped = false;
    std::chrono::steady_clock::time_point lastActivity{};  // guarded by mu

    void touch() {
        std::lock_guard lock(mu);
        lastActivity = std::chrono::steady_clock::now();
        cv.notify_all();
    }

    void accept();
    void showLines(const std::vector<std::string>& lines) {
        if (!show) return;
        for (const auto& l : lines) show(l);
    }
    void pushAll(std::string text);
};

namespace {

// Whether the request carries the token: the query's access_token first, then the bearer
// header (as NapCat reads them).
bool tokenMatches(const http::request<http::string_body>& req, const std::string& token) {
    std::string_view target(req.target().data(), req.target().size());
    std::string given;
    if (auto q = target.find('?'); q != std::string_view::npos) {
        std::string_view query = target.substr(q + 1);
        while (!query.empty()) {
            const auto amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            if (pair.starts_with("access_token=")) given = std::string(pair.substr(13));
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        }
    }
    if (given.empty()) {
        std::string_view auth(req[http::field::authorization].data(), req[http::field::authorization].size());
        if (auth.starts_with("Bearer ")) given = std::string(auth.substr(7));
    }
    return platform::constantTimeEqual(given, token);
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, DemoPeer::Core& core) : ws_(std::move(socket)), core_(core) {}

    void start() {
        http::async_read(ws_.next_layer(), buffer_, request_,
                         [self = shared_from_this()](ErrorCode ec, std::size_t) { self->onRequest(ec); });
    }

    void send(std::string text) {
        out_.push_back(std::move(text));
        if (!writing_ && open_) writeNext();
    }

    void close() {
        ErrorCode ignored;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        ws_.next_layer().close(ignored);
        end();
    }

private:
    void onRequest(ErrorCode ec) {
        if (ec) return end();
        if (!websocket::is_upgrade(request_) && request_.method() == http::verb::get) {
            std::string_view target(request_.target().data(), request_.target().size());
            if (target.starts_with("/g?")) return serveAvatar(target);
        }
        if (!websocket::is_upgrade(request_) || !tokenMatches(request_, core_.token)) {
            auto res = std::make_shared<http::response<http::string_body>>(http::status::unauthorized, 11);
            res->set(http::field::content_type, "application/json");
            res->body() = R"({"status":"failed","retcode":1403,"message":"token验证失败"})";
            res->prepare_payload();
            res->keep_alive(false);
            http::async_write(ws_.next_layer(), *res, [self = shared_from_this(), res](ErrorCode, std::size_t) {
                self->close();
            });
            return;
        }
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(5);
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.read_message_max(64u << 20);
        ws_.async_accept(request_, [self = shared_from_this()](ErrorCode ec) { self->onAccepted(ec); });
    }

    // The avatar service's address form: "/g?b=qq&nk=<number>&s=<size>".
    void serveAvatar(std::string_view target) {
        int64_t qq = 0;
        int size = 100;
        std::string_view query = target.substr(3);
        while (!query.empty()) {
            const auto amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            if (pair.starts_with("nk=")) qq = parseInt64(pair.substr(3)).value_or(0);
            if (pair.starts_with("s=")) size = static_cast<int>(parseInt64(pair.substr(2)).value_or(100));
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        }
        auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, 11);
        auto jpeg = avatarJpeg(qq, size);
        if (jpeg) {
            res->set(http::field::content_type, "image/jpeg");
            res->body() = std::move(*jpeg);
        } else {
            res->result(http::status::internal_server_error);
            res->body() = jpeg.error().message();
        }
        res->prepare_payload();
        res->keep_alive(false);
        http::async_write(ws_.next_layer(), *res, [self = shared_from_this(), res](ErrorCode, std::size_t) {
            self->close();
        });
    }

    void onAccepted(ErrorCode ec) {
        if (ec) return end();
        open_ = true;
        // Like NapCat on "/": the lifecycle event first.
        Json hello{{"time", static_cast<int64_t>(std::time(nullptr))},
                   {"self_id", kDemoSelf},
                   {"post_type", "meta_event"},
                   {"meta_event_type", "lifecycle"},
                   {"sub_type", "connect"}};
        out_.push_front(dumpCompact(hello));
        writeNext();
        read();
    }

    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](ErrorCode ec, std::size_t) {
            if (ec) return self->end();
            std::string text = beast::buffers_to_string(self->buffer_.data());
            self->buffer_.consume(self->buffer_.size());
            self->answer(text);
            self->read();
        });
    }

    void answer(const std::string& text) {
        Json frame = Json::parse(text, nullptr, false);
        if (frame.is_discarded() || !frame.is_object()) {
            send(dumpCompact(Json{{"status", "failed"},
                                  {"retcode", 1400},
                                  {"data", nullptr},
                                  {"message", "json parse error"},
                                  {"wording", "json parse error"},
                                  {"echo", nullptr}}));
            return;
        }
        const std::string action = frame.value("action", "");
        const Json params = frame.contains("params") ? frame["params"] : Json::object();
        core_.touch();
        ActionOutcome outcome = core_.group->handle(action, params);
        Json reply{{"status", outcome.retcode == 0 ? "ok" : "failed"}, {"retcode", outcome.retcode}};
        if (outcome.withData) reply["data"] = outcome.data;
        reply["message"] = outcome.message;
        reply["wording"] = outcome.message;
        reply["echo"] = frame.contains("echo") ? frame["echo"] : Json("");
        reply["stream"] = "normal-action";
        send(dumpCompact(reply));
        core_.showLines(outcome.lines);
        for (const auto& e : outcome.events) core_.pushAll(dumpCompact(e));
        if (action == "get_login_info") {
            std::lock_guard lock(core_.mu);
            core_.ready = true;
            core_.cv.notify_all();
        }
    }

    void writeNext() {
        if (out_.empty() || !open_) {
            writing_ = false;
            return;
        }
        writing_ = true;
        ws_.text(true);
        ws_.async_write(net::buffer(out_.front()), [self = shared_from_this()](ErrorCode ec, std::size_t) {
            if (!self->out_.empty()) self->out_.pop_front();
            if (ec || !self->open_) {
                self->writing_ = false;
                self->out_.clear();
                return self->end();
            }
            self->writeNext();
        });
    }

    // The frame being written stays queued until its write completes.
    void end() {
        open_ = false;
        if (!writing_) out_.clear();
        core_.sessions.erase(shared_from_this());
    }

    websocket::stream<tcp::socket> ws_;
    DemoPeer::Core& core_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    std::deque<std::string> out_;
    bool writing_ = false;
    bool open_ = false;
};

}  // namespace

void DemoPeer::Core::accept() {
    platform::asyncAcceptCloexec(*acceptor, io.get_executor(), [this](ErrorCode ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
        if (!ec) {
            auto session = std::make_shared<Session>(std::move(socket), *this);
            sessions.insert(session);
            session->start();
        }
        accept();
    });
}

void DemoPeer::Core::pushAll(std::string text) {
    touch();
    for (const auto& s : std::set<std::shared_ptr<Session>>(sessions)) s->send(text);
}

DemoPeer::DemoPeer(DemoGroup& group, std::function<void(const std::string&)> show)
    : group_(group), core_(std::make_shared<Core>()) {
    core_->group = &group_;
    core_->show = std::move(show);
}

DemoPeer::~DemoPeer() { stop(); }

Result<> DemoPeer::start() {
    auto random = platform::randomBytes(16);
    if (!random) return wrap(random.error(), "生成令牌失败: {}");
    token_ = platform::hexEncode(*random);
    core_->token = token_;
    try {
        core_->acceptor = std::make_unique<tcp::acceptor>(core_->io);
        tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
        if (auto ec = platform::listenCloexec(*core_->acceptor, endpoint)) throw boost::system::system_error(ec);
        core_->port = core_->acceptor->local_endpoint().port();
    } catch (const std::exception& e) {
        return fail("体验群无法监听 127.0.0.1: {}", e.what());
    }
    core_->accept();
    core_->thread = std::thread([core = core_.get()] {
        auto work = net::make_work_guard(core->io);
        for (;;) {
            try {
                core->io.run();
                return;
            } catch (const std::exception& e) {
                if (core->show) core->show(std::string("（体验群内部错误：") + e.what() + "）");
            }
        }
    });
    return {};
}

void DemoPeer::stop() {
    {
        std::lock_guard lock(core_->mu);
        if (core_->stopped || !core_->thread.joinable()) {
            core_->stopped = true;
            return;
        }
        core_->stopped = true;
    }
    net::post(core_->io, [core = core_.get()] {
        ErrorCode ignored;
        core->acceptor->close(ignored);
        for (const auto& s : std::set<std::shared_ptr<Session>>(core->sessions)) s->close();
        core->sessions.clear();
    });
    // Let the closing handlers run, then end the loop.
    net::post(core_->io, [core = core_.get()] { core->io.stop(); });
    core_->thread.join();
}

std::string DemoPeer::url() const { return "ws://127.0.0.1:" + std::to_string(core_->port) + "/"; }

std::string DemoPeer::avatarBase() const { return "http://127.0.0.1:" + std::to_string(core_->port); }

std::size_t DemoPeer::push(const Json& event) {
    auto text = std::make_shared<std::string>(dumpCompact(event));
    auto sent = std::make_shared<std::promise<std::size_t>>();
    auto count = sent->get_future();
    {
        std::lock_guard lock(core_->mu);
        if (core_->stopped) return 0;
    }
    net::post(core_->io, [core = core_.get(), text, sent] {
        core->pushAll(*text);
        sent->set_value(core->sessions.size());
    });
    if (count.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return 0;
    try {
        return count.get();
    } catch (const std::future_error&) {
        return 0;  // the loop ended before it ran
    }
}

void DemoPeer::waitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds bound) const {
    using SteadyClock = std::chrono::steady_clock;
    const auto deadline = SteadyClock::now() + bound;
    std::unique_lock lock(core_->mu);
    for (;;) {
        const auto now = SteadyClock::now();
        const auto calmFrom = core_->lastActivity + quiet;
        if (now >= calmFrom || now >= deadline || core_->stopped) return;
        core_->cv.wait_until(lock, std::min(calmFrom, deadline));
    }
}

bool DemoPeer::waitReady(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(core_->mu);
    return core_->cv.wait_for(lock, timeout, [this] { return core_->ready; });
}

}  // namespace orvinex::demo
