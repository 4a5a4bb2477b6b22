#pragma once
// A TLS server on 127.0.0.1 and a free port with a freshly made self-signed certificate
// for "localhost". No client trusts it, so it shows that certificates are verified; it
// records the server name (SNI) each client asked for.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvinex::test {

class SelfSignedTlsServer {
public:
    SelfSignedTlsServer();
    ~SelfSignedTlsServer();
    SelfSignedTlsServer(const SelfSignedTlsServer&) = delete;
    SelfSignedTlsServer& operator=(const SelfSignedTlsServer&) = delete;

    uint16_t port() const;
    // The SNI of every ClientHello received, in order ("" when a client sent none).
    std::vector<std::string> serverNames() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace orvinex::test
