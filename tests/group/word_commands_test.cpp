#include "group/word_commands.hpp"

#include <gtest/gtest.h>

#include "base/strings.hpp"

#include "support/engine_harness.hpp"
#include "support/temp_dir.hpp"

namespace orvinex::group {
namespace {

using test::EngineHarness;
using test::kMaster;

constexpr int64_t kGroup = 100;

TEST(Durations, SecondsAndMinutesParsers) {
    struct Case {
        const char* text;
        std::optional<int64_t> seconds, minutes;
    } cases[] = {
        {"90", 90, 5400},         {"90s", 90, 90},          {"90 秒", 90, 90},       {"2分钟", 120, 120},
        {"2min", 120, 120},       {"2m", 120, 120},         {"3H", 10800, 10800},    {" 1天 ", 86400, 86400},
        {"40天", 2592000, 2592000}, {"10", 10, 600},        {"10s", 10, 10},         {"1.5h", std::nullopt, std::nullopt},
        {"0", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt}, {"-5", std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt}, {"99999999999999999999999", std::nullopt, std::nullopt},
        {"9223372036854775807d", 2592000, 2592000},  // overflowing product caps too
        {"5 小时", 18000, 18000}, {"5日", 432000, 432000}, {"5x", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseMuteDuration(c.text), c.seconds) << c.text;
        EXPECT_EQ(parseMuteDurMin(c.text), c.minutes) << c.text;
    }
}

TEST(DefaultWords, ToleratesBomCrLfBlankLinesAndBadBytes) {
    test::TempDir dir;
    dir.write("违禁词..txt", "\xEF\xBB\xBF广告\r\n\r\n  加微信 \r\n广告\n\xff\xfe坏\nok");
    GroupCfg g;
    g.precise = {"ok"};
    auto r = loadDefaultFile(g, {dir.path()});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->added, (std::vector<std::string>{"广告", "加微信", "\uFFFD\uFFFD坏"}));
    EXPECT_EQ(r->skipped, 2);  // the repeated line and the exact word
    EXPECT_EQ(g.fuzzy, r->added);

    test::TempDir empty;
    auto missing = loadDefaultFile(g, {empty.path()});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "未找到默认词汇文件 违禁词.txt 或 违禁词..txt");

    // Folders in order: the first that has a list gives it.
    test::TempDir other;
    other.write("违禁词.txt", "别的词\n");
    GroupCfg a, b;
    ASSERT_TRUE(loadDefaultFile(a, {empty.path(), other.path(), dir.path()}));
    EXPECT_EQ(a.fuzzy, std::vector<std::string>{"别的词"});
    ASSERT_TRUE(loadDefaultFile(b, {dir.path(), other.path()}));
    EXPECT_EQ(b.fuzzy.front(), "广告");
}

TEST(WordTexts, ListAndConfig) {
    GroupCfg g;
    g.fuzzy = {"a", "b"};
    EXPECT_EQ(wordsListText(g), "词汇列表\n模糊词（2 个）：a、b\n精准词（0 个）：无");
    // At most 50 words of a kind, then the count of the others and where to see them all.
    auto numbered = [](std::size_t n) {
        std::vector<std::string> words;
        std::string joined;
        for (std::size_t i = 1; i <= n; ++i) {
            words.push_back("w" + std::to_string(i));
            if (i <= 50) joined += (i > 1 ? "、" : "") + words.back();
        }
        return std::pair{words, joined};
    };
    const auto [fifty, fiftyText] = numbered(50);
    const auto [many, manyText] = numbered(1200);
    GroupCfg big;
    big.fuzzy = fifty;
    EXPECT_EQ(wordsListText(big), "词汇列表\n模糊词（50 个）：" + fiftyText + "\n精准词（0 个）：无");
    big.precise = numbered(51).first;
    EXPECT_EQ(wordsListText(big), "词汇列表\n模糊词（50 个）：" + fiftyText + "\n精准词（51 个）：" + fiftyText +
                                      "……另有 1 个未列出\n完整词表请在窗口或远程面板的「群组」页查看");
    big.precise.clear();
    big.fuzzy = many;
    EXPECT_EQ(wordsListText(big), "词汇列表\n模糊词（1200 个）：" + manyText +
                                      "……另有 1150 个未列出\n精准词（0 个）：无\n完整词表请在窗口或远程面板的「群组」页查看");
    g.detect_on = true;
    g.self_recall_seconds = 30;
    g.mode = "mute";
    EXPECT_EQ(configText(g),
              "词汇配置\n检测开关：开\n检测提示：关\n词汇处罚：关\n处罚模式：撤回+禁言\n禁言时长：600 秒\n自身撤回：30 "
              "秒\n模糊词：2 个\n精准词：0 个\n说明：添加词汇支持用“、”隔开批量添加");
    EXPECT_EQ(splitWords(" a、、b 、"), (std::vector<std::string>{"a", "b"}));
}

