#include "onebot/cq_code.hpp"

#include <string>

#include <gtest/gtest.h>

namespace orvinex::onebot {
namespace {

Message parsed(std::string_view text) {
    Message m;
    parseCqMessage(text, m);
    return m;
}

TEST(CqCodes, CodesBecomeSegmentsAndTextIsUnescaped) {
    struct Case {
        std::string_view text;
        Message want;
    };
    const Case cases[] = {
        {"", {}},
        {"hello", {textSeg("hello")}},
        {"禁言[CQ:at,qq=123] 10", {textSeg("禁言"), atSeg(123), textSeg(" 10")}},
        {"[CQ:at,qq=1][CQ:at,qq=all]", {atSeg(1), atSeg("all")}},
        {"[CQ:reply,id=9]看[CQ:face,id=14]", {replySeg(9), textSeg("看"), Segment{"face", SegmentData{{"id", "14"}}}}},
        {"a &amp; &#91;b&#93; &#44; &lt;", {textSeg("a & [b] &#44; &lt;")}},
        {"[CQ:image,file=a.jpg,url=https://x/?a=1&amp;b=&#91;2&#93;&#44;3]",
         {Segment{"image", SegmentData{{"file", "a.jpg"}, {"url", "https://x/?a=1&b=[2],3"}}}}},
        {"[CQ:json,data={\"a\":1&#44;\"b\":2}]", {Segment{"json", SegmentData{{"data", "{\"a\":1,\"b\":2}"}}}}},
        // Values may hold '=' and be empty; a stray comma is passed over.
        {"[CQ:x,k=a=b,e=,]", {Segment{"x", SegmentData{{"k", "a=b"}, {"e", ""}}}}},
        {"[CQ:shake]", {Segment{"shake", SegmentData{}}}},
        {"[CQ:unknown_type,v=1]", {Segment{"unknown_type", SegmentData{{"v", "1"}}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.want) << c.text;
}

TEST(CqCodes, MalformedCodesStayText) {
    const std::string_view cases[] = {
        "[CQ:at,qq=1",         // never closed
        "[CQ:]",               // no type
        "[CQ:,qq=1]",          // no type
        "[CQ:a t,qq=1]",       // not a type
        "[CQ:at,qq]",          // a parameter without a value
        "[CQ:at,=1]",          // a parameter without a name
        "[CQ:at,qq=[1]",       // a bracket inside
        "[cq:at,qq=1]",        // not the prefix
        "CQ:at,qq=1]",
        "[[CQ:at",
    };
    for (auto c : cases) EXPECT_EQ(parsed(c), Message{textSeg(std::string(c))}) << c;
    // A malformed code among good ones is text between them.
    EXPECT_EQ(parsed("x[CQ:at,qq]y[CQ:at,qq=2]z"), (Message{textSeg("x[CQ:at,qq]y"), atSeg(2), textSeg("z")}));
    EXPECT_EQ(parsed("[CQ:at,qq=[CQ:at,qq=3]"), (Message{textSeg("[CQ:at,qq="), atSeg(3)}));
}

TEST(CqCodes, ReusedMessageHoldsOnlyTheLatestText) {
    Message m;
    parseCqMessage("a[CQ:at,qq=1]b[CQ:image,file=x]", m);
    parseCqMessage("only", m);
    EXPECT_EQ(m, Message{textSeg("only")});
}

TEST(CqCodes, AMegabyteOfOpeningsIsReadInOnePass) {
    std::string text;
    for (int i = 0; i < 1 << 16; ++i) text += "[CQ:at,qq=";
    Message m = parsed(text);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].data.get("text"), text);
    std::string many;
    for (int i = 0; i < 50000; ++i) many += "[CQ:at,qq=7]";
    EXPECT_EQ(parsed(many).size(), 50000u);
    // Malformed codes are not read again for every one that follows.
    std::string malformed;
    for (int i = 0; i < 100000; ++i) malformed += "[CQ:a,b]";
    EXPECT_EQ(parsed(malformed + "[CQ:at,qq=7]"), (Message{textSeg(malformed), atSeg(7)}));
}

}  // namespace
}  // namespace orvinex::onebot
