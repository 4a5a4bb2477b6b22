#pragma once
// Secure random bytes and Base64, over OpenSSL.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvinex::platform {

// n bytes from the system's cryptographically secure random source.
Result<std::string> randomBytes(std::size_t n);

// Standard Base64 (RFC 4648 alphabet, with '=' padding, no line breaks).
std::string base64Encode(std::string_view bytes);

// SHA-256 over data given piece by piece.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    // The digest as 64 lowercase hexadecimal characters; ends the hashing.
    std::string hexDigest();

private:
    struct State;
    State* state_;
};

}  // namespace orvinex::platform
