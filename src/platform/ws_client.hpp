#pragma once
// WebSocket client (ws:// and wss://) over Boost.Beast. Reads and writes run as async
// operations on the connection's strand; callers on other threads block only their own
// thread while waiting for a result. No Beast or Asio type leaks out of this header.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace orvinex::platform {

struct WsOptions {
    // Extra request headers of the upgrade request (e.g. Authorization).
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds handshakeTimeout{45'000};
    // Close the connection when nothing at all (no frame, no pong) arrived for this long;
    // a half-open connection would otherwise keep a read waiting for many minutes.
    std::chrono::milliseconds idleTimeout{90'000};
    // Largest message accepted; a bigger one ends the connection with an error.
    std::size_t maxMessageBytes = 64u << 20;
    std::string userAgent = "Orvinex";
};

// What a dial saw of the peer, also when it failed: the connection test reports from it.
struct WsDialReport {
    bool connected = false;  // the TCP connection (and TLS, for wss) was established
    int status = 0;          // HTTP status of the upgrade answer; 0 when no whole answer head came
    std::string statusLine;  // the answer's first line as received (up to 4096 bytes, no line end)
    std::string cause;       // why the dial failed, without the stage ("连接已被对端关闭", …)
};

class WsConnection {
public:
    virtual ~WsConnection() = default;
    // Waits for the next complete message (text or binary). Only one thread reads.
    // Fails once the connection is closed, broken or idle for too long.
    virtual Result<std::string> read() = 0;
    // Hands every message from now on to onMessage, in order, on an I/O thread (it must not
    // block; the view is valid during the call only); then onEnd once with the reason the
    // connection ended. onIdle (optional) runs whenever every message received so far has
    // been handed over and the connection waits for more bytes (at most once per read from
    // the network, so a caller can wake its consumer once per batch). Use instead of read().
    virtual void startReading(std::function<void(std::string_view)> onMessage, std::function<void(Error)> onEnd,
                              std::function<void()> onIdle = {}) = 0;
    // Queues a text frame without waiting; `done` (optional) gets the outcome on an I/O thread.
    virtual void post(std::string text, std::function<void(Result<>)> done = {}) = 0;
    struct Post {
        std::string text;
        std::function<void(Result<>)> done;
    };
    // Queues several text frames in order, handed to the I/O thread in one go. Frames queued
    // while a write is under way leave together in the next one (one system call).
    virtual void postAll(std::vector<Post> posts) = 0;
    // Queues a text frame and waits until it is written (or the write failed).
    // Safe from any thread; frames are written in the order they were queued.
    virtual Result<> writeText(std::string text) = 0;
    // Queues a ping control frame with an empty payload and waits for it to be written.
    virtual Result<> ping() = 0;
    // Closes the connection; a waiting read fails. Idempotent, safe from any thread.
    virtual void close() = 0;
};

// Dials a ws:// or wss:// address (system trust store, host name verification, SNI).
// Blocks the calling thread (never an I/O thread) until the handshake ends. The upgrade
// request's head is, in this order: Host, Upgrade, Connection, Sec-WebSocket-Key,
// Sec-WebSocket-Version, the extra headers, User-Agent.
Result<std::unique_ptr<WsConnection>> wsDial(const std::string& url, const WsOptions& options,
                                             WsDialReport* report = nullptr);

}  // namespace orvinex::platform
