#pragma once
// A plain HTTP client for the panel tests: one request per connection, every answer
// header kept (the cookie's flags are part of what is tested), the session cookie carried.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace orvinex::test {

struct PanelReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    Json json() const;
    std::string header(std::string_view lowerName) const;
};

class PanelClient {
public:
    explicit PanelClient(uint16_t port) : port_(port) {}

    // Extra headers replace the defaults of the same name ("Host" included).
    PanelReply request(std::string_view method, std::string_view target, std::string body = {},
                       std::vector<std::pair<std::string, std::string>> headers = {});
    PanelReply get(std::string_view target) { return request("GET", target); }
    // A POST as the page sends it: JSON body and the X-Requested-With header.
    PanelReply post(std::string_view target, const Json& body) {
        return request("POST", target, dumpCompact(body), {{"X-Requested-With", "XMLHttpRequest"}});
    }
    // Logs in; the session cookie is kept for later requests. The answer's JSON.
    Json login(std::string_view password);

    std::string cookie;  // the session token sent as cv_session; empty: none
    uint16_t port() const { return port_; }

private:
    uint16_t port_;
};

// Sends raw bytes on a new connection and returns what comes back until the peer closes
// or `marker` arrives.
std::string rawExchange(uint16_t port, std::string_view bytes, std::string_view marker = "\r\n\r\n");

}  // namespace orvinex::test
