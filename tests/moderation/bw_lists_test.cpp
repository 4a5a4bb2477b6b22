#include "moderation/bw_lists.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/engine_harness.hpp"

namespace orvinex::moderation {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::HarnessOptions;
using test::kMaster;
using test::kSelf;
using test::Reply;

constexpr int64_t kGroup = 100;
constexpr int64_t kOwner = 20003, kAdmin = 20004, kMember = 30001;

TEST(BlackLists, ABlacklistedSpeakerIsKickedThenToldAndNothingElseHappens) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.blacklist = {kMember};
        g.black_kick = true;
        g.black_notice = true;
        g.self_recall_seconds = 30;
    });
    h.say(kGroup, kMember, "雾橙菜单");
    auto kick = h.server().waitForCall("set_group_kick");
    ASSERT_TRUE(kick);
    EXPECT_EQ(kick->params, (Json{{"group_id", kGroup}, {"user_id", kMember}, {"reject_add_request", false}}));
    auto notice = h.nextSend();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->params["message"],
              (Json::array({Json{{"type", "text"}, {"data", {{"text", "黑名单提示\n"}}}},
                            Json{{"type", "at"}, {"data", {{"qq", std::to_string(kMember)}}}},
                            Json{{"type", "text"}, {"data", {{"text", "\n你已被列入本群黑名单"}}}}})));
    EXPECT_TRUE(kick->at <= notice->at);
    EXPECT_TRUE(h.waitLogged(fmt::format("[群事件] 黑名单踢出 群 {} 用户 {}", kGroup, kMember)));
    EXPECT_TRUE(h.noMoreSends());  // the menu was never answered
    h.advance(30s);
    EXPECT_TRUE(h.server().waitForCall("delete_msg"));  // the notice withdraws itself
}

TEST(BlackLists, AMemberWhoLeftAndCameBackIsKickedAgainAndARepeatIsNotLoggedAsDone) {
    test::HarnessOptions o;
    core::PaceConfig pace = test::generousPaceConfig();
    pace.repeat_memory_seconds = 60;  // as users have it
    o.config["pace"] = Json::parse(core::toJson(pace).dump());
    EngineHarness h(o);
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.blacklist = {kMember};
        g.black_kick = true;
    });
    const std::string done = fmt::format("[群事件] 黑名单踢出 群 {} 用户 {}", kGroup, kMember);
    auto doneLines = [&] { return h.timesLogged(done); };
    // Two messages while the kick is on its way: one kick, logged once.
    h.server().scriptOnce("set_group_kick", Reply::ok().after(300ms));
    h.say(kGroup, kMember, "一");
    h.say(kGroup, kMember, "二");
    h.drain();
    EXPECT_EQ(h.server().callCount("set_group_kick"), 1u);
    EXPECT_EQ(doneLines(), 1u);
    // Out (the peer's kick notice), back within the minute, speaking again: kicked again.
    Json join = test::FakeOneBot::fixture("event-notice-group_increase.json");
    join["group_id"] = kGroup;
    join["user_id"] = kMember;
    h.push(join);
    h.say(kGroup, kMember, "我又来了");
    h.drain();
    EXPECT_EQ(h.server().callCount("set_group_kick"), 2u);
    EXPECT_EQ(doneLines(), 2u);
}

TEST(BlackLists, QueriesListTheEntriesWithNamesAtMostFifty) {
    EngineHarness h;
    std::vector<int64_t> many;
    for (int64_t i = 0; i < 53; ++i) many.push_back(50000 + i);
    h.switchOn(kGroup, [&](core::GroupCfg& g) { g.whitelist = many; });
    h.say(kGroup, 50001, "我在白名单里");  // known by the name the harness gives
    h.say(kGroup, kAdmin, "查本群白", "admin");
    const std::string text = h.nextReplyText();
    EXPECT_TRUE(text.starts_with("本群白名单（53 人）\n1. 50000\n2. 用户50001（50001）\n3. 50002\n")) << text;
    EXPECT_NE(text.find("\n50. 50049\n……另有 3 人未列出"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("……另有 3 人未列出")) << text;
    EXPECT_EQ(text.find("50050"), std::string::npos) << text;
}

TEST(BlackLists, TheGlobalWhitelistExemptsFromBothBlacklists) {
    HarnessOptions o;
    o.config = Json{{"global_black", {kMember}}, {"global_white", {kMember}}};
    EngineHarness h(o);
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.blacklist = {kMember};
        g.black_kick = true;
    });
    h.say(kGroup, kMember, "雾橙菜单");
    EXPECT_NE(h.nextReplyText(), "<none>");
    EXPECT_TRUE(h.server().calls("set_group_kick").empty());
}

