#pragma once
// The OneBot link: one WebSocket connection at a time, API calls matched to their answers by
// echo (waited for, or completed later in order), typed actions, the event queue with its
// single worker, keep-alive, the operator's connect/disconnect with reconnection, requests
// and the cached lists of groups and friends.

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

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/config.hpp"
#include "onebot/api_frames.hpp"
#include "onebot/event.hpp"
#include "platform/clock.hpp"
#include "platform/task_scope.hpp"
#include "platform/tasks.hpp"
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

// A group member as listed by the member list.
struct GroupMember {
    int64_t user_id = 0;
    std::string card;
    std::string role;
};

// A group member as the member query answers.
struct MemberInfo {
    int64_t user_id = 0;
    std::string nickname;
    std::string card;
    std::string sex;
    std::string role;
};

// The outcome of a call answered later: the response's data or the call's error.
using ApiDone = std::function<void(Result<Json>)>;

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
    // One API call, waiting for its answer: the response's data, or "尚未连接",
    // "发送失败: …", "响应超时", "retcode=N …".
    Result<Json> callAPIData(std::string_view action, const OrderedJson& params, milliseconds timeout);
    Result<Json> callAPIData(std::string_view action, milliseconds timeout) {
        return callAPIData(action, OrderedJson(), timeout);
    }
    // The same call without waiting: `done` gets the same outcomes later. Completions run
    // one at a time, in the order the answers arrived, never on the caller's thread.
    void callAsync(std::string_view action, const OrderedJson& params, milliseconds timeout, ApiDone done);
    // The same with the parameters already written as a JSON object (the typed actions
    // the worker issues in bursts write theirs directly).
    void callAsyncWith(std::string_view action, std::string_view paramsJson, milliseconds timeout, ApiDone done);
    // Closes the current connection and forgets it.
    void close();
    // Classifies one incoming frame: a response for a waiting caller, an event for the queue.
    void handleRaw(std::string_view frame);

    // Operator connect/disconnect and the state shown to the front-ends.
    WsResult ConnectBot();
    WsResult DisconnectBot();
    WsState GetWsState() const;
    // Called with (connected, text, detail) when a connection is established or lost.
    void setStateSink(std::function<void(const WsState&)> sink);
    // Where events go (set before connecting).
    void setRoutes(EventRoutes routes);
    // Stops the link and waits for its work to end (process exit).
    void Stop();

    bool online() const { return online_.load(); }
    int64_t selfID() const { return selfID_.load(); }
    // The bot's nickname as the peer told it at the last connection; "" before.
    std::string selfNickname() const;
    platform::TimePoint startAt() const { return startAt_; }
    std::size_t pendingCalls() const;
    // No call waits for its answer and no completion is left to run.
    bool quiet() const { return pendingCalls() == 0 && completions_.idle(); }
    const platform::Clock& clock() const { return *opts_.clock; }
    core::SharedConfig& config() { return cfg_; }
    core::GroupStore& groups() { return groups_; }
    // The link's own tasks and timers.
    platform::TaskScope& scope() { return scope_; }

    std::atomic<int64_t> msgIn{0}, msgOut{0}, detected{0}, recalled{0};
    // Event frames the worker has finished with (handled or dropped as undecodable).
    std::atomic<int64_t> eventsDone{0};

    // ---- actions answered later (typed) ----
    void deleteMsg(int64_t messageId, ApiDone done);
    void setGroupBan(int64_t group, int64_t user, int64_t seconds, ApiDone done);
    void setGroupKick(int64_t group, int64_t user, ApiDone done);
    void setGroupWholeBan(int64_t group, bool enable, ApiDone done);
    void setGroupCard(int64_t group, int64_t user, const std::string& card, ApiDone done);
    // Sends segments as they are (no brand words, no relay); done gets the message id.
    void sendGroupMsg(int64_t group, const Message& segments, std::function<void(Result<int64_t>)> done);
    // The same, waiting for the id.
    Result<int64_t> sendGroupMsgWait(int64_t group, const Message& segments);

    // ---- events ----
    // Decodes and routes one event frame (the event worker's job).
    void processEvent(std::string_view frame);
    // The same, decoding into `reused`: the worker passes the same event every time, so its
    // room is kept from one event to the next.
    void processEvent(std::string_view frame, Event& reused);
    void onRequest(const Event& e);
    // Accepts an invitation into a group with retries after pauses (timers, no waiting).
    void agreeGroupInvite(int64_t inviter, int64_t group, const std::string& flag);
    std::vector<int64_t> joinedGroups() const;
    std::vector<int64_t> friendIDs() const;
    void refreshLists();
    void addCachedGroup(int64_t group);
    void removeCachedGroup(int64_t group);

    // ---- queries (waiting for the answer) ----
    std::pair<std::string, std::string> groupInfo(int64_t group);
    std::string cachedGroupName(int64_t group) const;
    std::string memberName(int64_t group, int64_t user);
    std::string strangerName(int64_t user);
    std::optional<int64_t> memberCount(int64_t group);
    std::string memberRole(int64_t group, int64_t user);
    // get_group_member_info (8 s): the member's numbers, names and role.
    Result<MemberInfo> memberInfo(int64_t group, int64_t user);
    Result<> kickMember(int64_t group, int64_t user);
    Result<> leaveGroup(int64_t group);
    int64_t groupOwnerID(int64_t group);
    std::vector<GroupMember> memberList(int64_t group);

private:
    struct Pending {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<ApiResponse> response;
        bool connectionLost = false;
        const platform::WsConnection* conn = nullptr;
        // Calls answered later: their completion and deadline.
        ApiDone done;
        platform::TimePoint deadline{};
    };
    struct Connection;

    void serveEvents(const std::shared_ptr<Connection>& c);
    // Hands an event frame to the worker, or drops it with a log line when the queue is full.
    void queueEvent(std::string_view frame);
    void identify();
    void notifyState(bool connected, const std::string& text, const std::string& detail);
    void reconnectLoop(std::shared_ptr<platform::StopSignal> stop);
    std::shared_ptr<platform::WsConnection> currentConn() const;
    void inviteAttempt(int64_t inviter, int64_t group, std::string flag, std::size_t attempt, Error last);
    // Hands a finished asynchronous call to the completion queue.
    void complete(std::shared_ptr<Pending> slot, Result<Json> outcome);
    std::shared_ptr<Pending> takePending(const std::string& echo);
    void sweepCalls();

    core::SharedConfig& cfg_;
    core::GroupStore& groups_;
    BotOptions opts_;
    platform::TimePoint startAt_;
    platform::TaskScope scope_;
    platform::SerialQueue completions_;
    std::shared_ptr<platform::Loop> sweeper_;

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
    // Why the last attempt failed while the link keeps retrying; empty once connected.
    static constexpr std::string_view kRetrying = "连接失败，3 秒后重试";
    mutable std::mutex failMu_;
    std::string lastFailure_;
    std::string selfNickname_;  // as get_login_info named the bot
    std::shared_ptr<platform::StopSignal> wsStop_;
    std::mutex sinkMu_;
    std::function<void(const WsState&)> stateSink_;
    EventRoutes routes_;
};

}  // namespace orvinex::onebot
