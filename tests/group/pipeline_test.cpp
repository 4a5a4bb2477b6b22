#include "group/pipeline.hpp"

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "core/brand.hpp"
#include "group/menus.hpp"
#include "support/engine_harness.hpp"

namespace orvinex::group {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::kMaster;
using test::Reply;

constexpr int64_t kGroup = 100;
constexpr int64_t kMember = 20002;

TEST(CommandText, SegmentsBecomeOneText) {
    Message m{onebot::atSeg(123), onebot::textSeg(" 10"), onebot::imageSeg("x.jpg")};
    EXPECT_EQ(commandText(m), "@123 10");
    Message all{onebot::textSeg("a"), onebot::imageSeg("f"), onebot::replySeg(5), onebot::Segment{"forward", {}},
                onebot::Segment{"json", {}}, onebot::Segment{"poke", {}}, onebot::atSeg(1)};
    EXPECT_EQ(describeMessage(all), "a[图片][引用][合并转发][卡片][poke][@1]");
}

TEST(CommandText, ParseAtAndTarget) {
    struct Case {
        const char* text;
        std::optional<int64_t> at, target;
    } cases[] = {{"@123", 123, 123},       {" @ 123 ", 123, 123}, {"123", std::nullopt, 123},
                 {"@0", std::nullopt, std::nullopt}, {"-5", std::nullopt, std::nullopt},
                 {"abc", std::nullopt, std::nullopt}, {"@", std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        EXPECT_EQ(parseAt(c.text), c.at) << c.text;
        EXPECT_EQ(parseTarget(c.text), c.target) << c.text;
    }
}

TEST(Menus, TextsAndBrandWords) {
    const std::string& main = mainMenu();
    EXPECT_TRUE(main.starts_with("雾橙来啦！\n-\n词汇检测 发言统计\n"));
    EXPECT_TRUE(main.ends_with("\n入群审核 官机接入\n阶梯处罚 刷屏检测\n新人沙盒 防炸群\n操作记录"));
    const std::string* word = moduleMenu("词汇检测");
    ASSERT_NE(word, nullptr);
    EXPECT_TRUE(word->starts_with("Lumeris · 词汇检测\n-\n开词汇检测\n"));
    EXPECT_NE(word->find("一键清空\n\n开词汇处罚"), std::string::npos);  // empty row kept
    EXPECT_TRUE(word->ends_with("\n查看词汇配置\n\n开/关拼音匹配\n加拼音词xx\n删拼音词xx\n查拼音词"));
    EXPECT_EQ(moduleMenu("不存在"), nullptr);
    EXPECT_TRUE(isMenuWord("雾橙时长"));
    for (const char* w : {"阶梯处罚", "刷屏检测", "新人沙盒"}) {
        EXPECT_TRUE(isMenuWord(w)) << w;
        ASSERT_NE(moduleMenu(w), nullptr) << w;
        EXPECT_TRUE(moduleMenu(w)->starts_with(std::string("Lumeris · ") + w + "\n-\n开/关" + w)) << w;
    }
    EXPECT_FALSE(isMenuWord("签到"));

    core::Config branded;
    branded.brand = "Acme";
    branded.bot_name = "小橙";
    EXPECT_EQ(core::brandText(branded, main).substr(0, std::string("小橙来啦！").size()), "小橙来啦！");
    EXPECT_NE(core::brandText(branded, main).find("撤回系统 小橙时长"), std::string::npos);
    EXPECT_TRUE(core::brandText(branded, *moduleMenu("基础指令")).starts_with("Acme · 基础指令"));
    branded.brand = "  ";  // blank counts as the built-in word
    branded.bot_name = "";
    EXPECT_EQ(core::brandText(branded, main), main);
    EXPECT_EQ(core::brandText(core::Config{}, main), main);
}

TEST(Pipeline, BotIsOffUntilAMasterSwitchesItOn) {
    EngineHarness h;
    h.say(kGroup, kMember, "雾橙菜单");
    EXPECT_TRUE(h.noMoreSends());
    EXPECT_TRUE(h.logged("[群消息] 群 100 | 用户20002(20002)：雾橙菜单"));
    EXPECT_EQ(h.groups().find(kGroup), nullptr);  // nothing created for a member

    h.say(kGroup, kMember, "开雾橙", "owner");  // the owner cannot
    EXPECT_TRUE(h.noMoreSends());
    h.say(kGroup, kMaster, "开雾橙");
    EXPECT_EQ(h.nextReplyText(), "雾橙来啦！发送「雾橙菜单」查看功能吧～");
    ASSERT_NE(h.groups().find(kGroup), nullptr);
    EXPECT_TRUE(h.groups().find(kGroup)->script_on);
    EXPECT_TRUE(h.logged("[指令] 群 100 主人 10001 开启雾橙"));
    EXPECT_EQ(h.bot().stats().snapshot().msgIn, 3);

    h.say(kGroup, kMember, "雾橙菜单");
    auto menu = h.nextSend();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->params["message"][0]["type"], "reply");  // quoted by default
    EXPECT_EQ(EngineHarness::textOf(menu->params["message"]), mainMenu());

    h.say(kGroup, kMaster, "关雾橙");
    EXPECT_EQ(h.nextReplyText(), "雾橙已关闭（不再响应任何指令与检测）\n群内发送「开雾橙」可重新开启");
    h.say(kGroup, kMember, "雾橙菜单");
    EXPECT_TRUE(h.noMoreSends());
}

TEST(Pipeline, OwnMessagesAreIgnoredEntirely) {
    EngineHarness h;
    h.switchOn(kGroup);
    // Wait until the bot knows its own number from the heartbeat frame.
    ASSERT_TRUE(test::waitUntil([&] { return h.bot().link().selfID() != 0; }, 5s));
    h.say(kGroup, h.bot().link().selfID(), "雾橙菜单");
    EXPECT_TRUE(h.noMoreSends());
    EXPECT_EQ(h.bot().stats().snapshot().msgIn, 0);
}

TEST(Pipeline, RenamedBotAndBrand) {
    test::HarnessOptions o;
    o.config = {{"bot_name", "小橙"}, {"brand", "Acme"}};
    EngineHarness h(o);
    h.switchOn(kGroup);
    h.say(kGroup, kMember, "雾橙菜单");  // the old word no longer works
    EXPECT_TRUE(h.noMoreSends());
    h.say(kGroup, kMember, "小橙菜单");
    std::string menu = h.nextReplyText();
    EXPECT_TRUE(menu.starts_with("小橙来啦！")) << menu;
    EXPECT_NE(menu.find("撤回系统 小橙时长"), std::string::npos);
    h.say(kGroup, kMember, "主人专享");
    std::string owner = h.nextReplyText();
    EXPECT_TRUE(owner.starts_with("Acme · 主人专享\n-\n开/关小橙")) << owner;
    h.say(kGroup, kMember, "小橙时长");
    EXPECT_TRUE(h.nextReplyText().starts_with("Acme · 小橙状态\n-\n运行时长："));
}

TEST(Pipeline, ACommandWordWithABadArgumentGetsItsUsageFromTheManagersOnly) {
    EngineHarness h;
    h.switchOn(kGroup);
    const std::string loopDel = "用法：删循环任务序号（如：删循环任务1；查循环任务列表 可看序号）";
    const std::string mute = "用法：禁言@x 时间（默认分钟，如：禁言@x 10、也可 10分钟 / 2小时 / 1天）";
    h.expectReplies(kGroup, {
        {20001, "owner", "删循环任务+1", loopDel},
        {20002, "admin", "禁言1000000004 1", mute},
        {test::kMaster, "member", "改名@小美小美美", "用法：改名@x 内容"},
        {20002, "admin", "踢１２３", "用法：踢@x（踢黑@x 踢出并拉黑）"},
        {20002, "admin", "针对撤回小美", "用法：针对撤回@x（其发言将被撤回）"},
        // Chat that only begins like a command, and anything from an ordinary member.
        {20002, "admin", "踢球去了", ""},
        {20002, "admin", "撤回了一条消息", ""},
        {20002, "admin", "禁言这事再说", ""},
        {kMember, "member", "删循环任务+1", ""},
        {kMember, "member", "禁言1000000004 1", ""},
        {kMember, "member", "改名@小美小美美", ""},
    });
    // "帮助" and "菜单" are the main menu's other names, for everyone.
    for (const char* word : {"帮助", "菜单"}) {
        h.say(kGroup, kMember, word);
        EXPECT_EQ(h.nextReplyText(), group::mainMenu()) << word;
    }
}

TEST(Pipeline, EveryWordOfTheMainMenuIsAnswered) {
    EngineHarness h;
    h.switchOn(kGroup);
    const std::string& main = mainMenu();
    std::vector<std::string> words;
    for (const auto& row : splitAny(main.substr(main.find("-\n") + 2), {"\n"}))
        for (const auto& w : splitAny(row, {" "})) words.push_back(w);
    ASSERT_GE(words.size(), 26u);
    for (const auto& w : words) {
        h.say(kGroup, kMember, w);
        const std::string reply = h.nextReplyText();
        EXPECT_FALSE(reply.empty()) << w;
        if (const std::string* menu = moduleMenu(w); menu && w != "签到系统") EXPECT_EQ(reply, *menu) << w;
    }
    EXPECT_NE(moduleMenu("防炸群")->find("\n设置防炸群 入群数 违规数 分钟\n"), std::string::npos);
    EXPECT_NE(moduleMenu("操作记录")->find("\n撤销操作N\n"), std::string::npos);
}

TEST(Pipeline, MenuPermissionSilencesOrdinaryMembersOnly) {
    EngineHarness h;
    h.switchOn(kGroup, [](GroupCfg& g) {
        g.menu_perm_on = true;
        g.extra_perms = {30003};  // listed, while perm_on is off
    });
    h.say(kGroup, kMember, "雾橙菜单");
    EXPECT_TRUE(h.noMoreSends());
    h.say(kGroup, 30003, "雾橙菜单");
    EXPECT_TRUE(h.nextReplyText().starts_with("雾橙来啦！"));
    h.say(kGroup, 40004, "基础指令", "admin");
    EXPECT_TRUE(h.nextReplyText().starts_with("Lumeris · 基础指令"));
}

TEST(Pipeline, BlackListedMemberOnGlobalWhiteListIsNormal) {
    test::HarnessOptions o;
    o.config = {{"global_white", {kMember}}};
    o.without = {"黑白名单"};
    std::atomic<int> blacklisted{0};
    o.wire = [&](Engine&, Registry& reg) {
        reg.claim(reg.steps.handleBlacklisted, "test", [&](const onebot::Event&, const GroupCfgPtr&) { ++blacklisted; });
    };
    EngineHarness h(o);
    h.switchOn(kGroup, [](GroupCfg& g) { g.blacklist = {kMember, 50005}; });
    h.say(kGroup, kMember, "雾橙菜单");
    EXPECT_TRUE(h.nextReplyText().starts_with("雾橙来啦！"));
    h.say(kGroup, 50005, "雾橙菜单");
    EXPECT_TRUE(h.noMoreSends());
    EXPECT_EQ(blacklisted.load(), 1);
}

TEST(Pipeline, PendingVerificationTakesTheTextFirst) {
    std::vector<std::string> answers;
    test::HarnessOptions o;
    o.without = {"入群验证"};
    o.wire = [&](Engine&, Registry& reg) {
        reg.stage(Stage::Verification, "test", [&](const GroupMessage& m) {
            if (m.event.user_id != kMember) return false;
            answers.emplace_back(m.text);
            return true;
        });
    };
    EngineHarness h(o);
    h.switchOn(kGroup);
    h.say(kGroup, kMember, "雾橙菜单");
    EXPECT_TRUE(h.noMoreSends());
    EXPECT_EQ(answers, (std::vector<std::string>{"雾橙菜单"}));
}

struct DetectCase {
    const char* name;
    bool punish;
    std::string mode;
    std::string action;         // in the notice: what was done, not what was meant
    std::string punishAction;   // API call of the punishment, empty for none
    // The peer refuses the recall or the punishment.
    std::optional<Reply> recallAnswer = std::nullopt, punishAnswer = std::nullopt;
    // The bot's own role and the sender's: an admin bot does not even try an admin.
    std::string selfRole = "", senderRole = "member";
};

class Detection : public ::testing::TestWithParam<DetectCase> {};

TEST_P(Detection, FuzzyHitIsRecalledPunishedAndAnnounced) {
    const auto& c = GetParam();
    EngineHarness h;
    h.switchOn(kGroup, [&](GroupCfg& g) {
        g.detect_on = true;
        g.notice_on = true;
        g.punish_on = c.punish;
        g.mode = c.mode;
        g.mute_seconds = 120;
        g.fuzzy = {"广告"};
    });
    if (c.recallAnswer) h.server().script("delete_msg", *c.recallAnswer);
    if (c.punishAnswer) h.server().script(c.punishAction, *c.punishAnswer);
    h.engine().selfRoles().set(kGroup, c.selfRole);
    int64_t mid = h.say(kGroup, kMember, "这是广告哦", c.senderRole);
    if (c.selfRole == "admin" && c.senderRole != "member") {
        // Refused before any call.
        auto notice = h.nextSend();
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->params["message"][2]["data"]["text"], "\n命中类型：模糊词\n命中词汇：广*\n处理方式：" + c.action);
        EXPECT_EQ(h.callsSoFar("delete_msg") + h.callsSoFar("set_group_ban") + h.callsSoFar("set_group_kick"), 0u);
        return;
    }
    auto del = h.server().waitForCall("delete_msg");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->params["message_id"], mid);
    if (!c.punishAction.empty()) {
        auto p = h.server().waitForCall(c.punishAction);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->params["user_id"], kMember);
        if (c.punishAction == "set_group_ban") {
            EXPECT_EQ(p->params["duration"], 120);
        }
    }
    auto notice = h.nextSend();
    ASSERT_TRUE(notice);
    const Json& m = notice->params["message"];
    EXPECT_EQ(m[0]["data"]["text"], "词汇检测提示\n");
    EXPECT_EQ(m[1]["type"], "at");
    EXPECT_EQ(m[1]["data"]["qq"], std::to_string(kMember));
    EXPECT_EQ(m[2]["data"]["text"], "\n命中类型：模糊词\n命中词汇：广*\n处理方式：" + c.action);
    EXPECT_EQ(h.bot().stats().snapshot().detected, 1);
    EXPECT_TRUE(h.logged("[检测] 群 100 用户 20002 命中模糊词「广告」"));
    if (c.punishAction.empty()) {
        EXPECT_TRUE(h.server().calls("set_group_ban").empty());
        EXPECT_TRUE(h.server().calls("set_group_kick").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Detection,
                         ::testing::Values(DetectCase{"off", false, "kick", "仅撤回", ""},
                                           DetectCase{"recall", true, "recall", "仅撤回", ""},
                                           DetectCase{"mute", true, "mute", "撤回+禁言120秒", "set_group_ban"},
                                           DetectCase{"kick", true, "kick", "撤回+踢出", "set_group_kick"},
                                           DetectCase{"muteRefused", true, "mute", "撤回（无法禁言管理员或群主）",
                                                      "set_group_ban", std::nullopt,
                                                      Reply::failed(1200, "cannot ban admin")},
                                           DetectCase{"nothingDone", true, "kick",
                                                      "未处理（撤回失败：消息可能已被删除或超过了可撤回的时间；机器人不是管理员，无法踢出）",
                                                      "set_group_kick", Reply::failed(1200, "Recall failed"),
                                                      Reply::failed(1200, "no permission")},
                                           DetectCase{"adminBotAdminSender", true, "mute",
                                                      "未处理（无法撤回管理员或群主；无法禁言管理员或群主）", "",
                                                      std::nullopt, std::nullopt, "admin", "admin"},
                                           DetectCase{"adminBotMember", true, "mute", "撤回+禁言120秒", "set_group_ban",
                                                      std::nullopt, std::nullopt, "admin", "member"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Pipeline, DetectionSkipsWhiteListAndSeesTextBeforePersonaRule) {
    test::HarnessOptions o;
    o.config = {{"bot_name", "小橙"}};
    EngineHarness h(o);
    h.switchOn(kGroup, [](GroupCfg& g) {
        g.detect_on = true;
        g.fuzzy = {"广告"};
        g.whitelist = {30003};
    });
    h.say(kGroup, 30003, "广告");
    EXPECT_EQ(h.callsSoFar("delete_msg"), 0u);
    h.say(kGroup, kMember, "雾橙广告");
    EXPECT_TRUE(h.server().waitForCall("delete_msg"));
}

TEST(Pipeline, HandlerFaultIsCaughtAndTheNextMessageIsHandled) {
    test::HarnessOptions o;
    o.without = {"发言统计"};  // the test takes the speech statistics' route
    o.wire = [](Engine&, Registry& reg) {
        reg.route(Route::Stats, "test", [](const CommandContext& c) {
            if (c.text == "boom") throw std::runtime_error("bad handler");
            return false;
        });
    };
    EngineHarness h(o);
    h.switchOn(kGroup);
    h.say(kGroup, kMember, "boom");
    EXPECT_TRUE(h.waitLogged("[异常] 处理事件时发生错误: bad handler"));
    h.say(kGroup, kMember, "雾橙菜单");
    EXPECT_TRUE(h.nextReplyText().starts_with("雾橙来啦！"));
}

}  // namespace
}  // namespace orvinex::group
