/*
 * Checks the question-and-answer feature: first the parser that splits a command's text into
 * question and answer, then the commands and the answering through an engine. Within an engine
 * test the steps share one group record and one clock, so an expectation depends on the commands
 * and time steps before it. A message left unanswered goes on to keyword detection, which one test
 * uses as a witness.
 */
#include "engage/qa.hpp"

#include <gtest/gtest.h>

#include "support/engine_harness.hpp"

namespace orvinex::engage {
namespace {

using namespace std::chrono_literals;
using core::GroupCfg;
using test::EngineHarness;
using test::kMaster;

constexpr int64_t kGroup = 100;
constexpr int64_t kOwner = 20001;
constexpr int64_t kMember = 20003;

TEST(ParseQaPair, SplitsAtTheFirstBlankTabOrIdeographicSpace) {
    // The bytes E3 80 80 are the ideographic space in UTF-8. Blanks at both ends are trimmed and a
    // run of mixed blanks splits once, but blanks inside the answer stay: "你好 你好呀 今天" gives 你好 and
    // "你好呀 今天". Without both halves there is no pair.
    struct Case {
        std::string text;
        std::optional<QaPair> pair;
    } cases[] = {
        {"早\xE3\x80\x80早上好", QaPair{"早", "早上好"}},
        {"  你好 你好呀 今天  ", QaPair{"你好", "你好呀 今天"}},
        {"价格\t10元", QaPair{"价格", "10元"}},
        {"问　 答", QaPair{"问", "答"}},
        {"只有问题", std::nullopt},
        {"问题   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseQaPair(c.text), c.pair) << c.text;
}

TEST(Qa, CommandsEditBothListsAndAnswerOwnersOnly) {
    EngineHarness h;
    h.switchOn(kGroup);
    // 删问题 looks in the exact list first, so 好 takes two deletions before it counts as missing.
    // That leaves 你好 and 早, one per list, which is why the two clearing commands report 1 each.
    h.expectReplies(kGroup, {
        {kMember, "member", "开问答", "权限不足：需要群主或全局主人身份"},
        {kOwner, "owner", "开问答", "已开问答"},
        {kOwner, "owner", "开问答", "问答当前已开"},
        {kOwner, "owner", "查模糊问题", "暂无模糊问题\n添加：加模糊问 问 答"},
        {kOwner, "owner", "加精准问 你好 精准答", "已添加精准问题：你好\n回复：精准答\n（共 1 个，发送内容与该问题完全一致才回复）"},
        {kOwner, "owner", "加模糊问 好 模糊答", "已添加模糊问题：好\n回复：模糊答\n（共 1 个，消息中包含该问题即回复）"},
        {kOwner, "owner", "加模糊问 早\xE3\x80\x80早上好", "已添加模糊问题：早\n回复：早上好\n（共 2 个，消息中包含该问题即回复）"},
        {kOwner, "owner", "加模糊问 好 别的", "模糊问题已存在：好"},
        // The same question in the other list is allowed.
        {kMaster, "member", "加精准问 好 精准好", "已添加精准问题：好\n回复：精准好\n（共 2 个，发送内容与该问题完全一致才回复）"},
        {kOwner, "owner", "加模糊问 没有答案", "用法：加模糊问 问题 回复（问题与回复之间用空格隔开，两者都不能为空）"},
        {kMember, "member", "加模糊问 a b", "权限不足：需要群主或全局主人身份"},
        {kMember, "member", "查模糊问题", "模糊问题（共 2 个）\n1. 好\n2. 早"},
        {kOwner, "owner", "删问题 好", "已删除精准问题：好"},
        {kOwner, "owner", "删问题 好", "已删除模糊问题：好"},
        {kOwner, "owner", "删问题 好", "问题不存在：好"},
        {kOwner, "owner", "问答间隔 abc", "用法：问答间隔x（如：问答间隔10、问答间隔1分钟），0 为不限"},
        {kOwner, "owner", "问答间隔1分钟", "问答间隔已设置为：1分0秒"},
        {kOwner, "owner", "问答间隔 0", "问答间隔已取消（不限回复频率）"},
        {kOwner, "owner", "清空模糊问题", "已清空模糊问题（原 1 个）"},
        {kOwner, "owner", "清空问题", "已清空全部问题（模糊 0、精准 1）"},
        {kOwner, "owner", "查精准问题", "暂无精准问题\n添加：加精准问 问 答"},
    });
    // Not commands: a member's pair without an answer, "删问题" and "问答间隔" without argument.
    for (const char* text : {"加模糊问 早", "删问题", "问答间隔"}) h.say(kGroup, kMember, text);
    EXPECT_TRUE(h.noMoreSends());
    // The changes are on disk.
    auto saved = h.groups().find(kGroup);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->qa_on);
    EXPECT_EQ(saved->qa_interval, 0);
}

TEST(Qa, ExactBeatsFuzzyAndTheIntervalHoldsOnTheEngineClock) {
    EngineHarness h;
    h.switchOn(kGroup, [](GroupCfg& g) {
        g.qa_on = true;
        g.qa_interval = 10;
        g.qa_precise = std::vector<core::QaPair>{{"你好", "精准答"}};
        g.qa_fuzzy = std::vector<core::QaPair>{{"好", "模糊答"}};
        // Keyword detection sees what the answers let through.
        g.detect_on = true;
        // Of the messages below, only the one sent within the interval contains 呀, so a recall
        // shows that it was passed on.
        g.fuzzy = {"呀"};
    });
    h.say(kGroup, kMember, "你好");
    EXPECT_EQ(h.nextReplyText(), "精准答");
    h.advance(5s);
    // Within the interval: no answer, and the message goes on to keyword detection.
    const int64_t within = h.say(kGroup, kMember, "你好呀");
    auto recall = h.server().waitForCall("delete_msg");
    ASSERT_TRUE(recall);
    EXPECT_EQ(recall->params["message_id"], within);
    EXPECT_TRUE(h.noMoreSends());
    // 5 + 5 = 10 seconds equal the interval, which is enough. The unanswered message at 5 seconds
    // didn't restart it.
    h.advance(5s);
    h.say(kGroup, kMember, "真好");
    EXPECT_EQ(h.nextReplyText(), "模糊答");
    // Switched off: nothing is answered.
    h.updateGroup(kGroup, [](GroupCfg& g) { g.qa_on = false; });
    // Waits well past the interval, so that the silence comes from the switch.
    h.advance(60s);
    h.say(kGroup, kMember, "你好");
    EXPECT_TRUE(h.noMoreSends());
}

}  // namespace
}  // namespace orvinex::engage
