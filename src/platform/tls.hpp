#pragma once
// TLS client settings shared by the platform's own sources (never included by feature code).

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

namespace orvinex::platform {

// The process's client context: system trust store, peer verification, TLS 1.2 or newer.
boost::asio::ssl::context& clientTlsContext();

// Prepares a client stream for `host`: server name (SNI, for names only, not address
// literals) and host name verification of the peer's certificate.
boost::system::error_code prepareTlsClient(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                                           const std::string& host);

// A readable reason for a failed TLS handshake. A rejected certificate reads
// "x509 证书校验未通过：<reason>", so callers can recognise it.
std::string tlsFailureText(const boost::system::error_code& ec,
                           boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream);

}  // namespace orvinex::platform
