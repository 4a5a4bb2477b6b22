#pragma once
// The engine's side of the OneBot link: one WebSocket connection at a time, API calls
// matched to their responses by echo, the event queue with its single worker, keep-alive,
// the operator's connect/disconnect with reconnection, and the queries and replies that
// every feature shares.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/config.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "onebot/event.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "platform/ws_client.hpp"

namespace orvinex::core {
class GroupStore;
}

namespace orvinex::onebot {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

struct WsResult {
    bool success = false;
    std::string message;
};
OrderedJson toJson(const WsResult& r);

struct WsState {
    bool connected = false;
    std::string text;
    std::string detail;
    int64_t online_secs = 0;
};
OrderedJson toJson(const WsState& s);

// A decoded API response frame.
struct ApiResponse {
    int64_t retcode = 0;
    Json data;
    std::string message;
    std::string wording;
};

struct BotOptions {
    const platform::Clock* clock = &platform::systemClock();
    std::size_t queueCapacity = 256;
    milliseconds reconnectDelay = 3s;
    milliseconds pingInterval = 30s;
    // Nothing at all (no frame, no pong) for this long: the connection is dead, redial.
    milliseconds idleTimeout = 90s;
    milliseconds handshakeTimeout = 45s;
    milliseconds refreshInterval = 300s;
    // Pauses before each attempt to accept an invitation into a group.
    std::vector<milliseconds> invitePauses{0s, 3s, 8s, 20s, 45s};
};

// Handlers of decoded events; the pipeline, the notice handler and the join audit fill them.
struct EventRoutes {
    std::function<void(const Event&)> learn;         // official-bot learning step
    std::function<void(const Event&)> groupMessage;  // message pipeline
    std::function<void(const Event&)> notice;        // notice handler
    std::function<void(const Event&)> joinAudit;     // audit of join requests (in a task of its own)
};

// A group member as listed by the member list.
struct GroupMember {
    int64_t user_id = 0;
    std::string card;
    std::string role;
};

class Bot {
public:
    Bot(core::SharedConfig& cfg, core::GroupStore& groups, BotOptions options = {});
    ~Bot();
    Bot(const Bot&) = delete;
    Bot& operator=(const Bot&) = delete;

    // ---- connection ----
    // One connection's whole life: dial, serve until it breaks, clean up. Always an error.
    // `stop` is the stop signal of the reconnect loop running it: a connection that comes up
    // after its loop was stopped is closed at once instead of being served.
    Error Run(const std::shared_ptr<platform::StopSignal>& stop = nullptr);
    // One API call: the response's data, or "尚未连接", "发送失败: …", "响应超时", "retcode=N …".
    Result<Json> callAPIData(std::string_view action, const OrderedJson& params, milliseconds timeout);
    Result<Json> callAPIData(std::string_view action, milliseconds timeout) {
        return callAPIData(action, OrderedJson(), timeout);
    }
    // Closes the current connection and forgets it.
    void close();
    // Classifies one incoming frame: a response for a waiting caller, an event for the queue.
    void handleRaw(std::string frame);

    // Operator connect/disconnect and the state shown to the front-ends.
    WsResult ConnectBot();
    WsResult DisconnectBot();
    WsState GetWsState() const;
    // Called with (connected, text, detail) when a connection is established or lost.
    void setStateSink(std::function<void(const WsState&)> sink);
    // Stops the link and waits for the per-connection work to end (process exit).
    void Stop();

    // Runs fn in a task of its own while the Bot lives; Stop waits for the ones running and
    // later ones never start. Work that uses the Bot goes through here, never a bare spawn.
    void spawnTask(std::string name, std::function<void()> fn);
    // Runs fn as such a task after the delay; Stop cancels the timers still waiting.
    void afterTask(std::chrono::milliseconds delay, std::string name, std::function<void()> fn);

    bool online() const { return online_.load(); }
    int64_t selfID() const { return selfID_.load(); }
    platform::TimePoint startAt() const { return startAt_; }
    std::size_t pendingCalls() const;
    const platform::Clock& clock() const { return *opts_.clock; }
    core::SharedConfig& config() { return cfg_; }
    core::GroupStore& groups() { return groups_; }

    std::atomic<int64_t> msgIn{0}, msgOut{0}, detected{0}, recalled{0};

