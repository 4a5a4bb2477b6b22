#pragma once
// The OneBot side of one account, composed of its parts: the link (the connection, its
// redialling and state), the calls (matched to their answers by echo), the actions and
// queries, the counters, and per connection the event queue with its single worker. The
// bot routes decoded events and handles requests itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/config.hpp"
#include "onebot/actions.hpp"
#include "onebot/api_frames.hpp"
#include "onebot/calls.hpp"
#include "onebot/event.hpp"
#include "onebot/link.hpp"
#include "onebot/stats.hpp"
#include "platform/clock.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::core {
class GroupStore;
}

namespace orvinex::onebot {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

struct BotOptions {
    const platform::Clock* clock = &platform::systemClock();
    milliseconds reconnectDelay = 3s;
    milliseconds pingInterval = 30s;
    // Nothing at all (no frame, no pong) for this long: the connection is dead, redial.
    milliseconds idleTimeout = 90s;
    milliseconds handshakeTimeout = 45s;
    milliseconds refreshInterval = 300s;
    // How often calls answered later are checked for their time-out.
    milliseconds callSweep = 500ms;
    // Pauses before each attempt to accept an invitation into a group.
    std::vector<milliseconds> invitePauses{0s, 3s, 8s, 20s, 45s};
};

// Where decoded events go; set once, before the link connects.
struct EventRoutes {
    std::function<void(const Event&)> learn;         // official-bot learning step
    std::function<void(const Event&)> groupMessage;  // message pipeline
    std::function<void(const Event&)> notice;        // notice handler
    std::function<void(const Event&)> joinAudit;     // audit of join requests (in a task of its own)
    std::function<void()> online;                    // a connection came up (in a task of its own)
};

class Bot {
public:
    Bot(core::SharedConfig& cfg, core::GroupStore& groups, BotOptions options = {});
    ~Bot();
    Bot(const Bot&) = delete;
    Bot& operator=(const Bot&) = delete;

    Link& link() { return link_; }
    const Link& link() const { return link_; }
    Calls& calls() { return calls_; }
    Actions& actions() { return actions_; }
    // Counting goes through stats(); readers take stats().snapshot().
    Stats& stats() { return stats_; }
    const Stats& stats() const { return stats_; }

    // Where events go (set before connecting).
    void setRoutes(EventRoutes routes);
    // Stops the link and waits for its work to end (process exit).
    void Stop();

    platform::TimePoint startAt() const { return startAt_; }
    // No call waits for its answer and no completion is left to run.
    bool quiet() const { return calls_.quiet(); }
    const platform::Clock& clock() const { return *opts_.clock; }
    core::SharedConfig& config() { return cfg_; }
    core::GroupStore& groups() { return groups_; }
    // The bot's own tasks and timers.
    platform::TaskScope& scope() { return scope_; }

    // ---- events ----
    // Decodes and routes one event frame (the event worker's job).
    void processEvent(std::string_view frame);
    // The same, decoding into `reused`: the worker passes the same event every time, so its
    // room is kept from one event to the next.
    void processEvent(std::string_view frame, Event& reused);
    void onRequest(const Event& e);
    // Accepts an invitation into a group with retries after pauses (timers, no waiting).
    void agreeGroupInvite(int64_t inviter, int64_t group, const std::string& flag);

private:
    struct Session;

    std::shared_ptr<LinkSession> startSession(const std::shared_ptr<platform::WsConnection>& ws,
                                              const core::Config& cfg);
    void serveEvents(Session& s);
    // Classifies one incoming frame (on the I/O thread): an answer for a call, an event for
    // the queue.
    void handleRaw(std::string_view frame, Session& s);
    // A "message" event: a group message goes to learning and the pipeline.
    void onMessage(const Event& e);
    // A "notice" event: the notice handler.
    void onNotice(const Event& e);
    void inviteAttempt(int64_t inviter, int64_t group, std::string flag, std::size_t attempt, Error last);

    core::SharedConfig& cfg_;
    core::GroupStore& groups_;
    BotOptions opts_;
    platform::TimePoint startAt_;
    platform::TaskScope scope_;
    Stats stats_;
    Calls calls_;
    Link link_;
    Actions actions_;
    EventRoutes routes_;
};

}  // namespace orvinex::onebot
