#pragma once
// A WebSocket server for peers that dial in: it listens where it is told, reads each upgrade
// request (header size and time capped), asks its owner whether to admit it, and answers
// either the upgrade or a refusal with an HTTP status. An admitted connection is the same
// WsConnection a dial gives. No Beast or Asio type leaks out of this header.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/ws_client.hpp"

namespace orvinex::platform {

// An upgrade request as the owner sees it.
struct WsUpgradeRequest {
    std::string target;  // path and query, as sent
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string remote;  // the peer's address as text

    // A header's value by its lower-case name; empty when absent.
    std::string header(std::string_view lowerName) const;
    // A query parameter's value, percent-decoded; nullopt when absent.
    std::optional<std::string> queryParam(std::string_view name) const;
};

struct WsRefusal {
    int status = 403;
    std::string body;
};

struct WsListenerHandlers {
    // Decides on one upgrade request, on an I/O thread (must not block): nullopt admits it.
    // Every admitted request is followed by exactly one call of `upgraded`.
    std::function<std::optional<WsRefusal>(const WsUpgradeRequest&)> admit;
    // An admitted request's connection, or why its handshake failed (on an I/O thread).
    std::function<void(Result<std::unique_ptr<WsConnection>>, const WsUpgradeRequest&)> upgraded;
};

class WsListener {
public:
    // `options` rules the accepted connections (handshake time, silence rule, message size).
    WsListener(WsOptions options, WsListenerHandlers handlers);
    ~WsListener();
    WsListener(const WsListener&) = delete;
    WsListener& operator=(const WsListener&) = delete;

    // Binds host:port exactly as given (port 0 picks a free one) and starts accepting.
    Result<> listen(const std::string& host, uint16_t port);
    uint16_t port() const;
    // Closes the listener; connections already handed over are their owner's. Idempotent.
    void stop();

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// "host:port" (an IPv6 host in brackets) taken apart; the port must be 1–65535.
struct ListenAddress {
    std::string host;
    uint16_t port = 0;
};
Result<ListenAddress> parseListenAddress(std::string_view text);

}  // namespace orvinex::platform
