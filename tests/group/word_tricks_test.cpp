// Keyword detection against the tricks used to get words past a list, end to end: a member's
// message goes through the engine to the fake OneBot server, and the recalls, punishments
// and notices that come out are asserted.

#include "group/pipeline.hpp"

#include <gtest/gtest.h>

#include "support/engine_harness.hpp"

namespace orvinex::group {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;

constexpr int64_t kGroup = 100;
constexpr int64_t kMember = 20002;
constexpr int64_t kOther = 20003;

void detectOn(EngineHarness& h) {
    h.switchOn(kGroup, [](GroupCfg& g) {
        g.detect_on = true;
        g.notice_on = true;
        g.punish_on = true;
        g.mode = "mute";
        g.mute_seconds = 60;
        g.fuzzy = {"加群领红包", "vx123", "qq", "草"};
        g.precise = {"代发广告"};
    });
}

// The message ids recalled so far, in order.
std::vector<int64_t> recalled(EngineHarness& h) {
    std::vector<int64_t> ids;
    for (const auto& c : h.server().calls("delete_msg")) ids.push_back(c.params["message_id"].get<int64_t>());
    return ids;
}

TEST(WordTricks, EachTrickIsCaughtAndOrdinaryMessagesAreNot) {
    struct Case {
        const char* trick;
        const char* text;
        const char* word;
        const char* kind;
    } cases[] = {
        {"spaces", "加 群 领 红 包", "加群领红包", "模糊词"},
        {"zero-width space", "快加\u200b群领红包", "加群领红包", "模糊词"},
        {"full-width letters and digits", "加ＶＸ１２３", "vx123", "模糊词"},
        {"upper case", "VX123", "vx123", "模糊词"},
        {"symbol", "加群☆领红包", "加群领红包", "模糊词"},
        {"emoji", "加群😀领红包", "加群领红包", "模糊词"},
        // A typed line break travels as a JSON escape and arrives decoded.
        {"line break", "加群\n领红包", "加群领红包", "模糊词"},
        {"line breaks and tabs", "加\r\n群\t领\n红包", "加群领红包", "模糊词"},
        {"line separator", "加群\u2028领红包", "加群领红包", "模糊词"},
        {"ideographic space", "加群\u3000领红包", "加群领红包", "模糊词"},
        {"traditional", "加群領紅包", "加群领红包", "模糊词"},
        {"exact word with marks", "代发，广告！", "代发广告", "精准词"},
    };
    // Ordinary messages that share characters with the words.
    const char* ordinary[] = {"群里谁领了红包？", "加班好累", "q.q", "我在 Q Q 上", "这个艸字怎么读",
                              "代发了吗？广告看完了", "红包拿到了，加油", "v x 1 2"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trick);
        EngineHarness h;
        detectOn(h);
        for (const char* text : ordinary) h.say(kGroup, kOther, text);
        int64_t mid = h.say(kGroup, kMember, c.text);
        auto del = h.server().waitForCall("delete_msg");
        ASSERT_TRUE(del);
        EXPECT_EQ(recalled(h), std::vector<int64_t>{mid});  // none of the ordinary ones
        auto ban = h.server().waitForCall("set_group_ban");
        ASSERT_TRUE(ban);
        EXPECT_EQ(ban->params["user_id"], kMember);
        auto notice = h.nextSend();
        ASSERT_TRUE(notice);
        const std::string masked = core::maskWord(c.word);
        EXPECT_EQ(notice->params["message"][2]["data"]["text"],
                  fmt::format("\n命中类型：{}\n命中词汇：{}\n处理方式：撤回+禁言60秒", c.kind, masked));
        // The log keeps the word as it is listed.
        EXPECT_TRUE(h.logged(fmt::format("[检测] 群 100 用户 20002 命中{}「{}」", c.kind, c.word)));
        EXPECT_EQ(h.bot().stats().snapshot().detected, 1);
    }
}

TEST(WordTricks, WordSpreadOverMessagesIsCaughtOnce) {
    EngineHarness h;
    detectOn(h);
    int64_t hello = h.say(kGroup, kMember, "大家好");
    h.advance(1s);
    int64_t first = h.say(kGroup, kMember, "加群");
    h.say(kGroup, kOther, "领");  // another sender's message does not join in
    h.advance(1s);
    int64_t second = h.say(kGroup, kMember, "领");
    h.advance(1s);
    int64_t third = h.say(kGroup, kMember, "红包～");
    ASSERT_TRUE(h.server().waitForCall("delete_msg", 5s, 2));
    auto ban = h.server().waitForCall("set_group_ban");
    ASSERT_TRUE(ban);
    auto notice = h.nextSend();
    ASSERT_TRUE(notice);
    EXPECT_EQ(h.textOf(notice->params["message"]), "词汇检测提示\n\n命中类型：模糊词\n命中词汇：加*领**\n处理方式：撤回+禁言60秒");
    EXPECT_TRUE(h.noMoreSends());
    EXPECT_EQ(recalled(h), (std::vector<int64_t>{first, second, third}));  // "大家好" holds no part
    EXPECT_NE(recalled(h).front(), hello);
    EXPECT_EQ(h.server().calls("set_group_ban").size(), 1u);
    EXPECT_EQ(h.bot().stats().snapshot().detected, 1);
    EXPECT_TRUE(h.logged("[检测] 群 100 用户 20002 命中模糊词「加群领红包」（跨 3 条消息）"));
}

TEST(WordTricks, SpreadWordsNeedTheWindow) {
    EngineHarness h;
    detectOn(h);
    // Eleven seconds apart: not together.
    h.say(kGroup, kMember, "加群领");
    h.advance(11s);
    h.say(kGroup, kMember, "红包");
    // Six messages: the first falls out of the five matched together.
    h.say(kGroup, kOther, "加群");
    for (const char* t : {"1", "2", "3", "4"}) h.say(kGroup, kOther, t);
    h.say(kGroup, kOther, "领红包");
    // Then a word split in the window is caught (the condition the test waits on).
    int64_t a = h.say(kGroup, kMember, "vx");
    int64_t b = h.say(kGroup, kMember, "123");
    ASSERT_TRUE(h.server().waitForCall("delete_msg", 5s, 1));
    EXPECT_EQ(recalled(h), (std::vector<int64_t>{a, b}));
}

}  // namespace
}  // namespace orvinex::group
