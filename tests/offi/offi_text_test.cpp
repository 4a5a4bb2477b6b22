/*
 * Checks the text helpers through exact input and output pairs, with no state shared between
 * tests. Text from the official platform and the same text from OneBot must normalise to one
 * string, or the two could not be matched. The other tests cover size parsing and its use in
 * rendering, splitting and resolving segments, defusing tags and cutting.
 */
#include "offi/offi_text.hpp"

#include <gtest/gtest.h>

namespace orvinex::offi {
namespace {

using onebot::atSeg;
using onebot::imageSeg;
using onebot::Segment;
using onebot::textSeg;

// Mentions and all whitespace go, including the ideographic space U+3000. The second row has no
// raw text and the third no segments, so either source alone must be enough.
TEST(OffiNormText, BothSidesOfACodeMessageMeetInTheSameForm) {
    struct Case {
        std::string official;
        Message onebot;
        std::string raw;
    } cases[] = {
        // The platform strips the mention of the bot but keeps a space; OneBot has an at-code.
        {" 123456", {atSeg(2854000000), textSeg(" 123456")}, "[CQ:at,qq=2854000000] 123456"},
        {"<@!8812345> 123 456\n", {atSeg(2854000000), textSeg(" 123\u3000456 ")}, ""},
        {"<qqbot-at-user id=\"AB12\" /> 123456", {}, "[CQ:at,qq=2854000000]  123456 [CQ:face,id=1]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(offiNormText(c.official), "123456") << c.official;
        EXPECT_EQ(onebotNormText(c.onebot, c.raw), "123456") << c.raw;
    }
    EXPECT_EQ(offiNormText("  \t "), "");
    EXPECT_EQ(stripCQ("a[CQ:image,file=x.png]b"), "ab");
}

// The rows fix the limits: width 99 fails and 100 passes, height 1500 passes and 1501 fails.
TEST(OffiImgWH, SizesInRangeAreValid) {
    struct Case {
        std::string size;
        int64_t w, h;
        bool valid;
    } cases[] = {
        {"600*100", 600, 100, true},   {" 600x100 ", 600, 100, true}, {"600X100", 600, 100, true},
        {"600×100", 600, 100, true},   {"100*50", 100, 50, true},     {"2000*1500", 2000, 1500, true},
        {"99*100", 99, 100, false},    {"50*50", 50, 50, false},      {"600*1501", 600, 1501, false},
        {"600", 0, 0, false},          {"a*b", 0, 0, false},          {"600*100*2", 0, 0, false},
        {"", 0, 0, false},
    };
    for (const auto& c : cases) {
        ImgWH wh = offiImgWH(c.size);
        EXPECT_EQ(wh.valid, c.valid) << c.size;
        // Width and height are compared for valid rows only, so what they hold after a failed
        // parse is left open.
        if (c.valid) {
            EXPECT_EQ(std::pair(wh.width, wh.height), std::pair(c.w, c.h)) << c.size;
        }
    }
}

TEST(OffiMDRender, TitleRuleAndQuotedLinesWithOptionalTopImage) {
    EXPECT_EQ(offiMDRender("第一行\n\n第三行", "", "", "雾橙"), "# 雾橙群管\n\n***\n\n> 第一行\n>\n> 第三行\n");
    EXPECT_EQ(offiMDRender("x", "https://img.example/top.png", "600x100", "小橙"),
              "![top #600px #100px](https://img.example/top.png)\n\n# 小橙群管\n\n***\n\n> x\n");
    // A size out of range falls back to 640*100.
    EXPECT_EQ(offiMDRender("x", "https://i/t.png", "50*50", "雾橙").substr(0, 38), "![top #640px #100px](https://i/t.png)\n");
}

// An empty mention and the face add nothing. Inner spaces stay and only the outer ones are
// trimmed.
TEST(OffiParseSegs, TextMentionsAndPicturesAreSplit) {
    Message segs{textSeg("  你好 "), atSeg(123), Segment{"at", {{"qq", ""}}}, imageSeg("base64://AAAA"),
                 Segment{"image", {{"url", "https://x/y.png"}}}, Segment{"face", {{"id", "1"}}}, textSeg(" 再见 ")};
    SplitMessage m = offiParseSegs(segs);
    EXPECT_EQ(m.text, "你好 @123 再见");
    EXPECT_EQ(m.pictures, (std::vector<std::string>{"base64://AAAA", "https://x/y.png"}));
}

TEST(OffiResolveAts, KnownMembersBecomeMentionTagsOthersStayAsNumbers) {
    // An empty string from the lookup means the member is unknown, which turns 456 into plain
    // "@456".
    auto lookup = [](int64_t qq) { return qq == 123 ? std::string("E7A1") : std::string(); };
    Message out = offiResolveAts({atSeg(123), atSeg(456), atSeg("all"), textSeg("x")}, lookup);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], textSeg("<qqbot-at-user id=\"E7A1\" />"));
    EXPECT_EQ(out[1], textSeg("@456"));
    EXPECT_EQ(out[2], atSeg("all"));
    EXPECT_EQ(out[3], textSeg("x"));
}

// Only a "<" that begins a platform tag is widened, in either letter case, so "1<2" and "<b>" stay
// readable.
TEST(DefuseTags, MemberTextCannotOpenAPlatformTag) {
    EXPECT_EQ(defuseTags("hi <qqbot-at-everyone /> and <@!123> but 1<2 and <b>"),
              "hi ＜qqbot-at-everyone /> and ＜@!123> but 1<2 and <b>");
    EXPECT_EQ(defuseTags("<QQBOT-at-user id=\"x\" />"), "＜QQBOT-at-user id=\"x\" />");
}

// The limit counts characters, not bytes, and the ellipsis comes on top: four characters cut to 3
// give three plus "…".
TEST(CutText, LongTextsEndWithAnEllipsis) {
    EXPECT_EQ(cutText("一二三", 3), "一二三");
    EXPECT_EQ(cutText("一二三四", 3), "一二三…");
}

}  // namespace
}  // namespace orvinex::offi
