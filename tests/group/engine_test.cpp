#include "group/engine.hpp"

#include <future>

#include <gtest/gtest.h>

#include "group/peer_errors.hpp"

#include "core/brand.hpp"
#include "core/group_store.hpp"
#include "core/log.hpp"
#include "platform/clock.hpp"
#include "support/engine_harness.hpp"
#include "support/fake_onebot.hpp"
#include "support/temp_dir.hpp"

namespace orvinex::group {
namespace {

using namespace std::chrono_literals;
using onebot::atSeg;
using onebot::textSeg;
using test::FakeOneBot;
using test::Reply;
using test::waitUntil;

// An engine over a link to a fake OneBot server, on a virtual clock.
class EngineSending : public ::testing::Test {
protected:
    void SetUp() override {
        core::connectLogs(&log, &offi);
        core::Config c;
        c.ws_url = server.url();
        c.pace = test::generousPaceConfig();
        cfg.set(c);
        store = std::make_unique<core::GroupStore>(dir / "群数据", 1h);
        onebot::BotOptions o;
        o.clock = &clock;
        bot = std::make_unique<onebot::Bot>(cfg, *store, o);
        event.group_id = 555;
        event.user_id = 777;
        event.message_id = 4242;
    }
    // Wires the engine (with the test's claims) and connects the link.
    void start(const std::function<void(Registry&)>& wire = {}) {
        eng = std::make_unique<Engine>(*bot, *store, cfg);
        if (wire) wire(eng->registry());
        ASSERT_TRUE(eng->freeze());
        ASSERT_TRUE(bot->link().ConnectBot().success);
        ASSERT_TRUE(waitUntil([&] { return bot->link().online(); }, 5s));
    }
    void TearDown() override {
        bot->Stop();
        if (eng) eng->Stop();
        core::disconnectLogs(&log, &offi);
    }
    void setGroup(std::function<void(core::GroupCfg&)> fn) { ASSERT_TRUE(store->update(555, fn)); }
    bool logged(std::string_view text) {
        for (const auto& e : log.Snapshot())
            if (e.text == text) return true;
        return false;
    }

    core::LogBuffer log{800}, offi{800};
    platform::VirtualClock clock;
    test::TempDir dir;
    FakeOneBot server;
    core::SharedConfig cfg{dir / "config.json"};
    std::unique_ptr<core::GroupStore> store;
    std::unique_ptr<onebot::Bot> bot;
    std::unique_ptr<Engine> eng;
    Event event;
};

TEST_F(EngineSending, ReplyModeChoosesTheSegments) {
    start();
    struct Case {
        std::optional<std::string> mode;  // none: the group has no record
        std::vector<std::string> types;
    } cases[] = {
        {std::nullopt, {"reply", "text"}}, {"", {"reply", "text"}},   {"quote", {"reply", "text"}},
        {"weird", {"reply", "text"}},      {"text", {"text"}},         {"image", {"reply", "text"}},  // no renderer: quoted
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        if (c.mode) setGroup([&](core::GroupCfg& g) { g.reply_mode = *c.mode; });
        eng->reply(event, "你好");
        auto call = server.waitForCall("send_group_msg", 5s, n++);
        ASSERT_TRUE(call);
        std::vector<std::string> types;
        for (const auto& seg : call->params["message"]) types.push_back(seg["type"]);
        EXPECT_EQ(types, c.types) << (c.mode ? *c.mode : "none");
        EXPECT_EQ(call->params["group_id"], 555);
        if (types.size() == 2) {
            EXPECT_EQ(call->params["message"][0]["data"]["id"], "4242");
        }
    }
}


TEST_F(EngineSending, ImageReplySendsBase64Jpeg) {
    setGroup([](core::GroupCfg& g) { g.reply_mode = "image"; });
    start([](Registry& reg) {
        reg.claim(reg.services.renderReplyImage, "test",
                  [](const std::string& text, int64_t) -> Result<std::string> { return "JPEG:" + text; });
    });
    eng->reply(event, "x");
    auto call = server.waitForCall("send_group_msg");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->params["message"][0]["type"], "image");
    EXPECT_EQ(call->params["message"][0]["data"]["file"], "base64://SlBFRzp4");
}


TEST_F(EngineSending, SendGroupAppliesBrandWordsAndCountsAndReturnsTheId) {
    server.script("send_group_msg", Reply::ok(Json{{"message_id", 99}}));
    bool relay = false;
    start([&](Registry& reg) {
        reg.claim(reg.services.offiTrySend, "test",
                  [&](int64_t, const Message&, std::function<void(Result<int64_t>)> done,
                      std::function<void(Message)>) {
                      if (!relay) return false;
                      done(Result<int64_t>(7));
                      return true;
                  });
    });
    cfg.update([](core::Config& c) {
        c.brand = "Acme";
        c.bot_name = "小橙";
    });
    auto id = eng->sendGroupWait(555, {textSeg("雾橙 · Lumeris"), atSeg(1)});
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 99);
    EXPECT_EQ(bot->stats().snapshot().msgOut, 1);
    auto call = server.waitForCall("send_group_msg");
    EXPECT_EQ(call->params["message"][0]["data"]["text"], "小橙 · Acme");
    EXPECT_EQ(call->params["message"][1]["data"]["qq"], "1");

