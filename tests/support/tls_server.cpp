/*
 * Runs a small TLS endpoint on its own thread: the constructor makes and installs the certificate,
 * hooks the ClientHello, starts listening and queues the first accept before the thread begins.
 * Each connection is carried through the handshake and then closed, so no application data is
 * exchanged. The hook appends names on the server thread while tests read them from another, hence
 * the mutex around the list.
 */
#include "support/tls_server.hpp"

#include <mutex>
#include <stdexcept>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace orvinex::test {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

struct SelfSignedTlsServer::Core {
    mutable std::mutex mu;
    std::vector<std::string> names;
    ssl::context context{ssl::context::tls_server};
    std::unique_ptr<tcp::acceptor> acceptor;
    uint16_t port = 0;
    net::io_context io;  // last, so it goes first

    void accept() {
        acceptor->async_accept(io, [this](boost::system::error_code ec, tcp::socket socket) {
            if (!acceptor->is_open()) return;
            if (!ec) {
                // The handshake handler holds a copy of this pointer, which keeps the stream alive
                // until the handshake ends, well or badly.
                auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), context);
                stream->async_handshake(ssl::stream_base::server,
                                        [stream](boost::system::error_code) { stream->next_layer().close(); });
            }
            accept();
        });
    }
};

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("self-signed certificate: ") + what);
}

// Every ClientHello passes here, with or without a server name extension
// (two bytes of list length, one of name type, two of name length, the name).
int recordHello(SSL* ssl, int*, void* arg) {
    auto* core = static_cast<SelfSignedTlsServer::Core*>(arg);
    const unsigned char* ext = nullptr;
    std::size_t len = 0;
    std::string name;
    // For "localhost" the extension is 14 bytes: list length 12, type 0, name length 9, then the
    // name; 5 + 9 <= 14, so it is taken. A malformed one is recorded as "".
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &len) == 1 && len >= 5 && ext[2] == 0) {
        std::size_t nameLen = (std::size_t(ext[3]) << 8) | ext[4];
        if (5 + nameLen <= len) name.assign(reinterpret_cast<const char*>(ext + 5), nameLen);
    }
    std::lock_guard lock(core->mu);
    core->names.push_back(name);
    return SSL_CLIENT_HELLO_SUCCESS;
}

void installCertificate(ssl::context& context) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    check(key != nullptr, "key");
    X509* cert = X509_new();
    check(cert != nullptr, "certificate");
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equal to subject, signed with its own key: that makes it self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // Both the name and the address are covered, so a client's refusal comes from missing trust
    // and not from a mismatch.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    check(san != nullptr, "subject alternative name");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    // Signing comes after every field and extension is set, since a later change would invalidate
    // the signature.
    check(X509_sign(cert, key, EVP_sha256()) > 0, "signature");
    check(SSL_CTX_use_certificate(context.native_handle(), cert) == 1, "use certificate");
    check(SSL_CTX_use_PrivateKey(context.native_handle(), key) == 1, "use key");
    // The SSL context took its own references, so these can be released.
    X509_free(cert);
    EVP_PKEY_free(key);
}

}  // namespace

SelfSignedTlsServer::SelfSignedTlsServer() : core_(std::make_shared<Core>()) {
    installCertificate(core_->context);
    SSL_CTX* ctx = core_->context.native_handle();
    SSL_CTX_set_client_hello_cb(ctx, recordHello, core_.get());

    core_->acceptor = std::make_unique<tcp::acceptor>(core_->io);
    // Port 0 lets the system choose; the chosen one is read back after binding.
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    core_->acceptor->open(endpoint.protocol());
    core_->acceptor->bind(endpoint);
    core_->acceptor->listen();
    core_->port = core_->acceptor->local_endpoint().port();
    core_->accept();
    thread_ = std::thread([core = core_.get()] {
        auto work = net::make_work_guard(core->io);
        core->io.run();
    });
}

SelfSignedTlsServer::~SelfSignedTlsServer() {
    // The thread is joined before the acceptor is destroyed, so no handler can still be using it.
    core_->io.stop();
    thread_.join();
    core_->acceptor.reset();
}

uint16_t SelfSignedTlsServer::port() const { return core_->port; }

std::vector<std::string> SelfSignedTlsServer::serverNames() const {
    std::lock_guard lock(core_->mu);
    return core_->names;
}

}  // namespace orvinex::test
