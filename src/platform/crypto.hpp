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

}  // namespace orvinex::platform
