#include "platform/ws_listener.hpp"

#include <algorithm>
#include <charconv>
#include <future>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/strings.hpp"
#include "base/url.hpp"
#include "platform/cloexec.hpp"
#include "platform/io.hpp"
#include "platform/ws_accept.hpp"

namespace orvinex::platform {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

constexpr std::uint32_t kMaxHeaderBytes = 16 * 1024;

}  // namespace

std::string WsUpgradeRequest::header(std::string_view lowerName) const {
    auto it = headers.find(std::string(lowerName));
    return it == headers.end() ? std::string() : it->second;
}

std::optional<std::string> WsUpgradeRequest::queryParam(std::string_view name) const {
    const auto q = target.find('?');
    if (q == std::string::npos) return std::nullopt;
    return findQueryValue(std::string_view(target).substr(q + 1), name);
}

Result<ListenAddress> parseListenAddress(std::string_view text) {
    const std::string t = trim(text);
    const auto colon = t.rfind(':');
    if (colon == std::string::npos || colon == 0) return fail("监听地址应写作 主机:端口（如 127.0.0.1:8080）：{}", t);
    std::string host = t.substr(0, colon);
    if (host.front() == '[') {
        if (host.back() != ']') return fail("监听地址无效：{}", t);
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return fail("IPv6 监听地址须写在方括号内（如 [::1]:8080）：{}", t);
    }
    const std::string_view digits = std::string_view(t).substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535 || host.empty())
        return fail("监听地址的端口无效：{}", t);
    ErrorCode bad;
    (void)net::ip::make_address(host, bad);
    if (bad) return fail("监听地址须为 IP 地址：{}", t);
    return ListenAddress{host, static_cast<uint16_t>(port)};
}

// One accepted TCP connection until its upgrade request is answered.
class UpgradeHandshake : public std::enable_shared_from_this<UpgradeHandshake> {
public:
    UpgradeHandshake(tcp::socket socket, std::shared_ptr<WsListener::Core> core)
        : stream_(std::move(socket)), core_(std::move(core)) {}
    void start();

private:
    void onRead(ErrorCode ec);
    void refuse(const WsRefusal& refusal);

    beast::tcp_stream stream_;
    std::shared_ptr<WsListener::Core> core_;
    beast::flat_buffer buffer_;
    http::request_parser<http::string_body> parser_;
    WsUpgradeRequest seen_;
};

struct WsListener::Core : std::enable_shared_from_this<WsListener::Core> {
    WsOptions options;
    WsListenerHandlers handlers;
    std::mutex mu;
    std::shared_ptr<tcp::acceptor> acceptor;
    uint16_t port = 0;
    bool stopped = false;

    bool isStopped() {
        std::lock_guard lock(mu);
        return stopped;
    }

    void accept() {
        std::shared_ptr<tcp::acceptor> a;
        {
            std::lock_guard lock(mu);
            if (stopped || !acceptor) return;
            a = acceptor;
        }
        asyncAcceptCloexec(*a, net::make_strand(ioContext()), [self = shared_from_this(), a](ErrorCode ec, tcp::socket s) {
            {
                std::lock_guard lock(self->mu);
                if (self->stopped || !a->is_open()) return;
            }
            if (!ec) std::make_shared<UpgradeHandshake>(std::move(s), self)->start();
            self->accept();
        });
    }
};

void UpgradeHandshake::start() {
    ErrorCode ec;
    auto remote = stream_.socket().remote_endpoint(ec);
    seen_.remote = ec ? std::string() : remote.address().to_string();
    parser_.header_limit(kMaxHeaderBytes);
    parser_.body_limit(0);
    stream_.expires_after(core_->options.handshakeTimeout);
    http::async_read(stream_, buffer_, parser_, [self = shared_from_this()](ErrorCode ec, std::size_t) { self->onRead(ec); });
}

void UpgradeHandshake::onRead(ErrorCode ec) {
    if (ec) {
        ErrorCode ignored;
        stream_.socket().close(ignored);
        return;
    }
    auto head = std::make_shared<WsUpgradeHead>(parser_.release());
    seen_.target = std::string(head->target());
    for (const auto& field : *head) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        seen_.headers[name] = std::string(field.value());
    }
    if (!beast::websocket::is_upgrade(*head)) return refuse({426, "WebSocket upgrade required"});
    if (core_->isStopped()) return refuse({503, "not listening"});
    std::optional<WsRefusal> refusal;
    if (core_->handlers.admit) refusal = core_->handlers.admit(seen_);
    if (refusal) return refuse(*refusal);
    stream_.expires_never();
    wsAcceptUpgrade(stream_.release_socket(), std::move(head), core_->options,
                    [core = core_, seen = seen_](Result<std::unique_ptr<WsConnection>> conn) {
                        if (core->handlers.upgraded) core->handlers.upgraded(std::move(conn), seen);
                    });
}

void UpgradeHandshake::refuse(const WsRefusal& refusal) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(refusal.status));
    res->set(http::field::server, core_->options.userAgent);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = refusal.body;
    res->keep_alive(false);
    res->prepare_payload();
    http::async_write(stream_, *res, [self = shared_from_this(), res](ErrorCode, std::size_t) {
        ErrorCode ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        self->stream_.socket().close(ignored);
    });
}

WsListener::WsListener(WsOptions options, WsListenerHandlers handlers) : core_(std::make_shared<Core>()) {
    core_->options = std::move(options);
    core_->handlers = std::move(handlers);
}

WsListener::~WsListener() { stop(); }

Result<> WsListener::listen(const std::string& host, uint16_t port) {
    std::lock_guard lock(core_->mu);
    if (core_->stopped) return fail("服务已停止");
    if (core_->acceptor) return fail("服务已在监听");
    ErrorCode ec;
    auto address = net::ip::make_address(host, ec);
    if (ec) return fail("监听地址须为 IP 地址：{}", host);
    auto acceptor = std::make_shared<tcp::acceptor>(ioContext());
    ec = listenCloexec(*acceptor, tcp::endpoint(address, port));
    if (ec) return fail("监听 {}:{} 失败：{}", host, port, ec.message());
    core_->port = acceptor->local_endpoint(ec).port();
    core_->acceptor = std::move(acceptor);
    net::post(ioContext(), [core = core_] { core->accept(); });
    return {};
}

uint16_t WsListener::port() const {
    std::lock_guard lock(core_->mu);
    return core_->port;
}

void WsListener::stop() {
    std::shared_ptr<tcp::acceptor> acceptor;
    {
        std::lock_guard lock(core_->mu);
        if (core_->stopped) return;
        core_->stopped = true;
        acceptor = std::move(core_->acceptor);
    }
    if (!acceptor) return;
    // Closed on the I/O context, where its pending accept lives; the port is free when stop
    // returns (unless called on an I/O thread, which cannot wait for it).
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    net::post(ioContext(), [acceptor, closed] {
        ErrorCode ignored;
        acceptor->close(ignored);
        closed->set_value();
    });
    if (!ioContext().get_executor().running_in_this_thread()) done.wait_for(std::chrono::seconds(5));
}

}  // namespace orvinex::platform