TEST(BlackLists, GroupListCommands) {
    EngineHarness h;
    h.switchOn(kGroup);
    struct Case {
        int64_t who;
        const char* role;
        const char* text;
        const char* reply;  // nullptr: not answered
    } cases[] = {
        {kAdmin, "admin", "加黑123", "已将 123 加入本群黑名单"},
        {kAdmin, "admin", "加黑@123", "该成员已在黑名单中"},
        {kAdmin, "admin", "加黑456", "已将 456 加入本群黑名单"},
        {kAdmin, "admin", "加黑abc", "用法：加黑@x 或 加黑QQ号"},
        {kMember, "member", "加黑abc", nullptr},
        {kMember, "member", "加黑789", "权限不足：需要群主/管理员/授权成员身份"},
        {kAdmin, "admin", "加白123", "已将 123 加入本群白名单（豁免词汇检测/撤以上/入群验证）"},
        {kAdmin, "admin", "删黑123", "已将 123 移出本群黑名单"},
        {kAdmin, "admin", "删黑123", "该成员不在黑名单中"},
        {kAdmin, "admin", "查本群黑", "本群黑名单（1 人）\n1. 456"},
        {kAdmin, "admin", "开黑名单踢出", "权限不足：需要群主或全局主人身份"},
        {kOwner, "owner", "开黑名单踢出", "已开启黑名单踢出（黑名单成员发言将被踢出本群）"},
        {kOwner, "owner", "开黑名单踢出", "黑名单踢出当前已开"},
        {kOwner, "owner", "清空黑白", "已清空黑白名单（黑 1 人、白 1 人）"},
        {kAdmin, "admin", "查本群白", "本群白名单暂无成员"},
    };
    for (const auto& c : cases) {
        h.say(kGroup, c.who, c.text, c.role);
        if (c.reply) EXPECT_EQ(h.nextReplyText(), c.reply) << c.text;
        else EXPECT_TRUE(h.noMoreSends()) << c.text;
    }
    // On disk before the reply.
    h.restart();
    auto g = h.groups().find(kGroup);
    EXPECT_TRUE(g->black_kick);
    EXPECT_TRUE(g->blacklist.empty());
}

TEST(BlackLists, OwnerMastersAndTheBotCannotBeBlacklisted) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.server().script("get_group_member_info", test::Responder([](const test::ApiCall& c) {
                          return Reply::ok(Json{{"user_id", c.params["user_id"]}, {"role", c.params["user_id"] == kOwner ? "owner" : "member"}});
                      }));
    const std::string refused = "不能将群主、主人或机器人自己加入黑名单（否则将无法再使用本群指令）";
    for (int64_t who : {kOwner, kMaster, kSelf}) {
        h.say(kGroup, kAdmin, fmt::format("加黑{}", who), "admin");
        EXPECT_EQ(h.nextReplyText(), refused) << who;
        h.say(kGroup, kMaster, fmt::format("加全局黑{}", who), "member");
        EXPECT_EQ(h.nextReplyText(), refused) << who;
    }
    EXPECT_TRUE(h.groups().find(kGroup)->blacklist.empty());
    EXPECT_FALSE(h.app().engine()->config().get()->global_black.has_value() &&
                 !h.app().engine()->config().get()->global_black->empty());
}

TEST(GlobalLists, MastersEditOthersGetNoAnswer) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.say(kGroup, kOwner, "加全局黑@1", "owner");
    h.say(kGroup, kOwner, "清空全局黑白", "owner");
    EXPECT_TRUE(h.noMoreSends());
    struct Case {
        const char* text;
        const char* reply;
    } cases[] = {
        {"加全局黑@555", "已将 555 加入全局黑名单（所有群生效）"},
        {"加全局黑555", "该成员已在全局黑名单中"},
        {"加全局白666", "已将 666 加入全局白名单（豁免词汇检测/撤以上/入群验证，所有群生效）"},
        {"加全局白x", "用法：加全局白@x 或 加全局白QQ号"},
        {"查全局黑", "全局黑名单（1 人）\n1. 555"},
        {"删全局白777", "该成员不在全局白名单中"},
        {"清空全局黑白", "已清空全局黑白名单（黑 1 人、白 1 人）"},
        {"查全局白", "全局白名单暂无成员"},
    };
    for (const auto& c : cases) {
        h.say(kGroup, kMaster, c.text);
        EXPECT_EQ(h.nextReplyText(), c.reply) << c.text;
    }
    EXPECT_TRUE(h.logged(fmt::format("[指令] 群 {} 主人 {} 清空全局黑白名单", kGroup, kMaster)));
}

TEST(GlobalLists, AFailedWriteOfTheConfigurationIsReported) {
    EngineHarness h;
    h.switchOn(kGroup);
    // config.json can no longer be replaced: a folder stands in its place.
    const auto file = h.dir().path() / "config.json";
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "blocker");
    h.say(kGroup, kMaster, "加全局黑555");
    EXPECT_EQ(h.nextReplyText(), "已将 555 加入全局黑名单（所有群生效）\n（注意：配置保存失败，重启后可能丢失）");
    // The change holds in memory.
    h.say(kGroup, 555, "雾橙菜单");
    EXPECT_TRUE(h.noMoreSends());
}

}  // namespace
}  // namespace orvinex::moderation
