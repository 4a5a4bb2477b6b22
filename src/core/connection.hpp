#pragma once
// The connection settings an account and the configuration share: where the OneBot
// implementation listens and its token, the masters, and the remote panel's port and
// password. An account keeps one; config.json holds the active account's.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvinex::core {

inline constexpr std::string_view kDefaultWsUrl = "ws://127.0.0.1:3001";

struct Connection {
    std::string ws_url{kDefaultWsUrl};
    std::string access_token;
    std::vector<int64_t> masters;
    int64_t web_port = 0;
    std::string web_pass;
    // Where to wait for the implementation to dial in ("127.0.0.1:8080"), used while
    // ws_url is empty; written to the files only when set.
    std::string ws_listen;

    Connection& connection() { return *this; }
    const Connection& connection() const { return *this; }
    // Takes the OneBot side of another connection (address, token and masters): a switch
    // of accounts does so, while the panel keeps its port and password.
    void takeLink(const Connection& other) {
        ws_url = other.ws_url;
        access_token = other.access_token;
        ws_listen = other.ws_listen;
        masters = other.masters;
    }
    // The implementation dials in instead of being dialled.
    bool listens() const { return ws_url.empty() && !ws_listen.empty(); }
    bool operator==(const Connection&) const = default;
};

}  // namespace orvinex::core
