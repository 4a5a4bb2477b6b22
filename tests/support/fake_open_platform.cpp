#include "support/fake_open_platform.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "offi/offi_hook.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "support/wait.hpp"

namespace orvinex::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {
class WsSession;
}

// State shared by the HTTP routes, the gateway sessions and the test. Sessions keep a plain
// reference to it, so it has to outlive the I/O thread.
struct FakeOpenPlatform::Gateway {
    net::io_context io;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::thread thread;
    // Written once in the constructor before the I/O thread starts, which is why it is read
    // without the lock.
    uint16_t port = 0;

    // Not recursive: code holding it must not call record(), tokenOk(), dispatch() or
    // sendUnlessSilent(), which lock it themselves.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<GatewayFrame> frames;
    // Counts TCP connections, before their WebSocket handshake, and never goes down; open counts
    // finished handshakes whose read loop has not ended.
    int accepted = 0;
    int open = 0;
    // The session that completed its handshake last. Events and closes requested by a test go to
    // this one only.
    std::shared_ptr<WsSession> newest;
    std::string token = "x7Kq3nB0vXyT1cD9mEeR4sLwZpFh2uJa6gNi8oQk5tYrVbCdMz";
    // Kept as Json so that a test decides the type as well as the value: the default goes out as a
    // string, not a number.
    Json expiresIn = "7200";
    std::string legacy;
    std::string botName = "群pro测试机器人";
    Json interval = 45000;
    GatewayAnswer identifyAnswer = GatewayAnswer::Accept;
    GatewayAnswer resumeAnswer = GatewayAnswer::Accept;
    bool silent = false;
    bool acks = true;
    // When set, the HTTP status and the body to answer with instead of success.
    std::optional<std::pair<int, Json>> refuseMessages;
    std::optional<std::pair<int, Json>> refuseFiles;
    // One counter for the whole gateway: a new connection or a new identify does not restart it.
    int64_t seq = 0;
    int sessionCount = 0;
    std::string sessionId;

    void accept();
    void record(GatewayFrame f) {
        std::lock_guard lock(mu);
        frames.push_back(std::move(f));
        cv.notify_all();
    }
    bool tokenOk(const std::string& t) {
        std::lock_guard lock(mu);
        // The SDKs differ: "QQBot <token>" and the bare token are both taken.
        return t == "QQBot " + token || t == token || (!legacy.empty() && t == "Bot " + legacy);
    }
};

namespace {

// One gateway connection. Its outbox, buffer and closed flag have no lock, so they may be touched
// only on the I/O thread. Each pending handler holds a shared_ptr to the session, which keeps it
// alive while an operation is outstanding.
class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(tcp::socket socket, FakeOpenPlatform::Gateway& gw, int number)
        : ws_(std::move(socket)), gw_(gw), number_(number) {}

    // Separate from the constructor because shared_from_this() needs a shared_ptr that already
    // owns the object. A failed handshake returns before open is raised, so ended() is not owed
    // for it.
    void start() {
        ws_.async_accept([self = shared_from_this()](ErrorCode ec) {
            if (ec) return;
            {
                std::lock_guard lock(self->gw_.mu);
                ++self->gw_.open;
                self->gw_.newest = self;
                self->gw_.cv.notify_all();
            }
            Json hello{{"op", 10}, {"d", Json::object()}};
            {
                std::lock_guard lock(self->gw_.mu);
                // A null interval leaves the field out of the hello altogether, giving an empty
                // "d".
                if (!self->gw_.interval.is_null()) hello["d"]["heartbeat_interval"] = self->gw_.interval;
            }
            self->sendUnlessSilent(dumpCompact(hello));
            self->read();
        });
    }

