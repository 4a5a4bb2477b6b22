#pragma once
// A fake QQ open platform: real servers on 127.0.0.1 and free ports.
//  - HTTP (FakeHttpServer): the token endpoint "/app/getAppAccessToken", "/gateway/bot",
//    "/users/@me", group messages and files, plus a hook centre ("/reg") and a public-
//    address lookup ("/ip"). Every request is recorded.
//  - The gateway WebSocket: sends hello, checks identify and resume against the token it
//    issued, answers heartbeats, sends READY/RESUMED and events, and can be told to send
//    op 7 or op 9, close, or go silent. Every frame the client sends is recorded.
//  - A webhook sender that signs its calls like the platform (Ed25519 over the timestamp
//    and the raw body, the key seeded from the bot secret).
//
//     FakeOpenPlatform qq;
//     ... point offi_api_base/offi_token_base at qq.base() ...
//     auto identify = qq.waitForFrame(2);
//     qq.sendEvent("GROUP_AT_MESSAGE_CREATE", fixture["d"]);

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/fake_http.hpp"

namespace orvinex::test {

// A frame as the gateway received it from the client.
struct GatewayFrame {
    int connection = 0;  // 1 for the first accepted connection, and so on
    int op = -1;
    Json frame;
};

// A post to a group's messages or files, as the platform received it.
struct GroupPost {
    std::string groupOpenID;
    std::string kind;  // "messages" or "files"
    Json body;
};

// How the gateway answers an identification (op 2) or a resume (op 6).
enum class GatewayAnswer {
    Accept,          // READY / RESUMED
    InvalidSession,  // op 9
    Nothing,         // no answer
};

class FakeOpenPlatform {
public:
    FakeOpenPlatform();
    ~FakeOpenPlatform();
    FakeOpenPlatform(const FakeOpenPlatform&) = delete;
    FakeOpenPlatform& operator=(const FakeOpenPlatform&) = delete;

    FakeHttpServer& http() { return http_; }
    // "http://127.0.0.1:<port>": the API base, token base and public-address lookup.
    std::string base() const { return http_.base(); }
    // "127.0.0.1:<port>": the hook centre host (with the scheme "http").
    std::string hookHost() const;
    std::string gatewayUrl() const;

    // The access token the next token request gets, and its expires_in (text by default,
    // like the real platform).
    void setToken(std::string token, Json expiresIn = "7200");
    std::string token() const;
    // A bot name for "/users/@me".
    void setBotName(std::string name);
    // Heartbeat interval announced by hello (ms); null leaves it out.
    void setHeartbeatInterval(Json ms);
    // How identifications and resumes are answered from now on; a frame that waitForFrame
    // has already returned keeps the answer it got.
    void answerIdentify(GatewayAnswer a);
    void answerResume(GatewayAnswer a);
    // The bot token accepted for the legacy identification "Bot <appid>.<token>".
    void setLegacyToken(std::string appIdDotToken);
    // When set, nothing is sent or answered on the gateway (frames are still recorded).
    void goSilent(bool on);
    // Whether heartbeats are acknowledged (op 11); on by default.
    void answerHeartbeats(bool on);

    // Group posts ("/v2/groups/<openid>/messages" and ".../files") are answered with a
    // success by default; a refusal (status and body, such as 500 {"code":22009,...}) makes
    // every later post of that kind fail until cleared with nullopt.
    void refuseGroupMessages(std::optional<std::pair<int, Json>> answer);
    void refuseGroupFiles(std::optional<std::pair<int, Json>> answer);
    // The group posts received so far, in order; and a wait for the n-th one (n from 1).
    std::vector<GroupPost> groupPosts() const;
    std::optional<GroupPost> waitForGroupPost(std::size_t n,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Frames the client sent, in order.
    std::vector<GatewayFrame> frames() const;
    std::vector<GatewayFrame> framesWithOp(int op) const;
    // Waits (real time) until the client has sent the n-th frame with this op (n from 1).
    std::optional<GatewayFrame> waitForFrame(int op, std::size_t n = 1,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    int connections() const;
    bool waitForConnections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Connections currently open.
    int openConnections() const;

    // To the newest connection: a dispatch event (with the next sequence number), a raw
    // text frame, op 7, op 9, a close.
    void sendEvent(const std::string& type, const Json& d);
    void sendRaw(const std::string& text);
    void sendReconnect();
    void sendInvalidSession();
    void closeConnection();
    int64_t lastSeqSent() const;
    std::string sessionId() const;

    struct Gateway;

private:
    FakeHttpServer http_;
    std::unique_ptr<Gateway> gw_;
};

// A webhook call as the hook centre forwards it.
Json forwardedEvent(const std::string& appId, const std::string& secret, const std::string& respId,
                    const std::string& type, const Json& d);

struct WebhookResult {
    long status = 0;
    std::string body;
};
// Posts a body to a webhook address; with a secret, signs it like the platform
// (headers X-Signature-Ed25519 and X-Signature-Timestamp).
WebhookResult postWebhook(const std::string& url, const std::string& body, const std::string& signingSecret = "",
                          int64_t timestamp = 0, const std::string& method = "POST");

}  // namespace orvinex::test
