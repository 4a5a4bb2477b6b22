#include "moderation/sound_words.hpp"

#include <gtest/gtest.h>

#include "support/engine_harness.hpp"

namespace orvinex::moderation {
namespace {

using test::EngineHarness;

constexpr int64_t kGroup = 100;
constexpr int64_t kOwner = 20003;
constexpr int64_t kMember = 30001;

TEST(SoundWords, ASoundAlikeAdIsPunishedAndOrdinaryChatIsNot) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        g.detect_on = true;
        g.notice_on = true;
        g.fuzzy = {"加群领红包"};
    });
    h.expectReplies(kGroup, {
        {kMember, "member", "开拼音匹配", "权限不足：需要群主或全局主人身份"},
        {kOwner, "owner", "加拼音词微", "用法：加拼音词微信（至少两个字，按读音匹配）"},
        {kOwner, "owner", "加拼音词微信", "已添加拼音词：微信\n读音相同且至少有一个字相同的内容将被处理\n发送「开拼音匹配」后生效"},
        {kOwner, "owner", "加拼音词微信", "拼音词「微信」已存在"},
    });
    h.say(kGroup, kMember, "佳裙领洪包");
    h.drain();
    EXPECT_EQ(h.callsSoFar("delete_msg"), 0u) << "off by default";
    h.say(kGroup, kOwner, "开拼音匹配", "owner");
    EXPECT_EQ(h.nextReplyText(), "已开启拼音匹配\n读音与词库中三个字以上的模糊词或拼音词相同、且至少有一个字相同的内容将被处理");

    for (const char* plain : {"大家为新年快乐", "今天加班到很晚", "魏新是谁"}) h.say(kGroup, kMember, plain);
    h.drain();
    EXPECT_EQ(h.callsSoFar("delete_msg"), 0u) << "ordinary sentences sharing sounds stay";

    const int64_t ad = h.say(kGroup, kMember, "佳裙领洪包");
    auto del = h.server().waitForCall("delete_msg");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->params["message_id"], ad);
    const std::string first = h.nextReplyText();
    EXPECT_NE(first.find("命中类型：模糊词（读音）\n命中词汇：加*领**（按读音匹配）"), std::string::npos) << first;
    const int64_t wx = h.say(kGroup, kMember + 1, "加我薇信");
    del = h.server().waitForCall("delete_msg", std::chrono::seconds(5), 1);
    ASSERT_TRUE(del);
    EXPECT_EQ(del->params["message_id"], wx);
    h.drain();
    bool notice = false;
    for (const auto& c : h.takeSends()) {
        const std::string t = EngineHarness::textOf(c.params["message"]);
        if (t.find("命中类型：拼音词\n命中词汇：微*（按读音匹配）") != std::string::npos) notice = true;
    }
    EXPECT_TRUE(notice) << "the notice names the masked word and that it was matched by its sound";
    h.expectReplies(kGroup, {
        {kOwner, "owner", "查拼音词", "拼音匹配：已开启\n三个字以上的模糊词自动按读音匹配\n拼音词（共1个）：\n微信"},
        {kOwner, "owner", "删拼音词微信", "已删除拼音词：微信"},
        {kOwner, "owner", "删拼音词微信", "拼音词「微信」不存在"},
    });
}

}  // namespace
}  // namespace orvinex::moderation
