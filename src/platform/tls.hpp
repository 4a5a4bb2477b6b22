#pragma once
// TLS client settings shared by the platform's own sources (never included by feature code).

#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

namespace orvinex::platform {

// The process's client context: system trust store, peer verification, TLS 1.2 or newer.
boost::asio::ssl::context& clientTlsContext();

// Names the server (SNI) on a client connection, for names only, not address literals.
boost::system::error_code setServerName(SSL* handle, const std::string& host);

// A readable reason for a failed TLS handshake. A rejected certificate reads
// "x509 证书校验未通过：<reason>", so callers can recognise it.
std::string tlsFailureText(const boost::system::error_code& ec, SSL* handle);

// Prepares a client stream for `host`: server name (SNI) and host name verification of the
// peer's certificate.
template <class Socket>
boost::system::error_code prepareTlsClient(boost::asio::ssl::stream<Socket>& stream, const std::string& host) {
    if (auto ec = setServerName(stream.native_handle(), host)) return ec;
    boost::system::error_code ec;
    stream.set_verify_mode(boost::asio::ssl::verify_peer, ec);
    if (ec) return ec;
    stream.set_verify_callback(boost::asio::ssl::host_name_verification(host), ec);
    return ec;
}

template <class Socket>
std::string tlsFailureText(const boost::system::error_code& ec, boost::asio::ssl::stream<Socket>& stream) {
    return tlsFailureText(ec, stream.native_handle());
}

}  // namespace orvinex::platform
