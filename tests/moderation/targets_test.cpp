#include "moderation/targets.hpp"

#include <gtest/gtest.h>

#include "support/engine_harness.hpp"

namespace orvinex::moderation {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;

constexpr int64_t kGroup = 100;
constexpr int64_t kOwner = 20003, kAdmin = 20004;
constexpr int64_t kMuted = 300001, kRecalled = 300002;

TEST(Targets, TargetedMembersAreMutedOrRecalledAndNothingElseSeesTheMessage) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) { g.self_recall_seconds = 20; });
    struct Case {
        const char* text;
        std::string reply;
    } cases[] = {
        {"开针对", "已开针对"},
        {"针对禁言10", "针对禁言时长已设置为：10分0秒"},
        {"针对禁言300001", "已针对 300001\n其发言将被禁言 10分0秒"},
        {"针对禁言@300002", "已针对 300002\n其发言将被禁言 10分0秒"},
        {"针对撤回@300002", "已针对 300002\n其发言将被撤回"},
        {"针对禁言@20004", "已针对 20004\n其发言将被禁言 10分0秒"},
        {"查针对名单", "针对名单（共 3 个，禁言时长 10分0秒）\n1. 300001 禁言\n2. 300002 撤回\n3. 20004 禁言"},
    };
    for (const auto& c : cases) {
        h.say(kGroup, kOwner, c.text, "owner");
        EXPECT_EQ(h.nextReplyText(), c.reply) << c.text;
    }
    h.say(kGroup, kMuted, "雾橙菜单");
    auto ban = h.server().waitForCall("set_group_ban");
    ASSERT_TRUE(ban);
    EXPECT_EQ(ban->params, (Json{{"group_id", kGroup}, {"user_id", kMuted}, {"duration", 600}}));
    EXPECT_EQ(h.nextReplyText(), " 已被禁言 10分0秒");

    const int64_t mid = h.say(kGroup, kRecalled, "雾橙菜单");
    auto del = h.server().waitForCall("delete_msg");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->params["message_id"], mid);
    EXPECT_EQ(h.nextReplyText(), " 的发言已撤回");
    EXPECT_TRUE(h.waitLogged(fmt::format("[群事件] 针对撤回 群 {} 用户 {}", kGroup, kRecalled)));

    // A listed admin is not affected.
    h.say(kGroup, kAdmin, "雾橙菜单", "admin");
    EXPECT_NE(h.nextReplyText().find("雾橙"), std::string::npos);
    EXPECT_EQ(h.server().calls("set_group_ban").size(), 1u);

    // Without tips the actions happen silently.
    h.say(kGroup, kOwner, "关针对提示", "owner");
    EXPECT_EQ(h.nextReplyText(), "已关闭针对提示\n（针对处置不再发送提示）");
    h.say(kGroup, kMuted, "hi");
    ASSERT_TRUE(h.server().waitForCall("set_group_ban", 5s, 1));
    EXPECT_TRUE(h.noMoreSends());
}

TEST(Targets, CommandsAndTheirBadInput) {
    EngineHarness h;
    h.switchOn(kGroup);
    struct Case {
        const char* text;
        const char* reply;
    } cases[] = {
        {"针对禁言12345", "针对禁言时长已设置为：8天13小时45分0秒"},
        {"针对禁言@123", "已针对 123\n其发言将被禁言 8天13小时45分0秒"},
        {"针对撤回@123", "已针对 123\n其发言将被撤回"},
        {"删除针对@999", "999 不在针对名单"},
        {"清空针对名单", "已清空针对名单（原 1 个）"},
        {"查针对名单", "针对名单为空\n添加：针对禁言@x / 针对撤回@x"},
    };
    for (const auto& c : cases) {
        h.say(kGroup, kOwner, c.text, "owner");
        EXPECT_EQ(h.nextReplyText(), c.reply) << c.text;
    }
    // An argument that does not parse: the owner gets the usage line.
    h.say(kGroup, kOwner, "针对禁言abc", "owner");
    EXPECT_EQ(h.nextReplyText(), "用法：针对禁言@x（其发言将被禁言），或 针对禁言10分钟（设置时长）");
    h.say(kGroup, kOwner, "针对撤回abc", "owner");
    EXPECT_EQ(h.nextReplyText(), "用法：针对撤回@x（其发言将被撤回）");
    h.say(kGroup, 30003, "针对撤回abc");  // an ordinary member's text stays chat
    EXPECT_TRUE(h.noMoreSends());
    h.say(kGroup, kAdmin, "针对撤回@5", "admin");
    EXPECT_EQ(h.nextReplyText(), "权限不足：需要群主或全局主人身份");
}

}  // namespace
}  // namespace orvinex::moderation