TEST(WordCommands, TheShippedDefaultListLoadsAndLeavesEverydayChatAlone) {
    GroupCfg g;
    auto r = loadDefaultFile(g, {ORVINEX_SHIPPED_DATA_DIR});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_GE(r->added.size(), 300u);
    EXPECT_EQ(r->skipped, 0);
    for (const auto& w : r->added) {
        EXPECT_EQ(orvinex::validUtf8(w), w);
        EXPECT_EQ(w.find_first_of(" \t\r"), std::string::npos) << w;
        EXPECT_GE(orvinex::codePoints(w).size(), 2u) << w;  // a single character would hit ordinary chat
    }
    auto hits = [&](std::string text) {
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::vector<std::string> found;
        for (auto w : r->added) {
            for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (text.find(w) != std::string::npos) found.push_back(w);
        }
        return found;
    };
    // Each kind of spam the list is for…
    for (const char* spam : {"进群领红包，加我微信", "百家乐真人视讯，注册送彩金", "刷单返利，先垫付后返现",
                             "您的账户冻结，请转到安全账户", "需要的私聊，详情加v"})
        EXPECT_FALSE(hits(spam).empty()) << spam;
    // …and chat that must not be taken for it.
    for (const char* chat : {"欢迎新人进群，先看群公告", "食堂扫码点餐真方便", "考研终于上岸了", "今晚一起打游戏上分",
                             "菠菜炒鸡蛋怎么做", "快三点了还没下班", "看看 https://example.com/wx/vx", "周末去澳门玩",
                             "我的QQ空间更新了", "这题的答案是多少", "明天下雨记得带伞"})
        EXPECT_EQ(hits(chat), std::vector<std::string>{}) << chat;
}

// One master command after another, each with the reply it must get.
TEST(WordCommands, MasterConversation) {
    EngineHarness h;
    h.dir().write("违禁词.txt", "色情\n广告\n");
    h.switchOn(kGroup);
    const std::pair<std::string, std::string> steps[] = {
        {"加模糊词a、b、、a", "已添加模糊词：a、b（跳过重复 1 个）"},
        {"加模糊词", "用法：加模糊词词语（多个词用“、”隔开可批量添加）"},
        {"加精准词a", "没有新增精准词（全部已存在）"},
        {"加精准词ABC", "已添加精准词：ABC"},
        {"删模糊词ABC", "「ABC」是精准词，请发送：删精准词ABC"},
        {"删精准词zzz", "精准词不存在：zzz"},
        {"删模糊词b", "已删除模糊词：b"},
        {"开词汇检测", "已开启词汇检测"},
        {"开词汇检测", "词汇检测当前已开启"},
        {"关检测提示", "检测提示当前已关闭"},
        {"开词汇处罚", "已开启词汇处罚（当前模式：仅撤回）"},
        {"设置处罚禁言10分钟", "处罚禁言时长已设置为 600 秒（当前处罚模式为仅撤回，如需启用禁言请发送：设置词汇处罚撤回禁言）"},
        {"设置词汇处罚撤回禁言", "处罚模式已设置为：撤回+禁言（时长 600 秒，可用 设置处罚禁言x 修改）"},
        {"设置处罚禁言abc", "用法：设置处罚禁言600（数字单位为秒，也可用 10分钟 / 2小时 / 1天）"},
        {"自身撤回xyz", "用法：自身撤回60（机器人发送的消息 60 秒后自动撤回，0 为关闭）"},
        {"自身撤回0", "已关闭自身撤回"},
        {"加载默认词汇", "已加载默认词汇 2 个（统一为模糊词）"},
        {"加载默认词汇", "已加载默认词汇 0 个（统一为模糊词），跳过重复 2 个"},
        {"查所有词", "词汇列表\n模糊词（3 个）：a、色情、广告\n精准词（1 个）：ABC"},
        {"一键清空", "已清空全部词汇（模糊词 3 个、精准词 1 个）"},
        {"开雾橙", "本群雾橙当前已开启"},
    };
    for (const auto& [command, reply] : steps) {
        h.say(kGroup, kMaster, command);
        EXPECT_EQ(h.nextReplyText(), reply) << command;
    }
    auto g = h.groups().find(kGroup);
    EXPECT_TRUE(g->fuzzy.empty());
    EXPECT_EQ(g->mode, "mute");
    EXPECT_TRUE(g->detect_on);
}

