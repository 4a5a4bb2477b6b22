#include "core/keyword_match.hpp"

#include <random>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "core/text_fold.hpp"

namespace orvinex::core {
namespace {

// The plain definition the matcher must agree with.
WordHit naiveMatch(const std::vector<std::string>& precise, const std::vector<std::string>& fuzzy,
                   std::string_view text) {
    std::string lower = toLower(text);
    for (const auto& w : precise)
        if (!w.empty() && toLower(w) == lower) return {w, kExactKind};
    for (const auto& w : fuzzy)
        if (!w.empty() && lower.find(toLower(w)) != std::string::npos) return {w, kFuzzyKind};
    return {};
}

TEST(WordMatcher, ExactAndFuzzyCases) {
    WordMatcher m({"ABC", "", "完全一致"}, {"广告", "", "加微信", "Ｖ信"});
    struct Case {
        const char* text;
        const char* word;
        std::string_view kind;
    } cases[] = {
        {"abc", "ABC", kExactKind},
        {"abcd", "", {}},
        {"这是广告", "广告", kFuzzyKind},
        {"快来加微信吧", "加微信", kFuzzyKind},
        {"ｖ信联系", "Ｖ信", kFuzzyKind},  // full-width letters ignore case too
        {"完全一致", "完全一致", kExactKind},
        {"", "", {}},
        {"普通消息", "", {}},
    };
    for (const auto& c : cases) {
        auto hit = m.match(c.text);
        EXPECT_EQ(hit.word, c.word) << c.text;
        EXPECT_EQ(hit.kind, c.kind) << c.text;
    }
}

TEST(WordMatcher, ExactWinsOverFuzzyAndListOrderDecides) {
    WordMatcher both({"广告"}, {"广告"});
    EXPECT_EQ(both.match("广告").kind, kExactKind);
    // The first fuzzy word in list order wins, not the first occurrence in the text.
    WordMatcher order({}, {"bbb", "a", "ab"});
    EXPECT_EQ(order.match("xab bbb").word, "bbb");
    EXPECT_EQ(order.match("xab").word, "a");
    // A word found only through a failure link (suffix of another path).
    WordMatcher suffix({}, {"abcd", "bc"});
    EXPECT_EQ(suffix.match("xabcx").word, "bc");
}

TEST(WordMatcher, AgreesWithThePlainDefinitionOnRandomLists) {
    std::mt19937 rng(42);
    const std::vector<std::string> alphabet = {"a", "b", "A", "雾", "橙", "c"};
    auto randomText = [&](int maxLen) {
        std::string s;
        int len = std::uniform_int_distribution<int>(0, maxLen)(rng);
        for (int i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
        return s;
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> precise, fuzzy;
        for (int i = 0; i < 5; ++i) precise.push_back(randomText(3));
        for (int i = 0; i < 12; ++i) fuzzy.push_back(randomText(4));
        WordMatcher m(precise, fuzzy);
        for (int t = 0; t < 20; ++t) {
            std::string text = randomText(12);
            auto want = naiveMatch(precise, fuzzy, text);
            auto got = m.match(text);
            ASSERT_EQ(got.word, want.word) << "text " << text;
            ASSERT_EQ(got.kind, want.kind) << "text " << text;
        }
    }
}

TEST(WordMatcher, TricksAreCaughtInTheComparisonForm) {
    WordMatcher m({"广告位", "QQ"}, {"加群领红包", "VX号", "草", "qq", "☆☆☆", "ab"});
    struct Case {
        const char* text;
        const char* word;  // "" for no hit
        std::string_view kind;
    } cases[] = {
        {"加 群 领 红 包", "加群领红包", kFuzzyKind},
        {"快来加\u200b群领红包", "加群领红包", kFuzzyKind},
        {"加群☆领红包", "加群领红包", kFuzzyKind},
        {"加群😀领红包", "加群领红包", kFuzzyKind},
        {"加群\n领红包", "加群领红包", kFuzzyKind},
        {"加群領紅包", "加群领红包", kFuzzyKind},
        {"加ＶＸ號", "VX号", kFuzzyKind},
        {"广 告 位！", "广告位", kExactKind},  // an exact word against the whole message's form
        {"广告位招租", "", {}},
        // Too short to compare in the comparison form: only as typed.
        {"ＱＱ", "QQ", kExactKind},  // width still folds in the typed form
        {"q.q", "", {}},
        {"qq", "QQ", kExactKind},
        {"我的qq", "qq", kFuzzyKind},
        {"q q群", "", {}},
        {"a.b", "", {}},
        {"艸", "", {}},
        {"草", "草", kFuzzyKind},
        // Made only of removed characters: as typed.
        {"☆☆☆", "☆☆☆", kFuzzyKind},
        {"☆ ☆ ☆", "", {}},
        // Ordinary text sharing characters with the words.
        {"加班到很晚，群里领了红包", "", {}},
        {"这个位置打广告", "", {}},
    };
    for (const auto& c : cases) {
        auto hit = m.match(c.text);
        EXPECT_EQ(hit.word, c.word) << c.text;
        EXPECT_EQ(hit.kind, c.kind) << c.text;
    }
}

TEST(WordMatcher, ShortWordsFoldWidthCompatibilityFormsAndCaseButNothingElse) {
    WordMatcher m({"滚"}, {"vx", "☆"});
    struct Case {
        const char* text;
        const char* word;
    } cases[] = {
        {"加我vx", "vx"},
        {"加我ＶＸ", "vx"},          // full width
        {"加我ⓥⓧ", "vx"},            // circled
        {"加我𝐯𝐱", "vx"},            // mathematical bold, outside the BMP
        {"加我V X", ""},              // a space between: not as typed
        {"加我v.x", ""},
        {"★", ""},
        {"☆", "☆"},
        {"滚", "滚"},
        {"滾", "滚"},                 // the traditional form of the exact word
        {"滚 ", ""},                  // an exact word is the whole message as typed
    };
    for (const auto& c : cases) EXPECT_EQ(m.match(c.text).word, c.word) << c.text;
}

TEST(WordMatcher, ListOrderDecidesBetweenTypedAndFoldedWords) {
    WordMatcher m({}, {"红包群", "ab", "红 包"});
    EXPECT_EQ(m.match("ab 红包群").word, "红包群");
    WordMatcher n({}, {"ab", "红包群"});
    EXPECT_EQ(n.match("红包群 ab").word, "ab");
    EXPECT_EQ(n.match("红-包-群").word, "红包群");
}

TEST(WordMatcher, SpreadOverMessages) {
    WordMatcher m({"一二三四"}, {"加群领红包", "qq"});
    auto spread = [&](std::vector<std::string> earlier, const std::string& current) {
        std::vector<std::u32string> forms;
        for (auto& t : earlier) forms.push_back(foldText(t));
        std::vector<std::u32string_view> views(forms.begin(), forms.end());
        return m.matchSpread(views, foldText(current));
    };
    auto hit = spread({"你好", "加群", "领"}, "红包！");
    EXPECT_EQ(hit.word, "加群领红包");
    EXPECT_EQ(hit.kind, kFuzzyKind);
    EXPECT_EQ(hit.firstPart, 1u);  // "你好" holds no part
    hit = spread({"加群领红"}, "包");
    EXPECT_EQ(hit.firstPart, 0u);
    EXPECT_EQ(spread({"一二"}, "三四").kind, kExactKind);
    EXPECT_EQ(spread({"一二", "三"}, "四").firstPart, 0u);
    EXPECT_TRUE(spread({"零一二"}, "三四").word.empty());  // not the whole of the messages
    EXPECT_TRUE(spread({"q"}, "q").word.empty());           // short words only as typed
    EXPECT_TRUE(spread({}, "加群领红包").word.empty());
    EXPECT_TRUE(spread({"加群"}, "来领红包").word.empty());
}

TEST(WordMatcher, EqualListsShareOneMatcher) {
    std::vector<std::string> fuzzy{"加群领红包", "广告"};
    auto a = sharedMatcher({}, fuzzy);
    auto b = sharedMatcher({}, std::vector<std::string>(fuzzy));
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(sharedMatcher({"广告"}, fuzzy).get(), a.get());
    EXPECT_NE(sharedMatcher({}, {"广告", "加群领红包"}).get(), a.get());  // order matters
    a.reset();
    b.reset();
    auto c = sharedMatcher({}, fuzzy);  // the last holder let go: built anew
    EXPECT_EQ(c->match("加群领红包").word, "加群领红包");
}

TEST(WordMatcher, MaskedWords) {
    EXPECT_EQ(maskWord("加群领红包"), "加*领**");
    EXPECT_EQ(maskWord("广告"), "广*");
    EXPECT_EQ(maskWord("草"), "草");
    EXPECT_EQ(maskWord("加微信"), "加**");
    EXPECT_EQ(maskWord("www.abc.com"), "w****b*****");
    EXPECT_EQ(maskWord(""), "");
}

}  // namespace
}  // namespace orvinex::core
