#pragma once
// Who may dial in: the rules an upgrade request of an implementation that connects to us
// must meet before it is served (the token, the account it names, its role, one at a time).

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ws_listener.hpp"

namespace orvinex::onebot {

struct DialInVerdict {
    int status = 0;      // the HTTP status of the refusal
    std::string reason;  // for the log and the answer's body
};

// nullopt admits the request. `token`: the configured access token ("" = none asked);
// `knownSelf`: the account's QQ number once known, else 0; `busy`: a connection is open.
std::optional<DialInVerdict> judgeDialIn(const platform::WsUpgradeRequest& req, const std::string& token,
                                         int64_t knownSelf, bool busy);

// The QQ number the request names in X-Self-ID; 0 when absent or not a number.
int64_t dialInSelfId(const platform::WsUpgradeRequest& req);

}  // namespace orvinex::onebot
