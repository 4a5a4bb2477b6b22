#pragma once
// A fake OneBot v11 implementation: a real WebSocket server on 127.0.0.1 and a free port,
// acting like NapCat. It checks the access token, records every API call, answers from a
// per-test script, pushes events, and can misbehave on request (drop, refuse, go silent,
// answer plain HTTP).
//
//     FakeOneBot bot("secret");
//     bot.script("get_login_info", Reply::fixture("response-get_login_info.json"));
//     bot.script("set_group_ban", Reply::failed(1200, "cannot ban owner"));
//     ... connect the engine to bot.url() with token "secret" ...
//     bot.pushEvent(FakeOneBot::fixture("event-group-message-array.json"));
//     auto call = bot.waitForCall("send_group_msg");
//     ASSERT_TRUE(call);
//     EXPECT_EQ(call->params["group_id"], 123456789);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace orvinex::test {

class FakePeer;

// One API request as the server received it.
struct ApiCall {
    std::string action;
    Json params;     // null when the request had none
    Json echo;       // as sent; null when absent
    std::string raw; // the whole frame
    std::chrono::steady_clock::time_point at;  // when the server read it
};

// The answer to one request.
struct Reply {
    Json data = nullptr;
    int retcode = 0;
    std::string message;                 // also sent as "wording" unless that is set
    std::optional<std::string> wording;
    bool withData = true;                // false: no "data" key at all (like set_friend_add_request)
    std::chrono::milliseconds delay{0};  // answer this much later
    bool silent = false;                 // never answer
    // Replaces the echo of the answer (e.g. FakeOneBot::echoAsNumber); none keeps it.
    std::function<Json(const Json&)> echo;

    static Reply ok(Json data = nullptr);
    static Reply failed(int retcode, std::string message);
    static Reply none();
    // The status/retcode/data/message/wording of a recorded response in fixtures/onebot-v11/.
    static Reply fixture(std::string_view fileName);

    Reply after(std::chrono::milliseconds d) const;
    Reply withEcho(std::function<Json(const Json&)> f) const;
};

using Responder = std::function<Reply(const ApiCall&)>;

// How a wrong or missing token is refused.
enum class TokenRefusal {
    Http401,     // no upgrade: "HTTP/1.1 401 Unauthorized"
    Frame1403,   // like NapCat: 101, one retcode-1403 frame, close
};

class FakeOneBot {
public:
    // An empty token accepts every client.
    explicit FakeOneBot(std::string token = "");
    ~FakeOneBot();
    FakeOneBot(const FakeOneBot&) = delete;
    FakeOneBot& operator=(const FakeOneBot&) = delete;

    uint16_t port() const;
    // "ws://127.0.0.1:<port>" followed by the path.
    std::string url(std::string_view path = "/") const;

    // ---- behaviour -----------------------------------------------------------------
    void setToken(std::string token);
    void setTokenRefusal(TokenRefusal how);
    // Send the lifecycle "connect" meta event right after each upgrade (NapCat does on "/").
    void setLifecycleEvent(bool on);
    // Answer every request, whatever it asks, with a plain HTTP response of this status
    // (no WebSocket); serveWebSocket() switches back.
    void serveHttpStatus(int status);
    // Answer every request with exactly these bytes, then close (for malformed answers).
    void serveRaw(std::string bytes);
    void serveWebSocket();

    // ---- the script ----------------------------------------------------------------
    // The standing answer for an action (replaces the previous one).
    void script(std::string action, Reply reply);
    void script(std::string action, Responder responder);
    // A one-time answer, used before the standing one; several queue up in order.
    void scriptOnce(std::string action, Reply reply);
    // The answer for unscripted actions (initially retcode 0, data null).
    void setDefaultReply(Responder responder);
    // Applied to the echo of every answer whose Reply has no echo function of its own.
    void setEchoTransform(std::function<Json(const Json&)> f);
    // "e17" → 17: the echo turned into a JSON number.
    static Json echoAsNumber(const Json& echo);

    // ---- acting like a real peer ---------------------------------------------------
    // On: every action answered "ok" is carried out on the peer's model of the groups and
    // followed by its notice, and get_group_member_info of a member acted on is answered
    // from that model (unless scripted); see FakePeer. Off (the start): answers only.
    void actLikePeer(bool on);
    FakePeer& peer();
    // Notices the peer has pushed so far.
    std::size_t peerNotices() const;

    // ---- what happened -------------------------------------------------------------
    std::vector<ApiCall> calls() const;
    std::vector<ApiCall> calls(std::string_view action) const;
    std::size_t callCount() const;
    // Calls of one action so far (cheap enough to poll).
    std::size_t callCount(std::string_view action) const;
    void clearCalls();
    // The nth call (from 0) of the action, waiting for it; nothing after the timeout.
    std::optional<ApiCall> waitForCall(std::string_view action,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                       std::size_t nth = 0) const;
    // True once at least n calls (any action) were recorded.
    bool waitForCalls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Raw request heads (request line to the empty line) of every HTTP request received.
    std::vector<std::string> requestHeads() const;
    std::string lastRequestHead() const;

    // WebSocket connections that passed the token check: now open, and accepted in total.
    std::size_t openConnections() const;
    std::size_t acceptedTotal() const;
    // Waits until exactly n connections are open.
    bool waitForOpenConnections(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Waits until at least n connections were accepted in total.
    bool waitForAccepted(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // ---- pushing and misbehaving ---------------------------------------------------
    // Sends a text frame (any text, JSON or not) to every open connection; returns how
    // many connections it went to.
    std::size_t pushText(std::string text);
    std::size_t pushEvent(const Json& event) { return pushText(dumpCompact(event)); }
    // Sends all the texts, in order, to every open connection in one hop to the server's
    // thread (a burst: no round trip per frame); returns how many connections they went to.
    std::size_t pushTexts(std::vector<std::string> texts);
    // Waits until every frame pushed so far has been written to its socket (or dropped with
    // its connection).
    bool waitForPushesWritten(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Dials the engine at 127.0.0.1:port with this request target and these extra headers,
    // as an implementation's reverse-WebSocket client does ("X-Self-ID", "Authorization" …).
    // An upgraded connection is served like an accepted one (scripts, records, pushes, drops).
    // Returns the HTTP status of the answer: 101 when upgraded, 0 when none came.
    int dialIn(uint16_t port, std::string target, std::vector<std::pair<std::string, std::string>> headers);
    // A port on 127.0.0.1 that was free a moment ago (for a listener the engine opens).
    static uint16_t freePort();
    // Closes every connection: at once (TCP reset-like) or with a WebSocket close frame.
    void dropAll(bool graceful = false);
    // Refused connections are closed as soon as they are accepted.
    void refuseNew(bool on);
    // Stops reading on every connection, present and future (no pongs, no answers, no
    // handshakes) without closing anything; resume() reads on.
    void goSilent();
    void resume();

    // A recorded sample from fixtures/onebot-v11/ (throws when missing or malformed).
    static Json fixture(std::string_view fileName);

    struct Core;

private:
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace orvinex::test
