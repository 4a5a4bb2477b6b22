#include "base/strings.hpp"

#include <gtest/gtest.h>

namespace orvinex {
namespace {

TEST(Strings, TrimRemovesUnicodeSpaceOnly) {
    EXPECT_EQ(trim("  \t\n abc \r\n"), "abc");
    EXPECT_EQ(trim("\u3000全角空格\u3000"), "全角空格");
    EXPECT_EQ(trim("\u00a0x\u2003"), "x");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim("a b"), "a b");
    // A trailing multi-byte character that is not space stays whole.
    EXPECT_EQ(trim("雾橙 "), "雾橙");
}

TEST(Strings, SplitAnyOnMultiByteSeparators) {
    auto parts = splitAny("1、2，3;;4", {"、", "，", ";"});
    EXPECT_EQ(parts, (std::vector<std::string>{"1", "2", "3", "", "4"}));
    EXPECT_EQ(splitAny("", {","}), (std::vector<std::string>{""}));
}

TEST(Strings, FieldsSplitsOnAnyWhiteSpaceRun) {
    EXPECT_EQ(fields("  GET  /x \u3000HTTP/1.1\r\n"), (std::vector<std::string>{"GET", "/x", "HTTP/1.1"}));
    EXPECT_TRUE(fields(" \t ").empty());
}

TEST(Strings, CodePointsSurviveInvalidUtf8) {
    std::string bad = "a\xff\xe4\xb8";  // stray byte and a truncated 3-byte sequence
    auto cps = codePoints(bad);
    ASSERT_EQ(cps.size(), 4u);
    EXPECT_EQ(cps[0], U'a');
    EXPECT_EQ(cps[1], 0xFFFDu);
    EXPECT_EQ(countCodePoints("雾橙ab"), 4u);
    EXPECT_EQ(firstCodePoints("雾橙ab", 3), "雾橙a");
    EXPECT_EQ(validUtf8("x\xc0\xafy"), "x\uFFFD\uFFFDy");  // overlong encoding rejected
}

// The edges of UTF-8: the last code point of each length, the surrogates, past U+10FFFF.
TEST(Strings, Utf8AtItsEdges) {
    struct Case {
        std::string text;
        std::vector<char32_t> cps;
    };
    const Case cases[] = {
        {"\x7f\xc2\x80\xdf\xbf", {0x7F, 0x80, 0x7FF}},
        {"\xe0\xa0\x80\xef\xbf\xbf", {0x800, 0xFFFF}},
        {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", {0x10000, 0x10FFFF}},
        {"\xed\x9f\xbf", {0xD7FF}},
        {"\xed\xa0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},              // a surrogate
        {"\xf4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // past U+10FFFF
        {"\xe0\x9f\xbf", {0xFFFD, 0xFFFD, 0xFFFD}},              // overlong
        {"\xf0\x9f\x98", {0xFFFD, 0xFFFD, 0xFFFD}},              // cut short
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codePoints(c.text), c.cps) << c.text.size();
        std::string back;
        for (char32_t cp : c.cps) appendUtf8(back, cp);
        EXPECT_EQ(codePoints(back), c.cps);
    }
    std::string out;
    appendUtf8(out, 0x110000);
    EXPECT_EQ(out, "\uFFFD");
}

TEST(Strings, LowerCaseIsUnicodeAware) {
    EXPECT_EQ(toLower("ABC"), "abc");
    EXPECT_EQ(toLower("ＡＢＣ"), "ａｂｃ");  // full-width Latin
    EXPECT_EQ(toLower("ÄÖÜ ΣΑΣ Дом"), "äöü σασ дом");
    EXPECT_EQ(toLower("雾橙"), "雾橙");
}

TEST(Strings, ParseInt64IsStrict) {
    struct Case {
        const char* in;
        std::optional<int64_t> out;
    } cases[] = {{"123", 123},   {"-5", -5},  {"+7", 7},  {"", std::nullopt}, {"12a", std::nullopt},
                 {" 1", std::nullopt}, {"99999999999999999999", std::nullopt}, {"+-1", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parseInt64(c.in), c.out) << c.in;
}

TEST(Strings, QuoteTextEscapesLikeAGoQuotedString) {
    EXPECT_EQ(quoteText("a\"b\\c\n"), R"("a\"b\\c\n")");
    EXPECT_EQ(quoteText("雾橙\x01"), "\"雾橙\\x01\"");
    EXPECT_EQ(quoteText("\xff"), R"("\xff")");
}

TEST(Strings, StartsWithAndTheTextAfterAWord) {
    struct Case {
        std::string_view text, word;
        std::optional<std::string_view> after;
    };
    const Case cases[] = {
        {"加黑@123", "加黑", "@123"},
        {"加黑", "加黑", ""},
        {"加全局黑@1", "加黑", std::nullopt},    // the same first character, then different
        {"加", "加黑", std::nullopt},            // shorter than the word
        {"abc", "abd", std::nullopt},            // under four bytes: no inline check
        {"abcd", "abcd", ""},
        {"abce", "abcd", std::nullopt},          // the last of four bytes differs
        {"abcdefgX", "abcdefgY", std::nullopt},  // the same first four bytes, then different
        {"abcdefgY!", "abcdefgY", "!"},
        {"", "", ""},
        {"x", "", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.word));
        EXPECT_EQ(startsWith(c.text, c.word), c.after.has_value());
        EXPECT_EQ(afterWord(c.text, c.word), c.after);
    }
}

TEST(Strings, ReplaceAll) {
    EXPECT_EQ(replaceAll("雾橙雾橙x", "雾橙", "小橙"), "小橙小橙x");
    EXPECT_EQ(replaceAll("aaa", "aa", "b"), "ba");
}

}  // namespace
}  // namespace orvinex