    // On the I/O thread.
    void send(std::string text) {
        if (closed_) return;
        // Beast allows one write at a time, so texts queue here. Size 1 after the push means
        // nothing was in flight and the chain has to be started; otherwise the running write's
        // handler picks the text up.
        outbox_.push_back(std::move(text));
        if (outbox_.size() == 1) writeNext();
    }
    void sendUnlessSilent(std::string text) {
        bool silent;
        {
            std::lock_guard lock(gw_.mu);
            // Copied under the lock and used after it, so that mu is not held while a write is
            // started.
            silent = gw_.silent;
        }
        if (!silent) send(std::move(text));
    }
    // Numbers the event and sends it. The first dispatch of the gateway, if it is READY, carries s
    // 1 and id "READY:fake-1"; the next one carries s 2, whichever session sends it. It does not
    // look at the silent flag, so events pushed by a test still go out during silence.
    void dispatch(const std::string& type, const Json& d) {
        int64_t s;
        {
            std::lock_guard lock(gw_.mu);
            s = ++gw_.seq;
        }
        send(dumpCompact(Json{{"op", 0}, {"s", s}, {"t", type}, {"id", type + ":fake-" + std::to_string(s)}, {"d", d}}));
    }
    void close() {
        if (closed_) return;
        // Set before the close starts so that later sends are dropped. The open count is not
        // lowered here but in ended(), once the pending read fails.
        closed_ = true;
        ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](ErrorCode) {});
    }

private:
    // Keeps exactly one read pending by starting the next after each frame. The buffer must be
    // emptied first, since async_read appends to what is already there.
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](ErrorCode ec, std::size_t) {
            if (ec) return self->ended();
            std::string text = beast::buffers_to_string(self->buffer_.data());
            self->buffer_.consume(self->buffer_.size());
            self->onFrame(text);
            self->read();
        });
    }

    void ended() {
        closed_ = true;
        std::lock_guard lock(gw_.mu);
        --gw_.open;
        // Only the newest session clears the pointer: an older connection that ends late must not
        // detach the one that replaced it. An older session still open is not promoted in its
        // place.
        if (gw_.newest.get() == this) gw_.newest.reset();
        gw_.cv.notify_all();
    }

    void onFrame(const std::string& text) {
        Json f = Json::parse(text, nullptr, false);
        // Text that is not JSON, or has no integer "op", becomes op -1: it is still recorded, but
        // gets no answer.
        int op = f.is_object() && f.contains("op") && f["op"].is_number_integer() ? f["op"].get<int>() : -1;
        const Json d = f.is_object() && f.contains("d") ? f["d"] : Json(nullptr);
        // The answer is settled before the frame is recorded. Recording wakes waitForFrame,
        // so a test that saw this frame and then changes how the gateway answers changes it
        // for the frames that follow, never for this one.
        bool acks = false;
        GatewayAnswer a = GatewayAnswer::Nothing;
        if (op == 1) {
            std::lock_guard lock(gw_.mu);
            acks = gw_.acks;
        } else if (op == 2 || op == 6) {
            const std::string token = d.is_object() ? d.value("token", "") : "";
            // Called before taking the lock because tokenOk() locks mu itself.
            const bool tokenOk = gw_.tokenOk(token);
            std::lock_guard lock(gw_.mu);
            if (op == 2) {
                a = gw_.identifyAnswer;
            } else {
                a = gw_.resumeAnswer;
                const std::string session = d.is_object() ? d.value("session_id", "") : "";
                // A resume must name the latest session id; any other overrides the scripted
                // answer, even Nothing. After two accepted identifies only "fake-session-2" can be
                // resumed, not "fake-session-1".
                if (session != gw_.sessionId) a = GatewayAnswer::InvalidSession;
            }
            // Comes last so that a wrong token beats every scripted answer, for identify and
            // resume alike.
            if (!tokenOk) a = GatewayAnswer::InvalidSession;
        }
        gw_.record(GatewayFrame{number_, op, f});
        switch (op) {
        case 1:
            if (acks) sendUnlessSilent(R"({"op":11})");
            return;
        case 2:
            return answer(a, true, d);
        case 6:
            return answer(a, false, d);
        default:
            return;
        }
    }

    // Carries out the answer chosen in onFrame(). The locks are confined to small blocks because
    // dispatch() takes mu again.
    void answer(GatewayAnswer a, bool identify, const Json& d) {
        {
            std::lock_guard lock(gw_.mu);
            if (gw_.silent) return;
        }
        if (a == GatewayAnswer::Nothing) return;
        if (a == GatewayAnswer::InvalidSession) return send(R"({"op":9,"d":false})");
        if (identify) {
            std::string session, name;
            {
                std::lock_guard lock(gw_.mu);
                // Replaces the previous id, so from here on a resume of the earlier session is
                // turned down.
                gw_.sessionId = "fake-session-" + std::to_string(++gw_.sessionCount);
                session = gw_.sessionId;
                name = gw_.botName;
            }
            // Echoes the client's shard, or reports shard 0 of 1 when it sent none.
            Json shard = d.is_object() && d.contains("shard") ? d["shard"] : Json::array({0, 1});
            dispatch("READY", Json{{"version", 1},
                                   {"session_id", session},
                                   {"user", {{"id", "6158788878435714165"}, {"username", name}, {"bot", true}}},
                                   {"shard", shard}});
        } else {
            dispatch("RESUMED", "");
        }
    }

    void writeNext() {
        ws_.text(true);
        // The buffer only points into the front string, so that string stays in the queue until
        // the write completes. Pushing to the back of a deque leaves references to its elements
        // valid, so send() may add texts meanwhile.
        ws_.async_write(net::buffer(outbox_.front()), [self = shared_from_this()](ErrorCode ec, std::size_t) {
            self->outbox_.pop_front();
            if (ec) return;
            if (!self->outbox_.empty()) self->writeNext();
        });
    }

    websocket::stream<tcp::socket> ws_;
    FakeOpenPlatform::Gateway& gw_;
    int number_;
    beast::flat_buffer buffer_;
    std::deque<std::string> outbox_;
    bool closed_ = false;
};

}  // namespace

