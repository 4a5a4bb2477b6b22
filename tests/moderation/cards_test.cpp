#include "moderation/cards.hpp"

#include <gtest/gtest.h>

#include "support/engine_harness.hpp"

namespace orvinex::moderation {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::Reply;

constexpr int64_t kGroup = 100;
constexpr int64_t kOwner = 20003, kAdmin = 20004, kMember = 30001;

// A message of a member whose card is `card`.
int64_t sayWithCard(EngineHarness& h, int64_t user, const std::string& card, const std::string& text,
                    const std::string& role = "member") {
    static int64_t id = 9000;
    Json e = EngineHarness::messageEvent(kGroup, user, text, role, ++id);
    e["sender"]["card"] = card;
    h.push(e);
    return id;
}

void scriptMember(EngineHarness& h, const std::string& card, const std::string& role = "member") {
    h.server().script("get_group_member_info", test::Responder([card, role](const test::ApiCall& c) {
                          return Reply::ok(Json{{"user_id", c.params["user_id"]}, {"nickname", "n"}, {"card", card}, {"role", role}});
                      }));
}

TEST(CardWords, MatchingIgnoresCase) {
    const std::vector<std::string> words{"", "代理", "Vx"};
    EXPECT_EQ(cardBadWord("低价代理QQ", words), "代理");
    EXPECT_EQ(cardBadWord("加vx号", words), "Vx");
    EXPECT_EQ(cardBadWord("小明", words), "");
    EXPECT_EQ(cardBadWord("", words), "");
}

TEST(CardRules, AForbiddenCardIsPunishedAsSet) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.card_check_on = true;
        g.card_bad_words = {"代理"};
        g.card_check_mute = 0;  // counts as 10 minutes
    });
    sayWithCard(h, kAdmin, "VIP代理", "hi", "admin");  // admins are left alone
    sayWithCard(h, kMember, "VIP代理", "hi");
    auto ban = h.server().waitForCall("set_group_ban");
    ASSERT_TRUE(ban);
    EXPECT_EQ(ban->params, (Json{{"group_id", kGroup}, {"user_id", kMember}, {"duration", 600}}));
    EXPECT_EQ(h.nextReplyText(), " 检测到违禁名片「代*」，已禁言 10 分钟");
    EXPECT_TRUE(h.waitLogged(fmt::format("[群事件] 名片违禁禁言 群 {} 用户 {} 10分钟 名片:代理", kGroup, kMember)));
    EXPECT_EQ(h.server().calls("set_group_ban").size(), 1u);

    h.updateGroup(kGroup, [](core::GroupCfg& g) { g.card_check_act = "踢出"; });
    sayWithCard(h, kMember, "代理商", "hi");
    auto kick = h.server().waitForCall("set_group_kick");
    ASSERT_TRUE(kick);
    EXPECT_EQ(h.nextReplyText(), " 检测到违禁名片「代*」，你已被移出本群");
}

TEST(CardRules, ALockedCardIsRestoredAtOnceAndOnSpeech) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.card_tip_on = true;
        g.card_mayi = "粉丝团";
    });
    scriptMember(h, "乱改的");
    h.say(kGroup, kAdmin, fmt::format("锁定@{}", kMember), "admin");
    EXPECT_EQ(h.nextReplyText(), "用法：锁定@x 名片内容");
    h.say(kGroup, kAdmin, fmt::format("锁定@{} +小明", kMember), "admin");
    EXPECT_EQ(h.nextReplyText(), fmt::format("已锁定 {} 的名片：小明\n（其名片与锁定内容不符时将自动恢复）", kMember));
    auto set = h.server().waitForCall("set_group_card");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->params, (Json{{"group_id", kGroup}, {"user_id", kMember}, {"card", "小明"}}));
    EXPECT_EQ(h.nextReplyText(), " 名片已锁定为：小明");
    EXPECT_TRUE(h.groups().find(kGroup)->card_locks == (std::vector<core::CardLock>{{kMember, "小明"}}));

    // Checked at most every 30 seconds; never the template card.
    sayWithCard(h, kMember, "又改了", "hi");
    EXPECT_EQ(h.callsSoFar("set_group_card"), 1u);
    h.advance(30s);
    sayWithCard(h, kMember, "又改了", "hi");
    set = h.server().waitForCall("set_group_card", 5s, 1);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->params["card"], "小明");
}

TEST(CardRules, TheTemplateIsGivenOncePerMinuteToSpeakersAndLockOnlyAppliesToOtherCards) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.card_speak_on = true;
        g.card_mayi = " 粉丝团 ";
    });
    sayWithCard(h, kMember, "", "a");
    sayWithCard(h, kMember, "", "b");
    auto set = h.server().waitForCall("set_group_card");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->params["card"], "粉丝团");
    EXPECT_EQ(h.callsSoFar("set_group_card"), 1u);
    EXPECT_TRUE(h.waitLogged(fmt::format("[群事件] 自动改名 群 {} 用户 {} -> 粉丝团", kGroup, kMember)));

    h.updateGroup(kGroup, [](core::GroupCfg& g) { g.card_lock_on = true; g.card_speak_on = false; });
    sayWithCard(h, 30002, "粉丝团", "c");
    EXPECT_EQ(h.callsSoFar("set_group_card"), 1u);
    sayWithCard(h, 30002, "广告号", "d");
    set = h.server().waitForCall("set_group_card", 5s, 1);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->params["user_id"], 30002);
    // The limit is per group: the same member in another group is renamed too.
    h.switchOn(101, [](core::GroupCfg& g) { g.card_lock_on = true; g.card_mayi = "粉丝团"; });
    Json other = EngineHarness::messageEvent(101, 30002, "e", "member", 9999);
    other["sender"]["card"] = "广告号";
    h.push(other);
    set = h.server().waitForCall("set_group_card", 5s, 2);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->params["group_id"], 101);
}

