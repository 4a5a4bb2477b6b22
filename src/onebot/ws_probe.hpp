#pragma once
// The stand-alone connection test: a handshake of the WebSocket client against the
// configured address, independent of the engine's connection, reporting the HTTP status
// and how long the handshake took.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/ws_client.hpp"

namespace orvinex::onebot {

// An address made ready for the handshake.
struct WsAddress {
    std::string scheme;      // "ws" or "wss"
    std::string host;        // without the brackets of an IPv6 literal
    uint16_t port = 0;       // as written, else 443 for wss and 80 for ws
    std::string hostHeader;  // the host as written, with its port only when the address had one
    std::string hostPort;    // host:port to connect to
    std::string target;      // escaped path (or "/"), then "?" and the raw query when there is one
};

// Trims the url, adds "ws://" when it has no scheme, maps http/https to ws/wss.
Result<WsAddress> wsPrepare(std::string_view url);

struct WsHandshake {
    int status = 0;
    std::unique_ptr<platform::WsConnection> connection;  // open after a 101 the client accepted
};

// Connects (TLS for wss) and sends the upgrade request with a fresh key and, when the
// token is not blank, "Authorization: Bearer <token>". The whole exchange must end within
// the timeout. A status line that is no HTTP status line is refused with its text.
Result<WsHandshake> wsHandshake(const WsAddress& address, std::string_view token, std::chrono::milliseconds timeout);

struct WsProbeResult {
    Result<int> status;             // the handshake's HTTP status, or why the handshake failed
    int64_t latencyMs = 0;          // elapsed until the status line; 0 when the address was unusable
    bool refusedAfterUpgrade = false;  // a 101 followed by a retcode-1403 frame, reported as 401
};

// Prepares the address, runs the handshake and closes the connection at once. After a 101
// it waits up to `firstFrameWait` for the peer's first frame: implementations that check
// the token only after the upgrade send one retcode-1403 frame and close, and that counts
// as status 401.
WsProbeResult wsProbe(std::string_view url, std::string_view token, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds firstFrameWait = std::chrono::seconds(1));

// The operator's explanation of a handshake status other than 101.
std::string wsStatusText(int status);

}  // namespace orvinex::onebot
