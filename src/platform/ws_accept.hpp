#pragma once
// The server side of a WebSocket handshake: an accepted TCP connection whose upgrade request
// has been read and admitted becomes a WebSocket connection with the same reading, writing,
// silence rule and closing as a dialled one. For the platform layer's own sources only.

#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/error.hpp"

namespace orvinex::platform {

struct WsOptions;
class WsConnection;

using WsUpgradeHead = boost::beast::http::request<boost::beast::http::string_body>;

// Answers the upgrade on `socket` (plain TCP); `done` gets the connection, or why the
// handshake failed, on an I/O thread.
void wsAcceptUpgrade(boost::asio::ip::tcp::socket socket, std::shared_ptr<WsUpgradeHead> head, const WsOptions& options,
                     std::function<void(Result<std::unique_ptr<WsConnection>>)> done);

}  // namespace orvinex::platform