void FakeOpenPlatform::Gateway::accept() {
    acceptor->async_accept(io, [this](ErrorCode ec, tcp::socket socket) {
        // A closed acceptor ends the loop; other errors fall through and accepting goes on.
        if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
        if (!ec) {
            int number;
            {
                std::lock_guard lock(mu);
                // The number identifies the connection in its recorded frames, starting at 1.
                // Waiters are woken here, so waitForConnections() can return before the handshake
                // is done.
                number = ++accepted;
                cv.notify_all();
            }
            std::make_shared<WsSession>(std::move(socket), *this, number)->start();
        }
        accept();
    });
}

FakeOpenPlatform::FakeOpenPlatform() : gw_(std::make_unique<Gateway>()) {
    Gateway& gw = *gw_;
    gw.acceptor = std::make_unique<tcp::acceptor>(gw.io);
    // Port 0 lets the system pick a free port; the real one can be read only after bind.
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    gw.acceptor->open(endpoint.protocol());
    gw.acceptor->set_option(tcp::acceptor::reuse_address(true));
    gw.acceptor->bind(endpoint);
    gw.acceptor->listen();
    gw.port = gw.acceptor->local_endpoint().port();
    // The first accept is queued before the thread starts, because io.run() returns at once when
    // there is no work.
    gw.accept();
    gw.thread = std::thread([&gw] { gw.io.run(); });

    http_.route("POST", "/app/getAppAccessToken", [this](const HttpRequest&) {
        std::lock_guard lock(gw_->mu);
        return HttpResponse::json(Json{{"access_token", gw_->token}, {"expires_in", gw_->expiresIn}});
    });
    // Stricter than the gateway's tokenOk(): only "QQBot " plus the current token passes, not the
    // bare token or the legacy one. It releases the lock on return, so the routes can lock mu
    // afterwards.
    auto authorized = [this](const HttpRequest& r) {
        auto it = r.headers.find("authorization");
        std::lock_guard lock(gw_->mu);
        return it != r.headers.end() && it->second == "QQBot " + gw_->token;
    };
    http_.route("GET", "/gateway/bot", [this, authorized](const HttpRequest& r) {
        if (!authorized(r)) return HttpResponse::json(Json{{"code", 11244}, {"message", "token not exist"}}, 401);
        return HttpResponse::json(Json{{"url", gatewayUrl()},
                                       {"shards", 1},
                                       {"session_start_limit",
                                        {{"total", 1000}, {"remaining", 1000}, {"reset_after", 86400000},
                                         {"max_concurrency", 1}}}});
    });
    http_.route("GET", "/users/@me", [this, authorized](const HttpRequest& r) {
        if (!authorized(r)) return HttpResponse::json(Json{{"code", 11244}, {"message", "token not exist"}}, 401);
        std::lock_guard lock(gw_->mu);
        return HttpResponse::json(Json{{"id", "6158788878435714165"}, {"username", gw_->botName}, {"bot", true}});
    });
    http_.routePrefix("POST", "/v2/groups/", [this, authorized](const HttpRequest& r) {
        if (!authorized(r)) return HttpResponse::json(Json{{"code", 11244}, {"message", "token not exist"}}, 401);
        {
            std::lock_guard lock(gw_->mu);
            // The end of the path picks the refusal: "/v2/groups/G1/files" looks at refuseFiles,
            // anything else under the prefix at refuseMessages.
            const auto& refusal = r.path.ends_with("/files") ? gw_->refuseFiles : gw_->refuseMessages;
            if (refusal) return HttpResponse::json(refusal->second, refusal->first);
        }
        if (r.path.ends_with("/files"))
            return HttpResponse::json(Json{{"file_uuid", "fake-uuid"}, {"file_info", "ZmFrZS1maWxlLWluZm8="}, {"ttl", 0}});
        return HttpResponse::json(Json{{"id", "fake-msg-1"}, {"timestamp", 1700000000}});
    });
    http_.route("POST", "/reg", [](const HttpRequest&) {
        return HttpResponse::json(Json{{"ok", true}, {"message", "ok"}, {"callback", "https://hook.example.com/cb/1"}});
    });
    http_.route("DELETE", "/reg", [](const HttpRequest&) { return HttpResponse::json(Json{{"ok", true}}); });
    http_.route("GET", "/ip", [](const HttpRequest&) { return HttpResponse::text("203.0.113.7\n"); });
}