TEST(CardRules, JoiningMembersGetTheTemplateCard) {
    EngineHarness h;
    const Json join = test::FakeOneBot::fixture("event-notice-group_increase.json");
    const int64_t group = join["group_id"], member = join["user_id"];
    h.switchOn(group, [](core::GroupCfg& g) {
        g.card_join_on = true;
        g.card_tip_on = true;
        g.card_mayi = "粉丝团";
    });
    scriptMember(h, "");
    h.push(join);
    auto set = h.server().waitForCall("set_group_card");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->params, (Json{{"group_id", group}, {"user_id", member}, {"card", "粉丝团"}}));
    EXPECT_EQ(h.nextReplyText(), " 名片已更新：粉丝团");
    EXPECT_TRUE(h.waitLogged(fmt::format("[群事件] 进群改名 群 {} 用户 {} -> 粉丝团", group, member)));
    // An admin joining keeps their card.
    scriptMember(h, "", "admin");
    Json admin = join;
    admin["user_id"] = 30009;
    h.push(admin);
    EXPECT_EQ(h.callsSoFar("set_group_card"), 1u);
}

TEST(CardRules, DressingTheWholeGroupNumbersMembersInListOrder) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) { g.card_mayi = "粉丝"; });
    h.server().script("get_group_member_list",
                      Reply::ok(Json::array({Json{{"user_id", kOwner}, {"card", "群主"}, {"role", "owner"}},
                                             Json{{"user_id", kAdmin}, {"card", "A"}, {"role", "admin"}},
                                             Json{{"user_id", test::kSelf}, {"card", "bot"}, {"role", "admin"}},
                                             Json{{"user_id", kMember}, {"card", "粉丝002"}, {"role", "member"}},
                                             Json{{"user_id", 30002}, {"card", ""}, {"role", "member"}}})));
    h.server().scriptOnce("set_group_card", Reply::ok());
    h.server().scriptOnce("set_group_card", Reply::failed(1200, "设置群名片未生效"));
    h.say(kGroup, kOwner, "全员披马甲排序", "owner");
    EXPECT_EQ(h.nextReplyText(), "开始为全员披上马甲并排序（粉丝001、粉丝002…），请稍候…");
    ASSERT_TRUE(h.server().waitForCall("set_group_card", 5s, 0));
    h.advance(100ms);
    ASSERT_TRUE(h.server().waitForCall("set_group_card", 5s, 1));
    h.advance(100ms);
    EXPECT_EQ(h.nextReplyText(), "全员披马甲排序完成：共 3 人，成功 2，失败 1");
    auto calls = h.server().calls("set_group_card");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].params["user_id"], kAdmin);
    EXPECT_EQ(calls[0].params["card"], "粉丝001");
    EXPECT_EQ(calls[1].params["user_id"], 30002);
    EXPECT_EQ(calls[1].params["card"], "粉丝003");
}

TEST(CardRules, CommandsAndTheirBadInput) {
    EngineHarness h;
    h.switchOn(kGroup);
    struct Case {
        const char* text;
        const char* reply;
    } cases[] = {
        {"全员披马甲", "请先设置马甲：设置名片马甲+内容"},
        {"开名片检测", "已开名片检测"},
        {"开名片检测", "名片检测当前已开"},
        {"添加检测名片#", "用法：添加检测名片#违禁词"},
        {"添加检测名片#代理", "已添加名片违禁词：代理（共 1 个）"},
        {"添加检测名片#代理", "名片违禁词已存在：代理"},
        {"添加检测名片#vx", "已添加名片违禁词：vx（共 2 个）"},
        {"查看名片违禁词", "名片违禁词（共 2 个）\n1. 代理\n2. vx"},
        {"设置名片马甲+VX代理群", "名片马甲含有名片违禁词「代理」，未设置"},
        {"设置名片马甲+粉丝团", "名片马甲已设置为：粉丝团\n（发送「全员披马甲」为全员替换名片）"},
        {"删除检测名片#vx", "已删除名片违禁词：vx（剩余 1 个）"},
        {"删除检测名片#vx", "名片违禁词不存在：vx"},
        {"设置检测禁言#0", "用法：设置检测禁言#10（单位分钟）"},
        {"设置检测禁言#43201", "禁言时长需为 1-43200 分钟（上限 30 天）"},
        {"设置检测禁言#30", "名片检测禁言时长已设置为 30 分钟"},
        {"设置检测执行#", "用法：设置检测执行#禁言 或 设置检测执行#踢出"},
        {"设置检测执行#砍", "执行类型仅支持：禁言、踢出"},
        {"设置检测执行#踢出", "名片检测执行类型已设置为：踢出"},
        {"取消锁定@123", "123 没有名片锁定"},
        {"清空名片违禁词", "已清空名片违禁词（原 1 个）"},
    };
    for (const auto& c : cases) {
        h.say(kGroup, kOwner, c.text, "owner");
        EXPECT_EQ(h.nextReplyText(), c.reply) << c.text;
    }
    auto g = h.groups().find(kGroup);
    EXPECT_EQ(g->card_mayi, "粉丝团");
    EXPECT_EQ(g->card_check_mute, 30);
    EXPECT_EQ(g->card_check_act, "踢出");
    h.say(kGroup, kAdmin, "改名abc", "admin");
    h.say(kGroup, kAdmin, "锁定", "admin");
    EXPECT_TRUE(h.noMoreSends());
    h.say(kGroup, kAdmin, "改名@555", "admin");
    EXPECT_EQ(h.nextReplyText(), "已将 555 的名片改为：粉丝团");
}

}  // namespace
}  // namespace orvinex::moderation
