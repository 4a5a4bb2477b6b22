// Flood detection end to end (the engine against the fake OneBot server on the virtual
// clock), and the detector's rules at their bounds.

#include "moderation/flood.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/text_fold.hpp"
#include "support/engine_harness.hpp"

namespace orvinex::moderation {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;

constexpr int64_t kGroup = 100;
constexpr int64_t kFlooder = 30001;

void floodOn(core::GroupCfg& g) { g.flood_on = true; }

// Lines of chat, none a near-duplicate of another.
const std::vector<std::string> kChat = {
    "今天的会议改到下午三点", "有人知道打印机怎么连吗", "我刚到公司楼下了", "中午去吃那家新开的面馆吧",
    "周末的活动报名截止了吗", "这个需求文档我再看一遍", "楼下的咖啡今天打折", "谁借了我的充电器",
    "下周一记得交周报", "刚才的链接打不开", "明天可能要下雨带伞", "版本发布推迟到周五",
    "晚上有人一起打球吗", "会议室的投影坏了", "快递到了放前台", "新同事下午入职",
    "空调温度能调高一点吗", "报销单已经提交了", "这个问题我来跟进", "好久没见大家了",
};

// The message ids recalled so far.
std::set<int64_t> recalled(EngineHarness& h) {
    std::set<int64_t> out;
    for (const auto& c : h.server().calls("delete_msg")) out.insert(c.params["message_id"].get<int64_t>());
    return out;
}

std::vector<std::string> noticesOf(EngineHarness& h) {
    std::vector<std::string> out;
    for (const auto& c : h.takeSends())
        if (auto t = EngineHarness::textOf(c.params["message"]); t.find("刷屏检测提示") != std::string::npos) out.push_back(t);
    return out;
}

TEST(Flood, SwitchAndItsRights) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.expectReplies(kGroup, {
        {20002, "admin", "开刷屏检测", "权限不足：需要群主或全局主人身份"},
        {20003, "owner", "开刷屏检测",
         "已开启刷屏检测\n10秒内超过8条、1分钟内4条相似消息，或5人1分钟内发送相同内容，将撤回并处罚"},
        {20003, "owner", "开刷屏检测", "刷屏检测当前已开"},
        {test::kMaster, "member", "关刷屏检测", "已关闭刷屏检测"},
    });
}

TEST(Flood, TenLinesInterleavedWithOtherMembersAreCaughtOnce) {
    EngineHarness h;
    h.switchOn(kGroup, floodOn);
    std::vector<int64_t> mine, others;
    for (int i = 1; i <= 10; ++i) {
        mine.push_back(h.say(kGroup, kFlooder, kChat[i - 1]));
        others.push_back(h.say(kGroup, 30002 + i % 2, kChat[10 + (i - 1)]));
        if (i == 8) {
            h.drain();
            EXPECT_TRUE(recalled(h).empty()) << "eight lines within ten seconds are no flood";
        }
        h.advance(1s);
    }
    h.drain();
    const std::set<int64_t> gone = recalled(h);
    EXPECT_EQ(gone, std::set<int64_t>(mine.begin(), mine.end())) << "all ten lines, the 10th as part of the same flood";
    for (int64_t id : others) EXPECT_FALSE(gone.contains(id)) << id;
    auto bans = h.server().calls("set_group_ban");
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans[0].params, (Json{{"group_id", kGroup}, {"user_id", kFlooder}, {"duration", 600}}));
    const auto notices = noticesOf(h);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "刷屏检测提示\n\n检测到刷屏：10秒内发送9条消息\n处理方式：撤回9条+禁言10分钟");
}

