#include "support/engine_harness.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/runtime.hpp"

namespace orvinex::test {

using namespace std::chrono_literals;

core::PaceConfig generousPaceConfig() {
    constexpr int64_t kMany = 1'000'000;
    core::PaceConfig p;
    p.recalls_per_second = kMany;
    p.punish_interval_ms = 1;
    p.punish_burst = kMany;
    p.punish_per_day = kMany;
    p.group_sends_per_second = kMany;
    p.group_send_burst = kMany;
    p.sends_per_window = kMany;
    p.send_window_seconds = 1;
    p.failures_to_pause = kMany;
    p.repeat_memory_seconds = 0;
    return p;
}

Json generousPace() { return Json::parse(core::toJson(generousPaceConfig()).dump()); }

EngineHarness::EngineHarness(HarnessOptions options) : server_("tok") {
    server_.script("get_login_info", Reply::ok(Json{{"user_id", kSelf}, {"nickname", "雾橙"}}));
    server_.script("send_group_msg", Responder([n = std::make_shared<std::atomic<int64_t>>(50000)](const ApiCall&) {
                       return Reply::ok(Json{{"message_id", ++*n}});
                   }));
    Json accounts = {{"accounts", Json::array({Json{{"name", "测试"},
                                                    {"ws_url", server_.url()},
                                                    {"token", "tok"},
                                                    {"masters", options.masters}}})},
                     {"active", "测试"}};
    dir_.write("accounts.json", accounts.dump());
    Json config = options.config;
    config["ws_url"] = server_.url();
    // drain()'s sentinel is a friend request the link agrees to.
    if (!config.contains("friend_add_agree")) config["friend_add_agree"] = true;
    // Tests send many actions at one instant of the virtual clock: budgets that never hold
    // anything back, unless a test sets its own.
    if (!config.contains("pace")) config["pace"] = generousPace();
    dir_.write("config.json", config.dump());

    app::AppOptions o;
    o.baseDir = dir_.path();
    o.clock = &clock_;
    o.storeFlushPeriod = 1h;
    o.bot.clock = &clock_;
    o.bot.reconnectDelay = 100ms;
    o.extraFeatures = options.features;
    o.withoutFeatures = options.without;
    if (options.app) options.app(o);
    if (options.wire)
        o.extraFeatures.push_back([wire = options.wire](group::Engine& eng) -> std::unique_ptr<group::Feature> {
            return std::make_unique<TestFeature>(eng, wire);
        });
    appOptions_ = o;
    start();
}

void EngineHarness::start() {
    app_ = std::make_unique<app::App>(appOptions_);
    app_->startup();
    app_->bot()->link().ConnectBot();
    if (!waitUntil([&] { return app_->bot()->link().GetWsState().connected; }, 10s))
        ADD_FAILURE() << "the engine did not connect to the fake OneBot server at " << server_.url();
    // Tests start after the first refresh of the joined-group list.
    if (!waitLogged("[系统] 成功获取好友列表", 10s)) ADD_FAILURE() << "the joined-group lists were never fetched";
    // Learn the bot's own number from a frame, as real peers let it.
    server_.pushEvent(FakeOneBot::fixture("event-meta-heartbeat.json"));
    if (!waitUntil([&] { return app_->bot()->link().selfID() == kSelf; }, 5s))
        ADD_FAILURE() << "the bot's own number was not learnt from the heartbeat";
}

EngineHarness::~EngineHarness() { app_->shutdown(); }

void EngineHarness::restart(const std::function<void()>& whileDown) {
    app_->shutdown();
    app_.reset();
    if (!server_.waitForOpenConnections(0)) ADD_FAILURE() << "the old program's connection stayed open";
    if (whileDown) whileDown();
    pushed_ = 0;
    start();
}

void EngineHarness::updateGroup(int64_t group, const std::function<void(core::GroupCfg&)>& change) {
    (void)groups().update(group, change);
}

void EngineHarness::switchOn(int64_t group, const std::function<void(core::GroupCfg&)>& change) {
    updateGroup(group, [&](core::GroupCfg& g) {
        g.script_on = true;
        if (change) change(g);
    });
}

Json EngineHarness::messageEvent(int64_t group, int64_t user, const std::string& text, const std::string& role,
                                 int64_t messageId) {
    // "@123 rest" becomes an at-segment and a text segment, as clients send them.
    Json segments = Json::array();
    std::string rest = text;
    while (!rest.empty()) {
        auto at = rest.find('@');
        if (at == std::string::npos) {
            segments.push_back({{"type", "text"}, {"data", {{"text", rest}}}});
            break;
        }
        if (at > 0) segments.push_back({{"type", "text"}, {"data", {{"text", rest.substr(0, at)}}}});
        std::size_t end = at + 1;
        while (end < rest.size() && std::isdigit(static_cast<unsigned char>(rest[end]))) ++end;
        if (end == at + 1) {
            segments.push_back({{"type", "text"}, {"data", {{"text", "@"}}}});
        } else {
            segments.push_back({{"type", "at"}, {"data", {{"qq", rest.substr(at + 1, end - at - 1)}}}});
        }
        rest = rest.substr(end);
    }
    return Json{{"post_type", "message"},
                {"message_type", "group"},
                {"sub_type", "normal"},
                {"self_id", kSelf},
                {"group_id", group},
                {"user_id", user},
                {"message_id", messageId},
                {"message", segments},
                {"raw_message", text},
                {"sender", {{"user_id", user}, {"role", role}, {"nickname", "用户" + std::to_string(user)}, {"card", ""}}},
                {"time", 1760000000}};
}

int64_t EngineHarness::say(int64_t group, int64_t user, const std::string& text, const std::string& role) {
    int64_t id = ++nextMessageId_;
    push(messageEvent(group, user, text, role, id));
    return id;
}

void EngineHarness::push(const Json& event) {
    ++pushed_;
    server_.pushEvent(event);
    settle();
}

void EngineHarness::pushRaw(std::string frame) {
    ++pushed_;
    server_.pushText(std::move(frame));
    settle();
}

void EngineHarness::settle() {
    if (!waitUntil([&] { return app_->bot()->stats().snapshot().eventsDone >= pushed_; }, 10s))
        ADD_FAILURE() << "the worker handled " << app_->bot()->stats().snapshot().eventsDone << " of " << pushed_ << " events";
}

void EngineHarness::advance(std::chrono::milliseconds d) {
    if (!waitUntil([&] { return app_->bot()->quiet(); }, 10s))
        ADD_FAILURE() << app_->bot()->calls().pending() << " calls still wait for their answers";
    clock_.advance(d);
}

std::string EngineHarness::textOf(const Json& message) {
    std::string out;
    for (const auto& seg : message)
        if (seg.value("type", "") == "text") out += seg["data"].value("text", "");
    return out;
}

std::optional<ApiCall> EngineHarness::nextSend(std::chrono::milliseconds timeout) {
    auto call = server_.waitForCall("send_group_msg", timeout, sendsSeen_);
    if (call) ++sendsSeen_;
    return call;
}

std::string EngineHarness::nextReplyText(std::chrono::milliseconds timeout) {
    auto call = nextSend(timeout);
    return call ? textOf(call->params["message"]) : "<none>";
}

void EngineHarness::drain() {
    settle();
    // The sentinel: a friend request, answered by the link itself (friend_add_agree is on
    // in every harness), outside the pipeline, so it changes nothing a test looks at.
    if (!app_->bot()->config().get()->friend_add_agree) {
        ADD_FAILURE() << "drain() needs friend_add_agree on: its sentinel is a friend request";
        return;
    }
    const std::string flag = "sentinel-" + std::to_string(sentinels_);
    push(Json{{"post_type", "request"},
              {"request_type", "friend"},
              {"self_id", kSelf},
              {"user_id", kSentinelUser},
              {"comment", ""},
              {"flag", flag},
              {"time", 1760000000}});
    auto answer = server_.waitForCall("set_friend_add_request", 10s, sentinels_);
    ++sentinels_;
    if (!answer || answer->params.value("flag", "") != flag) {
        ADD_FAILURE() << "the sentinel event " << flag << " was not answered in order";
        return;
    }
    idle();
}

void EngineHarness::idle() {
    // Work handed on: tasks of any scope, calls and their completions. Asked twice in a
    // row, so a completion that starts a task or a call in between is not missed.
    int calm = 0;
    if (!waitUntil([&] {
            calm = platform::tasks().liveTasks() == 0 && app_->bot()->quiet() ? calm + 1 : 0;
            return calm >= 2;
        }, 10s))
        ADD_FAILURE() << platform::tasks().liveTasks() << " tasks still run and " << app_->bot()->calls().pending()
                      << " calls still wait for their answers";
}

bool EngineHarness::noMoreSends() {
    drain();
    return server_.callCount("send_group_msg") == sendsSeen_;
}

std::vector<ApiCall> EngineHarness::takeSends() {
    drain();
    auto sends = server_.calls("send_group_msg");
    std::vector<ApiCall> fresh(sends.begin() + static_cast<std::ptrdiff_t>(std::min(sendsSeen_, sends.size())), sends.end());
    sendsSeen_ += fresh.size();
    return fresh;
}

std::size_t EngineHarness::callsSoFar(std::string_view action) {
    drain();
    return server_.callCount(action);
}

void EngineHarness::expectReplies(int64_t group, const std::vector<ReplyStep>& steps) {
    for (const auto& s : steps) {
        say(group, s.who, s.text, s.role);
        if (s.reply.empty()) EXPECT_TRUE(noMoreSends()) << s.text << " by " << s.who << " draws no reply";
        else EXPECT_EQ(nextReplyText(), s.reply) << s.text << " by " << s.who;
    }
}

bool EngineHarness::logged(std::string_view text) const {
    for (const auto& e : app_->log().Snapshot())
        if (e.text.find(text) != std::string::npos) return true;
    return false;
}

bool EngineHarness::waitLogged(std::string_view text, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return logged(text); }, timeout);
}

}  // namespace orvinex::test
