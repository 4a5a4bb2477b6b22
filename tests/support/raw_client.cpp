#include "support/raw_client.hpp"

#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace orvinex::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {
bool connectFrom(tcp::socket& s, uint16_t port, std::string_view source) {
    ErrorCode ec;
    s.open(tcp::v4(), ec);
    if (!ec) s.bind(tcp::endpoint(net::ip::make_address(std::string(source)), 0), ec);
    if (!ec) s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}
}  // namespace

RawClient::RawClient(uint16_t port, std::string_view source) : socket_(io_) {
    connected_ = connectFrom(socket_, port, source);
}

bool RawClient::send(std::string_view bytes) {
    ErrorCode ec;
    net::write(socket_, net::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
}

std::string RawClient::readUntil(std::string_view marker) {
    std::string out;
    char buf[4096];
    for (;;) {
        ErrorCode ec;
        std::size_t n = socket_.read_some(net::buffer(buf), ec);
        out.append(buf, n);
        if (ec || out.find(marker) != std::string::npos) return out;
    }
}

std::string RawClient::readAll(bool* reset) {
    std::string out;
    char buf[4096];
    for (;;) {
        ErrorCode ec;
        std::size_t n = socket_.read_some(net::buffer(buf), ec);
        out.append(buf, n);
        if (ec) {
            if (reset) *reset = ec != net::error::eof;
            return out;
        }
    }
}

bool RawClient::closedByPeer() {
    char c;
    ErrorCode ec;
    socket_.read_some(net::buffer(&c, 1), ec);
    return static_cast<bool>(ec);
}

std::string postWholeBody(uint16_t port, std::string_view path, std::size_t bytes, bool* sendFailed, bool* reset) {
    RawClient c(port);
    *sendFailed = !c.send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                      "Content-Length: {}\r\nConnection: close\r\n\r\n",
                                      path, bytes));
    const std::string chunk(64 * 1024, '[');
    for (std::size_t sent = 0; sent < bytes && !*sendFailed; sent += chunk.size())
        *sendFailed = !c.send(std::string_view(chunk).substr(0, std::min(chunk.size(), bytes - sent)));
    return c.readAll(reset);
}

SlowCrowd::SlowCrowd(uint16_t port, int count, int perAddress, int firstAddress, std::chrono::milliseconds every,
                     SlowPart part, std::string path)
    : port_(port),
      count_(count),
      perAddress_(perAddress),
      firstAddress_(firstAddress),
      every_(every),
      part_(part),
      path_(std::move(path)) {
    thread_ = std::thread([this] { run(); });
}

SlowCrowd::~SlowCrowd() {
    stop_ = true;
    thread_.join();
}

void SlowCrowd::run() {
    net::io_context io;
    struct Conn {
        std::unique_ptr<tcp::socket> socket;
        std::string source;
        bool live = false;
    };
    std::vector<Conn> conns(static_cast<std::size_t>(count_));
    for (int i = 0; i < count_; ++i) conns[static_cast<std::size_t>(i)].source = fmt::format("127.0.0.{}", firstAddress_ + i / perAddress_);
    const std::string start =
        part_ == SlowPart::Header
            ? fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", path_)
            : fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Requested-With: XMLHttpRequest\r\n"
                          "Content-Type: application/json\r\nContent-Length: 60000\r\n\r\n",
                          path_);
    while (!stop_) {
        int live = 0;
        for (auto& c : conns) {
            if (!c.live) {
                c.socket = std::make_unique<tcp::socket>(io);
                c.live = connectFrom(*c.socket, port_, c.source);
                if (c.live) {
                    ErrorCode ec;
                    net::write(*c.socket, net::buffer(start), ec);
                    c.live = !ec;
                }
            } else {
                ErrorCode ec;
                // A closed connection shows when a byte cannot go or the server's FIN is there.
                c.socket->non_blocking(true);
                char b;
                std::size_t n = c.socket->read_some(net::buffer(&b, 1), ec);
                (void)n;
                bool gone = !ec || (ec != net::error::would_block);
                if (!gone) net::write(*c.socket, net::buffer("a", 1), ec);
                c.socket->non_blocking(false);
                if (gone || ec) {
                    c.live = false;
                    closed_.fetch_add(1);
                    c.socket.reset();
                }
            }
            if (c.live) ++live;
        }
        open_.store(live);
        std::this_thread::sleep_for(every_);
    }
}

}  // namespace orvinex::test