FakeOpenPlatform::~FakeOpenPlatform() {
    Gateway& gw = *gw_;
    // Posted rather than done here, as the acceptor and the sessions belong to the I/O thread.
    // Closing the acceptor also ends the accept loop.
    net::post(gw.io, [&gw] {
        ErrorCode ignored;
        gw.acceptor->close(ignored);
        std::lock_guard lock(gw.mu);
        if (gw.newest) gw.newest->close();
        gw.newest.reset();
    });
    // Let pending closes go out, then stop.
    std::this_thread::yield();
    net::post(gw.io, [&gw] { gw.io.stop(); });
    // The handlers refer to the gateway, so the thread must be finished before gw_ is destroyed.
    gw.thread.join();
}

std::string FakeOpenPlatform::hookHost() const { return "127.0.0.1:" + std::to_string(http_.port()); }

std::string FakeOpenPlatform::gatewayUrl() const { return "ws://127.0.0.1:" + std::to_string(gw_->port) + "/websocket"; }

// Affects later token requests and checks. Gateway sessions already identified stay up, since the
// token is examined only on identify and resume.
void FakeOpenPlatform::setToken(std::string token, Json expiresIn) {
    std::lock_guard lock(gw_->mu);
    gw_->token = std::move(token);
    gw_->expiresIn = std::move(expiresIn);
}

std::string FakeOpenPlatform::token() const {
    std::lock_guard lock(gw_->mu);
    return gw_->token;
}

void FakeOpenPlatform::setBotName(std::string name) {
    std::lock_guard lock(gw_->mu);
    gw_->botName = std::move(name);
}

