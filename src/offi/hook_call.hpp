#pragma once
// One call forwarded by a hook centre to a webhook listener, read and authenticated without
// any network or session state (the listener looks the bot up and dispatches), and the
// memory of calls already taken, by which a replay is answered without a second dispatch.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.hpp"
#include "platform/http_server.hpp"

namespace orvinex::offi {

// Outside text as it may stand in a log line: trimmed and cut to 120 characters ("…").
std::string boundedLogText(std::string_view text);

// The Ed25519 seed of a bot secret: the secret repeated until it holds 32 bytes, cut there.
std::string signingSeed(std::string_view secret);

struct HookCall {
    // The answer, unless the call is taken (then {"ok":true}, or empty for a repeat).
    std::optional<platform::ServerResponse> refused;
    // The ERROR line a refusal is logged with (empty for a refusal not worth a line), and
    // the kind of refusal, by which floods of them are counted.
    std::string refusalLine;
    std::string refusalKind;
    std::string shownApp;  // the caller's appid, masked and bounded, for log lines
    std::string type;      // payload.t; empty: nothing to dispatch
    // payload.d, moved out of the parsed body (never copied); null when absent.
    std::shared_ptr<const Json> d;
    // How a repeat of this call is known: its resp_id, or else its path, signature and event
    // id; empty when it carries neither signature nor event id.
    std::string repeatKey;
};

// The secret of the bot on a receiving path; none when no bot serves it.
using HookSecretLookup = std::function<std::optional<std::string>(const std::string& path)>;

struct HookCheck {
    int64_t nowSeconds = 0;
    std::chrono::seconds signatureWindow{300};
};

// Reads one call: method, body (JSON, depth-limited), the bot on its path, the caller's
// signature or forwarded secret. `port` only names the listener in log lines.
HookCall readHookCall(const platform::ServerRequest& req, int64_t port, const HookSecretLookup& secretOf,
                      const HookCheck& check);

// Keys seen within a time window, with expiry in arrival order (no scan of the whole set),
// bounded in count: beyond it the oldest go first.
class SeenKeys {
public:
    explicit SeenKeys(int64_t windowSeconds = 600, std::size_t maxKeys = 100'000)
        : window_(windowSeconds), max_(maxKeys) {}
    // True when `key` was seen within the window; otherwise remembers it as seen now.
    bool seen(const std::string& key, int64_t nowSeconds);
    std::size_t size() const;

private:
    void expireLocked(int64_t nowSeconds);
    const int64_t window_;
    const std::size_t max_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, int64_t> when_;
    std::deque<std::pair<int64_t, std::string>> order_;
};

}  // namespace orvinex::offi
