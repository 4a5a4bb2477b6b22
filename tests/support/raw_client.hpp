#pragma once
// Raw TCP clients for the server tests: one that sends bytes and reads what comes back, from
// a chosen loopback source address (127.0.0.x, so tests can be many clients), and a crowd
// of slow clients that keep their connections busy with a byte now and then.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace orvinex::test {

class RawClient {
public:
    explicit RawClient(uint16_t port, std::string_view source = "127.0.0.1");
    // False when the connection was refused or reset.
    bool send(std::string_view bytes);
    // Reads until `marker` appears in what was read, or the peer closes.
    std::string readUntil(std::string_view marker);
    // Reads until the peer closes (or resets); `reset` tells which.
    std::string readAll(bool* reset = nullptr);
    // True when the peer closed the connection.
    bool closedByPeer();
    bool connected() const { return connected_; }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    bool connected_ = false;
};

// What a caller that sends a POST with a body of `bytes` to `path` in one go, and only then
// reads, gets back: the answer's bytes; `sendFailed` set when the server reset the connection
// while the body was still going out, `reset` when reading ended in a reset.
std::string postWholeBody(uint16_t port, std::string_view path, std::size_t bytes, bool* sendFailed, bool* reset);

// Where a slow client is slow: in its request's header, or in its body (after a complete
// header announcing a body that never comes whole).
enum class SlowPart { Header, Body };

// `count` connections, spread over the loopback addresses 127.0.0.<first>…, each sending the
// start of a request and then one byte (of the header or the body) every `every`, never
// finishing; a connection the server closes is opened again. Stops (and closes all) when
// destroyed.
class SlowCrowd {
public:
    SlowCrowd(uint16_t port, int count, int perAddress, int firstAddress, std::chrono::milliseconds every,
              SlowPart part = SlowPart::Header, std::string path = "/");
    ~SlowCrowd();
    // Connections the server has accepted and not closed yet (a byte went through lately).
    int open() const { return open_.load(); }
    // Connections the server has closed so far.
    int closedByServer() const { return closed_.load(); }

private:
    void run();
    uint16_t port_;
    int count_;
    int perAddress_;
    int firstAddress_;
    std::chrono::milliseconds every_;
    SlowPart part_;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<int> open_{0};
    std::atomic<int> closed_{0};
    std::thread thread_;
};

}  // namespace orvinex::test