    // ---- events ----
    EventRoutes routes;
    // Decodes and routes one event frame (the event worker's job).
    void processEvent(std::string_view frame);
    void onRequest(const Event& e);
    void agreeGroupInvite(int64_t inviter, int64_t group, const std::string& flag);
    std::vector<int64_t> joinedGroups() const;
    std::vector<int64_t> friendIDs() const;
    void refreshLists();
    void addCachedGroup(int64_t group);
    void removeCachedGroup(int64_t group);

    // ---- queries and sending ----
    Result<int64_t> sendGroup(int64_t group, Message segments);
    std::pair<std::string, std::string> groupInfo(int64_t group);
    std::string cachedGroupName(int64_t group) const;
    std::string memberName(int64_t group, int64_t user);
    std::string strangerName(int64_t user);
    std::optional<int64_t> memberCount(int64_t group);
    std::string memberRole(int64_t group, int64_t user);
    Result<> kickMember(int64_t group, int64_t user);
    int64_t groupOwnerID(int64_t group);
    std::vector<GroupMember> memberList(int64_t group);
    // Whether a usable name of the member is known (stored name, else a live lookup).
    bool nickReady(int64_t group, int64_t user);
    // Where the speech statistics keep members' names; "未知" for an unknown one.
    std::function<std::string(int64_t group, int64_t user)> storedMemberName;
    // Hands a message to the official-bot relay; a value means the relay took it.
    std::function<std::optional<Result<int64_t>>(int64_t group, const Message& segments)> offiTrySend;
    // Renders the reply card image (JPEG bytes).
    std::function<Result<std::string>(const std::string& text, int64_t selfID)> renderReplyImage;

    // Removes recalled message ids from the recent-message buffer.
    std::function<void(int64_t group, const std::vector<int64_t>& ids)> removeMids;
    // Drops the open join verifications of a group.
    std::function<void(int64_t group)> dropVerifications;
    // Starts the self-update, reporting into the event's group.
    std::function<void(const Event&)> selfUpdate;

    void reply(const Event& e, const std::string& text);
    void replyText(const Event& e, const std::string& text);
    void replyQuote(const Event& e, const std::string& text);
    void replyImage(const Event& e, const std::string& text);
    void scheduleSelfRecall(int64_t group, int64_t messageId);

private:
    struct Pending {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<ApiResponse> response;
        bool connectionLost = false;
        const platform::WsConnection* conn = nullptr;
    };
    struct Connection;

    void serveEvents(const std::shared_ptr<Connection>& c);
    void identify();
    void notifyState(bool connected, const std::string& text, const std::string& detail);
    void reconnectLoop(std::shared_ptr<platform::StopSignal> stop);
    std::shared_ptr<platform::WsConnection> currentConn() const;
    void replySend(const Event& e, Message segments, std::string_view failText);

    core::SharedConfig& cfg_;
    core::GroupStore& groups_;
    BotOptions opts_;
    platform::TimePoint startAt_;

    mutable std::mutex writeMu_;
    std::shared_ptr<platform::WsConnection> conn_;
    std::shared_ptr<Connection> current_;

    mutable std::mutex pendingMu_;
    std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
    std::atomic<uint64_t> echoID_{0};
    std::atomic<int64_t> selfID_{0};
    std::atomic<bool> online_{false};
    std::atomic<int64_t> onlineAt_{0};

    mutable std::mutex nameMu_;
    std::unordered_map<int64_t, std::string> nameCache_;

    mutable std::mutex glMu_;
    std::vector<int64_t> glIDs_;
    std::vector<int64_t> frIDs_;
    platform::TimePoint glAt_{};

    std::mutex wsMu_;
    std::atomic<bool> wsActive_{false};
    std::shared_ptr<platform::StopSignal> wsStop_;
    std::function<void(const WsState&)> stateSink_;
    std::mutex sinkMu_;

    // Per-connection and reconnect work still running; Stop waits for it.
    std::mutex workMu_;
    std::condition_variable workCv_;
    int running_ = 0;
    bool closing_ = false;
    std::vector<std::weak_ptr<platform::TimerHandle>> timers_;
    bool tryWorkBegin();
    void workBegin();
    void workEnd();
};

}  // namespace orvinex::onebot
