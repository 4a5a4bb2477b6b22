#include "onebot/bot.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/group_store.hpp"
#include "support/fake_onebot.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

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
        ASSERT_TRUE(bot->link().ConnectBot().success);
        ASSERT_TRUE(test::waitUntil([&] { return bot->link().online(); }, std::chrono::seconds(5)));
        event.group_id = 555;
        event.user_id = 777;
        event.message_id = 4242;
    }
    void TearDown() override {
        bot->Stop();
        core::disconnectLogs(&log, &offi);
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

TEST_F(Queries, GroupInfoAndMemberCountReadTheCountDifferently) {
    server.script("get_group_info", Reply::ok(Json{{"group_name", "测试群"}, {"member_count", "12"}}));
    auto [name, count] = bot->actions().groupInfo(555);
    EXPECT_EQ(name, "测试群");
    EXPECT_EQ(count, "12");
    EXPECT_EQ(bot->actions().cachedGroupName(555), "测试群");
    EXPECT_FALSE(bot->actions().memberCount(555));  // a string is not a count here
    server.script("get_group_info", Reply::ok(Json{{"group_name", ""}, {"member_count", 0}}));
    EXPECT_EQ(bot->actions().groupInfo(555).second, "");
    EXPECT_EQ(bot->actions().cachedGroupName(555), "测试群");  // the cache keeps the last known name
    server.script("get_group_info", Reply::fixture("response-get_group_info.json"));
    EXPECT_TRUE(bot->actions().memberCount(555));
    server.script("get_group_info", Reply::failed(1200, "not in group"));
    EXPECT_EQ(bot->actions().groupInfo(555), (std::pair<std::string, std::string>{}));
    auto call = server.waitForCall("get_group_info");
    EXPECT_EQ(call->params["no_cache"], true);
}

TEST_F(Queries, MemberNameFallsBackToTheStrangerNickname) {
    server.script("get_group_member_info", Reply::ok(Json{{"card", ""}, {"nickname", ""}}));
    server.script("get_stranger_info", Reply::ok(Json{{"nickname", "路人"}}));
    EXPECT_EQ(bot->actions().memberName(555, 777), "路人");
    server.script("get_group_member_info", Reply::ok(Json{{"card", "名片"}, {"nickname", "昵称"}}));
    EXPECT_EQ(bot->actions().memberName(555, 777), "名片");
}

TEST_F(Queries, OwnerFromGroupInfoOrTheMemberList) {
    server.script("get_group_info", Reply::fixture("response-get_group_info.json"));  // real peers send no owner_id
    server.script("get_group_member_list", Reply::ok(Json::array({Json{{"user_id", 1}, {"card", ""}, {"role", "member"}},
                                                                  Json{{"user_id", 2}, {"card", ""}, {"role", "owner"}}})));
    EXPECT_EQ(bot->actions().groupOwnerID(555), 2);
    server.script("get_group_info", Reply::ok(Json{{"owner_id", 9}}));
    EXPECT_EQ(bot->actions().groupOwnerID(555), 9);
}

}  // namespace
}  // namespace orvinex::onebot
