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

// Lower-case hexadecimal text of bytes, and back (nullopt-like error on odd length or a
// character that is not a hex digit).
std::string hexEncode(std::string_view bytes);
Result<std::string> hexDecode(std::string_view hex);

// Compares two texts in time that depends only on their lengths, not on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Ed25519 (RFC 8032). A private key is its 32-byte seed; a public key is 32 bytes; a
// signature 64 bytes.
Result<std::string> ed25519PublicKey(std::string_view seed);
Result<std::string> ed25519Sign(std::string_view seed, std::string_view message);
// True only for a valid signature of the message under the public key.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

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
