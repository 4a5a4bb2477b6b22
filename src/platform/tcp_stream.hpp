#pragma once
// A raw TCP or TLS connection with a deadline, for hand-made protocol exchanges
// (the WebSocket connection test speaks its own handshake over it).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvinex::platform {

class TcpStream {
public:
    virtual ~TcpStream() = default;
    // All operations fail once the deadline set by connect (or setDeadline) passes.
    virtual void setDeadline(std::chrono::steady_clock::time_point deadline) = 0;
    virtual void clearDeadline() = 0;
    virtual Result<> writeAll(std::string_view data) = 0;
    // Reads up to and including the first line feed, through a buffer of `maxBytes`.
    virtual Result<std::string> readLine(std::size_t maxBytes = 4096) = 0;
    // Reads exactly n bytes (bytes already buffered by readLine come first).
    virtual Result<std::string> readExactly(std::size_t n) = 0;
    virtual void close() = 0;
};

// Opens a TCP connection to host:port within the timeout; with `tls`, a TLS session with the
// system's trust store, `host` as server name (SNI) and host name verification.
// The timeout also becomes the deadline of the whole exchange.
Result<std::unique_ptr<TcpStream>> tcpConnect(const std::string& host, uint16_t port, bool tls,
                                              std::chrono::milliseconds timeout);

}  // namespace orvinex::platform
