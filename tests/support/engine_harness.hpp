#pragma once
// The whole engine (App, Bot, pipeline and handlers) started on a temporary folder and
// connected to a fake OneBot server: a member's message goes in, the API calls and replies
// that come out are asserted.
//
//     EngineHarness h;                        // master 10001, fake server, engine online
//     h.switchOn(100);                        // the bot is on in group 100
//     h.say(100, 20002, "雾橙菜单", "admin");
//     EXPECT_EQ(h.nextReplyText(), "雾橙来啦！\n-\n…");

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "group/engine.hpp"
#include "group/registry.hpp"
#include "platform/clock.hpp"
#include "core/group_store.hpp"
#include "support/fake_onebot.hpp"
#include "support/fake_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orvinex::test {

inline constexpr int64_t kMaster = 10001;
inline constexpr int64_t kSelf = 3889000001;  // as in the recorded heartbeat
// The stranger whose friend requests are drain()'s sentinels.
inline constexpr int64_t kSentinelUser = 10009999;

// "pace" settings that hold nothing back and never pause (the harness's default).
core::PaceConfig generousPaceConfig();
Json generousPace();

struct HarnessOptions {
    std::vector<int64_t> masters{kMaster};
    // Extra keys written into config.json before start-up.
    Json config = Json::object();
    // Features plugged in after the built-in ones, before the registry is frozen.
    std::vector<std::function<std::unique_ptr<group::Feature>(group::Engine&)>> features;
    // Built-in features left out by name, for a test that stands in for one.
    std::vector<std::string> without;
    // Last changes to the App's options before it starts.
    std::function<void(app::AppOptions&)> app;
    // The fake implementation dials in (reverse WebSocket) instead of being dialled: the
    // account's ws_url is empty and ws_listen names a free port on 127.0.0.1.
    bool dialIn = false;
    // Claims of the test itself (a feature named "test").
    std::function<void(group::Engine&, group::Registry&)> wire;
    // The fake server acts like a real peer: each action it answers "ok" is followed by
    // its notice (FakeOneBot::actLikePeer), on the engine's clock.
    bool peerNotices = true;
};

// A feature made of a wiring function.
class TestFeature final : public group::Feature {
public:
    TestFeature(group::Engine& eng, std::function<void(group::Engine&, group::Registry&)> wire)
        : eng_(eng), wire_(std::move(wire)) {}
    std::string_view name() const override { return "test"; }
    void wire(group::Registry& reg) override { wire_(eng_, reg); }

private:
    group::Engine& eng_;
    std::function<void(group::Engine&, group::Registry&)> wire_;
};

class EngineHarness {
public:
    explicit EngineHarness(HarnessOptions options = {});
    ~EngineHarness();

    app::App& app() { return *app_; }
    onebot::Bot& bot() { return *app_->bot(); }
    group::Engine& engine() { return *app_->engine(); }
    // The engine's time: it stands still until a test advances it.
    platform::VirtualClock& clock() { return clock_; }
    core::GroupStore& groups() { return *app_->groups(); }
    FakeOneBot& server() { return server_; }
    const TempDir& dir() const { return dir_; }
    // Where the engine waits for the fake to dial in (with HarnessOptions::dialIn), else 0.
    uint16_t listenPort() const { return listenPort_; }
    // The fake dials in as a well-behaved implementation does (token, X-Self-ID, role);
    // returns the answer's HTTP status.
    int dialIn();

    // Turns the bot on in a group and applies further changes to its record.
    void switchOn(int64_t group, const std::function<void(core::GroupCfg&)>& change = {});
    void updateGroup(int64_t group, const std::function<void(core::GroupCfg&)>& change);

    // A group message event (array form) with text and at segments written as "@123".
    static Json messageEvent(int64_t group, int64_t user, const std::string& text, const std::string& role,
                             int64_t messageId);
    // Pushes a group message; returns its message id.
    int64_t say(int64_t group, int64_t user, const std::string& text, const std::string& role = "member");
    // Pushes any event and waits until the worker has handled it.
    void push(const Json& event);
    // The same for a frame given as its bytes, written as a peer would write them.
    void pushRaw(std::string frame);
    // Waits until every answer the engine expects has come and been acted on (so the timers
    // those answers start are armed), then moves the engine's clock forward.
    void advance(std::chrono::milliseconds d);
    // Waits until every event pushed so far has been through the pipeline (a failure of
    // the test when that takes longer than a few seconds).
    void settle();

    // The next send_group_msg call (in order), or nothing after the timeout.
    std::optional<ApiCall> nextSend(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The text segments of the next send joined, or "<none>" after the timeout.
    std::string nextReplyText(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until everything the engine was given so far has been acted on, without
    // sleeping: a sentinel event (a friend request) is pushed after the others and its
    // answer awaited. The worker handles events in order, so once the sentinel's call is
    // recorded, every call the worker made before it is recorded too. Then no task may be
    // queued or running and no call may wait for its answer (work handed to tasks and
    // completions). A failure of the test when that takes longer than a few seconds.
    void drain();
    // The second half of drain(), for when the link is down: no task queued or running and
    // no call waiting for its answer.
    void idle();
    // After drain(): whether no send_group_msg came beyond the ones taken by nextSend.
    bool noMoreSends();
    // After drain(): the sends beyond the ones taken so far, in order (taken now).
    std::vector<ApiCall> takeSends();
    // After drain(): how many calls of the action the server has recorded.
    std::size_t callsSoFar(std::string_view action);
    // One line of a conversation: who says what, and the reply it draws ("": none).
    struct ReplyStep {
        int64_t who;
        std::string role;
        std::string text;
        std::string reply;
    };
    // Says each step's text in the group, in order, and expects its reply.
    void expectReplies(int64_t group, const std::vector<ReplyStep>& steps);
    // Text of a message parameter: the text segments joined.
    static std::string textOf(const Json& message);

    // Stops the program as at exit and starts a new one on the same folder, clock and
    // server; `whileDown` runs in between (to move the clock while nothing runs).
    void restart(const std::function<void()>& whileDown = {});

    bool logged(std::string_view text) const;
    // How many log lines hold the text.
    std::size_t timesLogged(std::string_view text) const;
    bool waitLogged(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    void start();

    app::AppOptions appOptions_;
    platform::VirtualClock clock_;
    TempDir dir_;
    FakeOneBot server_;
    std::unique_ptr<app::App> app_;
    std::size_t sendsSeen_ = 0;
    int64_t nextMessageId_ = 1000;
    int64_t pushed_ = 0;
    uint16_t listenPort_ = 0;
    std::size_t peerNoticesBefore_ = 0;  // of the server, when the program last started
    std::size_t sentinels_ = 0;
};

}  // namespace orvinex::test