TEST(WordCommands, OnlyMastersAndPrecedesDetection) {
    EngineHarness h;
    h.switchOn(kGroup, [](GroupCfg& g) {
        g.detect_on = true;
        g.fuzzy = {"模糊词"};
    });
    h.say(kGroup, 20002, "加模糊词x", "owner");  // not a master: refused, like any manager's command
    EXPECT_EQ(h.nextReplyText(), "权限不足：词汇指令仅限主人使用");
    h.say(kGroup, 20004, "加模糊词x");  // a member's: a plain message, detected
    EXPECT_TRUE(h.server().waitForCall("delete_msg"));
    EXPECT_EQ(h.groups().find(kGroup)->fuzzy.size(), 1u);
    h.say(kGroup, kMaster, "删模糊词模糊词");  // the command wins over detection
    EXPECT_EQ(h.nextReplyText(), "已删除模糊词：模糊词");
    EXPECT_EQ(h.server().calls("delete_msg").size(), 1u);
}

TEST(WordCommands, TheOwnerAndAdminsAreToldTheyAreForMastersOnly) {
    EngineHarness h;
    h.switchOn(kGroup);
    const std::string no = "权限不足：词汇指令仅限主人使用";
    h.expectReplies(kGroup, {
                                {20002, "owner", "加模糊词广告", no},
                                {20002, "owner", "加模糊词", no},
                                {20003, "admin", "开词汇检测", no},
                                {20003, "admin", "查所有词", no},
                                {20003, "admin", "设置词汇处罚撤回禁言", no},
                                {20003, "admin", "删精准词 abc", no},
                                // Chat, and ordinary members, stay unanswered.
                                {20003, "admin", "开词汇检测吧", ""},
                                {20004, "member", "加模糊词广告", ""},
                                {20004, "member", "开词汇检测", ""},
                            });
    auto g = h.groups().find(kGroup);
    EXPECT_TRUE(g->fuzzy.empty());
    EXPECT_FALSE(g->detect_on);
    EXPECT_EQ(g->mode, GroupCfg{}.mode);
}

TEST(WordCommands, SelfRecallAppliesToLaterReplies) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.say(kGroup, kMaster, "自身撤回1");
    EXPECT_EQ(h.nextReplyText(), "自身撤回已设置为 1 秒（机器人发送的消息将在 1 秒后自动撤回）");
    h.say(kGroup, kMaster, "查看词汇配置");
    auto sent = h.nextSend();
    ASSERT_TRUE(sent);
    h.advance(std::chrono::milliseconds(999));
    EXPECT_TRUE(h.server().calls("delete_msg").empty());
    h.advance(std::chrono::milliseconds(1));
    auto del = h.server().waitForCall("delete_msg", std::chrono::seconds(5));
    ASSERT_TRUE(del);
}

}  // namespace
}  // namespace orvinex::group
