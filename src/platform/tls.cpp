#include "platform/tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace orvinex::platform {

namespace ssl = boost::asio::ssl;

ssl::context& clientTlsContext() {
    static ssl::context context = [] {
        ssl::context c(ssl::context::tls_client);
        c.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        boost::system::error_code ec;
        c.set_default_verify_paths(ec);  // without a trust store every peer fails verification
        c.set_verify_mode(ssl::verify_peer);
        return c;
    }();
    return context;
}

boost::system::error_code setServerName(SSL* handle, const std::string& host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    const bool isLiteral = !ec;
    if (!isLiteral && SSL_set_tlsext_host_name(handle, host.c_str()) != 1)
        return {static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category()};
    return {};
}

std::string tlsFailureText(const boost::system::error_code& ec, SSL* handle) {
    long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK)
        return fmt::format("x509 证书校验未通过：{}", X509_verify_cert_error_string(verify));
    return ec.message();
}

}  // namespace orvinex::platform