    // The same without waiting: the id arrives later.
    std::promise<Result<int64_t>> later;
    eng->sendGroup(555, {textSeg("x")}, [&](Result<int64_t> r) { later.set_value(std::move(r)); });
    auto f = later.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(*f.get(), 99);

    // The relay takes the message: nothing goes through OneBot.
    relay = true;
    EXPECT_EQ(*eng->sendGroupWait(555, {textSeg("x")}), 7);
    EXPECT_EQ(server.calls("send_group_msg").size(), 2u);
}


TEST_F(EngineSending, SelfRecallDeletesTheBotsMessageAfterTheDelay) {
    start();
    server.script("send_group_msg", Reply::ok(Json{{"message_id", 31}}));
    eng->replyText(event, "no record: nothing scheduled");
    ASSERT_TRUE(server.waitForCall("send_group_msg"));
    ASSERT_TRUE(waitUntil([&] { return bot->quiet(); }, 5s));  // its answer was acted on
    setGroup([](core::GroupCfg& g) { g.self_recall_seconds = 60; });
    eng->replyText(event, "goes away");
    ASSERT_TRUE(server.waitForCall("send_group_msg", 5s, 1));
    // The recall is a timer on the engine's clock, armed when the id arrives.
    ASSERT_TRUE(waitUntil([&] { return bot->quiet(); }, 5s));
    clock.advance(59s);
    EXPECT_TRUE(server.calls("delete_msg").empty());
    clock.advance(1s);
    auto del = server.waitForCall("delete_msg", 5s);
    ASSERT_TRUE(del);
    EXPECT_EQ(del->params["message_id"], 31);
    ASSERT_TRUE(waitUntil([&] { return logged("[撤回] 已自撤 群 555 消息 31（发送 60 秒后）"); }, 5s));
    clock.advance(1h);
    EXPECT_EQ(server.calls("delete_msg").size(), 1u);
}


TEST_F(EngineSending, FailedReplyIsLogged) {
    start();
    server.script("send_group_msg", Reply::failed(1200, "muted"));
    eng->replyText(event, "x");
    EXPECT_TRUE(waitUntil([&] { return logged("[消息] 发送群消息失败 群 555: retcode=1200 muted"); }, 5s));
}

}  // namespace
TEST(PeerFailureText, CommonRefusalsInPlainWords) {
    const std::pair<const char*, const char*> cases[] = {
        {"retcode=1200 cannot ban admin", "无法禁言管理员或群主"},
        {"retcode=1200 cannot ban owner", "无法禁言管理员或群主"},
        {"retcode=1200 no permission", "机器人不是管理员，无法禁言"},
        {"retcode=1200 bot is not admin", "机器人不是管理员，无法禁言"},
        {"retcode=1200 权限不足", "机器人不是管理员，无法禁言"},
        {"调用 set_group_ban 超时", "禁言失败：对方没有及时回应，请稍后再试"},
        {"retcode=100 group not found", "禁言失败：机器人已不在该群"},
        {"尚未连接", "禁言失败：没有连上 OneBot"},
        {"retcode=100 消息不存在", "禁言失败：消息已不存在（可能已被删除）"},
        {"retcode=1200 Recall failed", "禁言失败：消息可能已被删除或超过了可撤回的时间"},
        {"retcode=1200 user not in group", "禁言失败：成员已不在群内"},
        {"retcode=1200 something else", "禁言失败：retcode=1200 something else"},
    };
    for (const auto& [raw, plain] : cases) EXPECT_EQ(peerFailureText("禁言", Error(raw)), plain) << raw;
}

}  // namespace orvinex::group