// Read when a hello is built, so it reaches only connections made afterwards.
void FakeOpenPlatform::setHeartbeatInterval(Json ms) {
    std::lock_guard lock(gw_->mu);
    gw_->interval = std::move(ms);
}

void FakeOpenPlatform::answerIdentify(GatewayAnswer a) {
    std::lock_guard lock(gw_->mu);
    gw_->identifyAnswer = a;
}

void FakeOpenPlatform::answerResume(GatewayAnswer a) {
    std::lock_guard lock(gw_->mu);
    gw_->resumeAnswer = a;
}

// Adds "Bot " plus this value as an accepted gateway token, next to the normal one; the HTTP
// routes do not take it.
void FakeOpenPlatform::setLegacyToken(std::string appIdDotToken) {
    std::lock_guard lock(gw_->mu);
    gw_->legacy = std::move(appIdDotToken);
}

void FakeOpenPlatform::answerHeartbeats(bool on) {
    std::lock_guard lock(gw_->mu);
    gw_->acks = on;
}

// Holds back hellos, heartbeat acks and answers to identify and resume, while connections stay
// open and frames are still recorded. Answers skipped meanwhile are not sent later.
void FakeOpenPlatform::goSilent(bool on) {
    std::lock_guard lock(gw_->mu);
    gw_->silent = on;
}

// The pair is HTTP status and body; nullopt brings back the normal success answer.
void FakeOpenPlatform::refuseGroupMessages(std::optional<std::pair<int, Json>> answer) {
    std::lock_guard lock(gw_->mu);
    gw_->refuseMessages = std::move(answer);
}

void FakeOpenPlatform::refuseGroupFiles(std::optional<std::pair<int, Json>> answer) {
    std::lock_guard lock(gw_->mu);
    gw_->refuseFiles = std::move(answer);
}

// Derived afresh from the HTTP server's request log. A POST to "/v2/groups/G1/messages" yields
// "G1", "messages" and the parsed body. Paths without a slash after the group are skipped, and a
// body that is not JSON gives a discarded Json value instead of throwing.
std::vector<GroupPost> FakeOpenPlatform::groupPosts() const {
    std::vector<GroupPost> out;
    constexpr std::string_view prefix = "/v2/groups/";
    for (const auto& r : http_.requests()) {
        if (r.method != "POST" || !r.path.starts_with(prefix)) continue;
        std::string rest = r.path.substr(prefix.size());
        const auto slash = rest.find('/');
        if (slash == std::string::npos) continue;
        out.push_back(GroupPost{rest.substr(0, slash), rest.substr(slash + 1), Json::parse(r.body, nullptr, false)});
    }
    return out;
}

// n counts from 1 and must not be 0, as posts[n - 1] is read. It goes through waitUntil because
// the HTTP routes do not signal cv.
std::optional<GroupPost> FakeOpenPlatform::waitForGroupPost(std::size_t n, std::chrono::milliseconds timeout) const {
    std::optional<GroupPost> found;
    waitUntil(
        [&] {
            auto posts = groupPosts();
            if (posts.size() < n) return false;
            found = posts[n - 1];
            return true;
        },
        timeout);
    return found;
}

std::vector<GatewayFrame> FakeOpenPlatform::frames() const {
    std::lock_guard lock(gw_->mu);
    return gw_->frames;
}

std::vector<GatewayFrame> FakeOpenPlatform::framesWithOp(int op) const {
    std::vector<GatewayFrame> out;
    for (auto& f : frames())
        if (f.op == op) out.push_back(f);
    return out;
}

// Finds the nth frame with this op, counting from 1 over all connections since the start. With
// recorded ops 2, 1, 1, asking for op 1 and n 2 gives the third frame. Frames already recorded
// count, so it may return without waiting; on timeout the result is empty.
std::optional<GatewayFrame> FakeOpenPlatform::waitForFrame(int op, std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(gw_->mu);
    std::optional<GatewayFrame> found;
    gw_->cv.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& f : gw_->frames) {
            if (f.op == op && ++seen == n) {
                found = f;
                return true;
            }
        }
        return false;
    });
    return found;
}

