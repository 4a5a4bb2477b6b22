#pragma once
// Where a WebSocket dial goes and what its upgrade request may carry: the address taken
// apart, and the check that no header could end its line early. For the platform's own
// sources only.

#include <string>

#include "base/error.hpp"
#include "platform/ws_client.hpp"

namespace orvinex::platform {

struct WsEndpoint {
    std::string host;
    std::string port;
    std::string hostHeader;  // the host as written, with its port only when the address had one
    std::string target;      // path and query
    bool tls = false;
};

// A ws:// or wss:// address; other schemes are refused.
Result<WsEndpoint> parseWsEndpoint(const std::string& url);

// False when the target, the host, the user agent or an extra header holds CR, LF or NUL,
// or a header name is empty or holds a colon: such a request could smuggle in headers.
bool upgradeHeadersSafe(const WsEndpoint& endpoint, const WsOptions& options);

}  // namespace orvinex::platform
