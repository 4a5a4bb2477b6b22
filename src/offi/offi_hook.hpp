#pragma once
// Webhook reception: one HTTP listener per port, shared by the webhook bots on that port,
// each on its own receiving path; authentication of every forwarded call (the platform's
// Ed25519 signature when the call carries one, else the forwarded client secret); repeated
// deliveries suppressed by their resp_id; registration with the hook centre (retried with
// back-off, repeated when the public address changes) and its removal at shutdown.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/log_throttle.hpp"
#include "offi/hook_call.hpp"
#include "platform/clock.hpp"
#include "platform/http_server.hpp"

namespace orvinex::offi {

class OffiBot;
class OffiMgr;

class OffiHooks {
public:
    explicit OffiHooks(OffiMgr& mgr);
    ~OffiHooks();

    // Puts a webhook bot on its port's listener (opening it when needed) and starts its
    // registration with the hook centre.
    void serve(const std::shared_ptr<OffiBot>& bot);
    // Ends a bot's registration attempts (its path keeps answering: events are ignored).
    void release(const OffiBot& bot);
    // A deleted bot: its paths stop answering.
    void removeApp(const std::string& appId);
    // Whether the listener of a port is open.
    bool listening(int64_t port) const;
    // Connections open now on a port's listener (0 when it has none).
    std::size_t connections(int64_t port) const;
    // The address the hook centre is asked to forward a bot's events to.
    std::string regAddress(const OffiBot& bot, std::string* publicIp = nullptr);
    // Deregisters every bot on any listener from its hook centre.
    void deregisterAll();
    // Closes every listener.
    void stop();

    struct Listener;
    struct Reg;

private:
    platform::ServerResponse handle(int64_t port, const platform::ServerRequest& req);
    void openListener(const std::shared_ptr<Listener>& l);
    void registerAttempt(const std::shared_ptr<Reg>& reg);
    void recheckAddress(const std::shared_ptr<Reg>& reg);
    // A refusal's ERROR line, at most one a minute per port and kind of refusal (the others
    // are counted).
    void logRefusal(int64_t port, const std::string& kind, const std::string& line);

    OffiMgr& mgr_;
    mutable std::mutex mu_;  // listeners, their path maps, registrations
    std::map<int64_t, std::shared_ptr<Listener>> listeners_;
    std::map<const OffiBot*, std::shared_ptr<Reg>> regs_;
    bool stopped_ = false;
    // By port and kind of refusal, guarded by mu_.
    std::map<std::pair<int64_t, std::string>, std::shared_ptr<core::LogThrottle>> throttles_;
    SeenKeys seen_{600};
};

}  // namespace orvinex::offi