TEST(Flood, TheSameTextFromFiveAccountsIsARaidAndFastOrdinaryChatIsNot) {
    EngineHarness h;
    h.switchOn(kGroup, floodOn);
    // Fast ordinary chat: six members, eight lines each within ten seconds (half of them the
    // short replies everybody gives).
    for (int round = 0; round < 4; ++round) {
        for (int64_t m = 0; m < 6; ++m) h.say(kGroup, 31000 + m, kChat[(round * 6 + m) % kChat.size()]);
        for (int64_t m = 0; m < 6; ++m) h.say(kGroup, 31000 + m, round % 2 ? "哈哈哈哈哈哈" : "好的");
        h.advance(1500ms);
    }
    h.drain();
    EXPECT_TRUE(recalled(h).empty());
    EXPECT_EQ(h.server().callCount("set_group_ban"), 0u);

    // Four accounts with one ad are none yet; the fifth within the minute is a raid.
    const std::string ad = "加群领取免费资料啦，名额有限";
    std::vector<int64_t> ids;
    for (int64_t m = 0; m < 4; ++m) {
        ids.push_back(h.say(kGroup, 32000 + m, ad));
        h.advance(14s);
    }
    h.drain();
    EXPECT_TRUE(recalled(h).empty());
    (void)h.takeSends();
    ids.push_back(h.say(kGroup, 32004, ad + "！"));  // punctuation folds away
    h.drain();
    EXPECT_EQ(recalled(h), std::set<int64_t>(ids.begin(), ids.end()));
    EXPECT_EQ(h.server().callCount("set_group_ban"), 5u);
    auto notices = noticesOf(h);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "刷屏检测提示\n检测到多人刷屏：5人1分钟内发送相同内容\n处理方式：撤回并禁言10分钟");
    // A sixth account joining the caught raid is recalled and punished without a second notice.
    const int64_t late = h.say(kGroup, 32005, ad);
    h.drain();
    EXPECT_TRUE(recalled(h).contains(late));
    EXPECT_EQ(h.server().callCount("set_group_ban"), 6u);
    EXPECT_TRUE(noticesOf(h).empty());
}

TEST(Flood, ManagersAreExempt) {
    EngineHarness h;
    h.switchOn(kGroup, floodOn);
    for (int i = 0; i < 12; ++i) h.say(kGroup, 20002, "请大家注意群规", "admin");
    for (int i = 0; i < 12; ++i) h.say(kGroup, test::kMaster, "请大家注意群规");
    h.drain();
    EXPECT_TRUE(recalled(h).empty());
}

// ---- the detector's rules at their bounds ----