int FakeOpenPlatform::connections() const {
    std::lock_guard lock(gw_->mu);
    return gw_->accepted;
}

bool FakeOpenPlatform::waitForConnections(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(gw_->mu);
    return gw_->cv.wait_for(lock, timeout, [&] { return gw_->accepted >= n; });
}

int FakeOpenPlatform::openConnections() const {
    std::lock_guard lock(gw_->mu);
    return gw_->open;
}

namespace {
// Runs fn on the I/O thread with the session that is newest when the handler runs, not when it was
// posted; without one, nothing happens. The call returns before fn has run, so callers capture
// their arguments by value. fn runs outside the lock because dispatch() needs it.
template <class Fn>
void onNewest(FakeOpenPlatform::Gateway& gw, Fn fn) {
    net::post(gw.io, [&gw, fn = std::move(fn)] {
        std::shared_ptr<WsSession> s;
        {
            std::lock_guard lock(gw.mu);
            s = gw.newest;
        }
        if (s) fn(*s);
    });
}
}  // namespace

void FakeOpenPlatform::sendEvent(const std::string& type, const Json& d) {
    onNewest(*gw_, [type, d](WsSession& s) { s.dispatch(type, d); });
}

void FakeOpenPlatform::sendRaw(const std::string& text) {
    onNewest(*gw_, [text](WsSession& s) { s.send(text); });
}

void FakeOpenPlatform::sendReconnect() { sendRaw(R"({"op":7})"); }

void FakeOpenPlatform::sendInvalidSession() { sendRaw(R"({"op":9,"d":false})"); }

void FakeOpenPlatform::closeConnection() {
    onNewest(*gw_, [](WsSession& s) { s.close(); });
}

// Counts dispatches only, READY and RESUMED included; sendRaw() does not move it. As sendEvent()
// merely posts, the number may not have risen yet when that call returns.
int64_t FakeOpenPlatform::lastSeqSent() const {
    std::lock_guard lock(gw_->mu);
    return gw_->seq;
}

std::string FakeOpenPlatform::sessionId() const {
    std::lock_guard lock(gw_->mu);
    return gw_->sessionId;
}

// Builds the envelope around an event. An empty secret or respId leaves its key out instead of
// sending an empty string.
Json forwardedEvent(const std::string& appId, const std::string& secret, const std::string& respId,
                    const std::string& type, const Json& d) {
    Json j{{"appid", appId}, {"payload", {{"op", 0}, {"t", type}, {"d", d}}}};
    if (!secret.empty()) j["secret"] = secret;
    if (!respId.empty()) j["resp_id"] = respId;
    return j;
}

// Posts a webhook body, signed when a secret is given. The caller chooses the timestamp, so it
// need not be the current time. If no response comes back, the result is a default WebhookResult.
WebhookResult postWebhook(const std::string& url, const std::string& body, const std::string& signingSecret,
                          int64_t timestamp, const std::string& method) {
    platform::HttpRequest r;
    r.method = method;
    r.url = url;
    r.body = body;
    r.timeout = std::chrono::seconds(5);
    r.headers = {{"Content-Type", "application/json"}, {"User-Agent", "QQBot-Callback"}};
    if (!signingSecret.empty()) {
        const std::string stamp = std::to_string(timestamp);
        // The signature covers the decimal timestamp directly followed by the body: 1700000000
        // with body {} signs "1700000000{}". The header below must carry the same stamp string for
        // the signature to verify.
        auto sig = platform::ed25519Sign(offi::signingSeed(signingSecret), stamp + body);
        if (sig) {
            r.headers.emplace_back("X-Signature-Ed25519", platform::hexEncode(*sig));
            r.headers.emplace_back("X-Signature-Timestamp", stamp);
        }
    }
    auto res = platform::httpRequest(r);
    if (!res) return {};
    return WebhookResult{res->status, res->body};
}

}  // namespace orvinex::test
