#pragma once
// The operator's checks of a OneBot address: a WebSocket handshake tried independently of
// the link, with its outcome and latency.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace orvinex::app {

class App;

struct TestResult {
    bool success = false;
    std::string message;
    int64_t latency_ms = 0;
};
OrderedJson toJson(const TestResult& r);

// Tries a handshake with an address and token (both trimmed); says so in the App's log.
TestResult testConnection(App& app, std::string_view url, std::string_view token);

}  // namespace orvinex::app