const platform::TimePoint kT0 = platform::TimePoint{} + std::chrono::seconds(1'800'000'000);

struct Line {
    int64_t member;
    std::chrono::milliseconds at;
    std::string text;
    std::string picture = "";
};

// The kind of the verdict on the last line.
FloodKind lastVerdict(const std::vector<Line>& lines, FloodRules rules = {}) {
    FloodDetector d;
    FloodVerdict v;
    int64_t id = 1;
    for (const auto& l : lines) {
        const std::u32string folded = core::foldText(l.text);
        v = d.see(1, l.member, {id++, kT0 + l.at, folded, l.text, l.picture}, rules);
    }
    return v.kind;
}

std::vector<Line> burst(int n, std::chrono::milliseconds step, std::chrono::milliseconds lastAt) {
    std::vector<Line> out;
    for (int i = 0; i < n - 1; ++i) out.push_back({7, step * i, kChat[static_cast<std::size_t>(i)]});
    out.push_back({7, lastAt, "最后一行"});
    return out;
}

TEST(FloodDetector, RulesAtTheirBounds) {
    struct Case {
        const char* what;
        std::vector<Line> lines;
        FloodKind want;
    } cases[] = {
        {"8 lines within 10 s", burst(8, 1s, 7s), FloodKind::None},
        {"the 9th just within 10 s", burst(9, 1s, 9999ms), FloodKind::Rate},
        {"the 9th at 10 s", burst(9, 1s, 10s), FloodKind::None},
        {"3 near-duplicates among other lines",
         {{7, 0s, "加我微信abc123"}, {7, 5s, "今天天气"}, {7, 10s, "加我微信abc124"}, {7, 15s, "好的"},
          {7, 20s, "加我微信abc125"}},
         FloodKind::None},
        {"the 4th near-duplicate within a minute",
         {{7, 0s, "加我微信abc123"}, {7, 5s, "今天天气"}, {7, 10s, "加我微信abc124"}, {7, 15s, "好的"},
          {7, 20s, "加我微信abc125"}, {7, 59s, "加我 微信 abc126"}},
         FloodKind::Same},
        {"the 4th at a minute",
         {{7, 0s, "加我微信abc123"}, {7, 10s, "加我微信abc124"}, {7, 20s, "加我微信abc125"}, {7, 60s, "加我微信abc126"}},
         FloodKind::None},
        {"the same picture four times",
         {{7, 0s, "", "a1.jpg"}, {7, 5s, "", "a1.jpg"}, {7, 10s, "看", "a1.jpg"}, {7, 15s, "", "a1.jpg"}},
         FloodKind::Same},
        {"four different pictures", {{7, 0s, "", "a1.jpg"}, {7, 5s, "", "a2.jpg"}, {7, 10s, "", "a3.jpg"}, {7, 15s, "", "a4.jpg"}},
         FloodKind::None},
        {"short replies are no near-duplicates by edits",
         {{7, 0s, "好的呀"}, {7, 5s, "好的吧"}, {7, 10s, "好的哦"}, {7, 15s, "好的啊"}},
         FloodKind::None},
        {"the 5th member within a minute",
         {{1, 0s, "免费领取资料"}, {2, 1s, "免费领取资料"}, {3, 2s, "免费领取资料"}, {4, 3s, "免费领取资料"},
          {5, 59999ms, "免费领取资料"}},
         FloodKind::Raid},
        {"the 5th member at a minute",
         {{1, 0s, "免费领取资料"}, {2, 1s, "免费领取资料"}, {3, 2s, "免费领取资料"}, {4, 3s, "免费领取资料"},
          {5, 60s, "免费领取资料"}},
         FloodKind::None},
        {"one member's repeats count once for a raid",
         {{1, 0s, "免费领取资料"}, {1, 1s, "免费领取资料"}, {2, 2s, "免费领取资料"}, {3, 3s, "免费领取资料"},
          {4, 4s, "免费领取资料"}},
         FloodKind::None},
        {"a short text from five members is chat",
         {{1, 0s, "哈哈哈"}, {2, 1s, "哈哈哈"}, {3, 2s, "哈哈哈"}, {4, 3s, "哈哈哈"}, {5, 4s, "哈哈哈"}},
         FloodKind::None},
    };
    for (const auto& c : cases) EXPECT_EQ(lastVerdict(c.lines), c.want) << c.what;
}

TEST(FloodDetector, EditsAndMemoryStayBounded) {
    EXPECT_TRUE(withinEdits(U"abcdef", U"abcxef", 1));
    EXPECT_TRUE(withinEdits(U"abcdef", U"abdef", 1));
    EXPECT_FALSE(withinEdits(U"abcdef", U"abxyef", 1));
    EXPECT_TRUE(withinEdits(U"abcdef", U"abxyef", 2));
    EXPECT_FALSE(withinEdits(U"ab", U"abcd", 1));

    FloodDetector d;
    const std::u32string text = U"每个人说的话都不一样";
    // 20,000 members speak once each, over twenty minutes: the quiet ones are swept out.
    for (int64_t i = 0; i < 20'000; ++i)
        d.see(1, 100'000 + i, {i, kT0 + std::chrono::milliseconds(i * 60), text + std::u32string(1, char32_t(0x4E00 + i % 3000)), "", ""},
              FloodRules{});
    EXPECT_LT(d.members(), 3'000u);
    EXPECT_LE(d.crowds(), FloodDetector::kCrowdSlots);
}

}  // namespace
}  // namespace orvinex::moderation
