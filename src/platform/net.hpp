#pragma once
// Name resolution for the few places that compare addresses.

#include <string>
#include <vector>

namespace orvinex::platform {

// The addresses (as text) a host name resolves to; empty when it does not resolve.
// Blocking: call it from a task.
std::vector<std::string> resolveHost(const std::string& host);

// The machine's IPv4 addresses on interfaces that are up, loopback excepted, in interface order.
std::vector<std::string> localAddresses();

}  // namespace orvinex::platform
