#include "core/text_fold.hpp"

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "platform/chinese_convert.hpp"

namespace orvinex::core {
namespace {

std::string utf8(const std::u32string& s) {
    std::string out;
    for (char32_t cp : s) appendUtf8(out, cp);
    return out;
}

TEST(TextFold, TricksFoldAway) {
    ASSERT_TRUE(platform::simplifiedTablesLoaded());
    struct Case {
        const char* text;
        const char* folded;
    } cases[] = {
        {"加群领红包", "加群领红包"},
        {"加 群 领 红 包", "加群领红包"},
        {"加\u200b群\u200d领\ufeff红\u2060包", "加群领红包"},  // zero-width and format characters
        {"加群☆领红包", "加群领红包"},
        {"加群😀领红包", "加群领红包"},
        {"加群\n领\r\n红\t包", "加群领红包"},
        {"加群領紅包", "加群领红包"},                          // traditional
        {"ＱＱ１２３", "qq123"},                               // full width
        {"ＡbＣ", "abc"},
        {"①②", "12"},
        {"ｖ·ｘ：ｌｉｎｋ！", "vxlink"},
        {"café", "cafe"},                                      // composed accent
        {"cafe\u0301", "cafe"},                                // combining accent
        {"加\u3164群", "加群"},                                // Hangul filler, an invisible letter
        {"㈱", "株"},
        {"！？。，、", ""},
        {"\xff\xfe加", "加"},                                  // invalid bytes
    };
    for (const auto& c : cases) EXPECT_EQ(utf8(foldText(c.text)), c.folded) << c.text;
}

TEST(TextFold, JoinedTextFoldsToJoinedForms) {
    const char* parts[] = {"Ａ", "領", " ", "😀", "é", "x", "㈱", "ß"};
    for (const char* a : parts)
        for (const char* b : parts)
            EXPECT_EQ(foldText(std::string(a) + b), foldText(a) + foldText(b)) << a << b;
}

TEST(TextFold, OnePassGivesBothForms) {
    for (const char* text : {"ＡbＣ 加群領紅包😀", "\xff\xfeQ", "", "café ß"}) {
        std::u32string folded, typed;
        foldTextInto(text, folded, typed);
        EXPECT_EQ(folded, foldText(text)) << text;
        EXPECT_EQ(typed, typedForm(text)) << text;
    }
}

TEST(TextFold, TheTypedFormFoldsWidthCompatibilityAndCaseAndRemovesNothing) {
    struct Case {
        const char* text;
        const char* typed;
    } cases[] = {
        {"ＶＸ", "vx"}, {"ⓥⓧ", "vx"}, {"𝐯𝐱", "vx"}, {"V X", "v x"}, {"☆ ☆！", "☆ ☆!"},
        {"café ß", "cafe ss"}, {"領紅", "领红"}, {"①", "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8(typedForm(c.text)), c.typed) << c.text;
}

}  // namespace
}  // namespace orvinex::core
