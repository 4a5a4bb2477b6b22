#include "onebot/bot.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/brand.hpp"
#include "core/group_store.hpp"
#include "support/fake_onebot.hpp"
#include "support/temp_dir.hpp"

namespace orvinex::onebot {
namespace {

using namespace std::chrono_literals;
using test::FakeOneBot;
using test::Reply;

class Queries : public ::testing::Test {
protected:
    void SetUp() override {
        core::connectLogs(&log, &offi);
        core::Config c;
        c.ws_url = server.url();
        cfg.set(c);
        store = std::make_unique<core::GroupStore>(dir / "群数据", 1h);
        bot = std::make_unique<Bot>(cfg, *store);
        ASSERT_TRUE(bot->ConnectBot().success);
        for (int i = 0; i < 500 && !bot->online(); ++i) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(bot->online());
        event.group_id = 555;
        event.user_id = 777;
        event.message_id = 4242;
    }
    void TearDown() override {
        bot->Stop();
        core::disconnectLogs(&log, &offi);
        core::syncBrand("", "");
    }
    void setGroup(std::function<void(core::GroupCfg&)> fn) { ASSERT_TRUE(store->update(555, fn)); }

    core::LogBuffer log{800}, offi{800};
    test::TempDir dir;
    FakeOneBot server;
    core::SharedConfig cfg{dir / "config.json"};
    std::unique_ptr<core::GroupStore> store;
    std::unique_ptr<Bot> bot;
    Event event;
};

TEST_F(Queries, ReplyModeChoosesTheSegments) {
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
        bot->reply(event, "你好");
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

TEST_F(Queries, ImageReplySendsBase64Jpeg) {
    setGroup([](core::GroupCfg& g) { g.reply_mode = "image"; });
    bot->renderReplyImage = [](const std::string& text, int64_t) -> Result<std::string> { return "JPEG:" + text; };
    bot->reply(event, "x");
    auto call = server.waitForCall("send_group_msg");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->params["message"][0]["type"], "image");
    EXPECT_EQ(call->params["message"][0]["data"]["file"], "base64://SlBFRzp4");
}

TEST_F(Queries, SendGroupAppliesBrandWordsAndCountsAndReturnsTheId) {
    server.script("send_group_msg", Reply::ok(Json{{"message_id", 99}}));
    core::syncBrand("Acme", "小橙");
    auto id = bot->sendGroup(555, {textSeg("雾橙 · Lumeris"), atSeg(1)});
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 99);
    EXPECT_EQ(bot->msgOut.load(), 1);
    auto call = server.waitForCall("send_group_msg");
    EXPECT_EQ(call->params["message"][0]["data"]["text"], "小橙 · Acme");
    EXPECT_EQ(call->params["message"][1]["data"]["qq"], "1");

    // The relay takes the message: nothing goes through OneBot.
    bot->offiTrySend = [](int64_t, const Message&) -> std::optional<Result<int64_t>> { return Result<int64_t>(7); };
    EXPECT_EQ(*bot->sendGroup(555, {textSeg("x")}), 7);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.calls("send_group_msg").size(), 1u);
}

TEST_F(Queries, GroupInfoAndMemberCountReadTheCountDifferently) {
    server.script("get_group_info", Reply::ok(Json{{"group_name", "测试群"}, {"member_count", "12"}}));
    auto [name, count] = bot->groupInfo(555);
    EXPECT_EQ(name, "测试群");
    EXPECT_EQ(count, "12");
    EXPECT_EQ(bot->cachedGroupName(555), "测试群");
    EXPECT_FALSE(bot->memberCount(555));  // a string is not a count here
    server.script("get_group_info", Reply::ok(Json{{"group_name", ""}, {"member_count", 0}}));
    EXPECT_EQ(bot->groupInfo(555).second, "");
    EXPECT_EQ(bot->cachedGroupName(555), "测试群");  // the cache keeps the last known name
    server.script("get_group_info", Reply::fixture("response-get_group_info.json"));
    EXPECT_TRUE(bot->memberCount(555));
    server.script("get_group_info", Reply::failed(1200, "not in group"));
    EXPECT_EQ(bot->groupInfo(555), (std::pair<std::string, std::string>{}));
    auto call = server.waitForCall("get_group_info");
    EXPECT_EQ(call->params["no_cache"], true);
}

TEST_F(Queries, MemberNameFallsBackToTheStrangerNickname) {
    server.script("get_group_member_info", Reply::ok(Json{{"card", ""}, {"nickname", ""}}));
    server.script("get_stranger_info", Reply::ok(Json{{"nickname", "路人"}}));
    EXPECT_EQ(bot->memberName(555, 777), "路人");
    server.script("get_group_member_info", Reply::ok(Json{{"card", "名片"}, {"nickname", "昵称"}}));
    EXPECT_EQ(bot->memberName(555, 777), "名片");
}

TEST_F(Queries, OwnerFromGroupInfoOrTheMemberList) {
    server.script("get_group_info", Reply::fixture("response-get_group_info.json"));  // real peers send no owner_id
    server.script("get_group_member_list", Reply::ok(Json::array({Json{{"user_id", 1}, {"card", ""}, {"role", "member"}},
                                                                  Json{{"user_id", 2}, {"card", ""}, {"role", "owner"}}})));
    EXPECT_EQ(bot->groupOwnerID(555), 2);
    server.script("get_group_info", Reply::ok(Json{{"owner_id", 9}}));
    EXPECT_EQ(bot->groupOwnerID(555), 9);
}

TEST_F(Queries, SelfRecallDeletesTheBotsMessageAfterTheDelay) {
    server.script("send_group_msg", Reply::ok(Json{{"message_id", 31}}));
    bot->replyText(event, "no record: nothing scheduled");
    setGroup([](core::GroupCfg& g) { g.self_recall_seconds = 1; });
    auto sentAt = std::chrono::steady_clock::now();
    bot->replyText(event, "goes away");
    auto del = server.waitForCall("delete_msg", 5s);
    ASSERT_TRUE(del);
    EXPECT_GE(std::chrono::steady_clock::now() - sentAt, 900ms);
    EXPECT_EQ(del->params["message_id"], 31);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.calls("delete_msg").size(), 1u);
}

TEST_F(Queries, FailedReplyIsLogged) {
    server.script("send_group_msg", Reply::failed(1200, "muted"));
    bot->replyText(event, "x");
    for (int i = 0; i < 200; ++i) {
        bool found = false;
        for (const auto& e : log.Snapshot())
            if (e.text == "[消息] 发送群消息失败 群 555: retcode=1200 muted") found = true;
        if (found) return;
        std::this_thread::sleep_for(5ms);
    }
    FAIL() << "no log line";
}

}  // namespace
}  // namespace orvinex::onebot
