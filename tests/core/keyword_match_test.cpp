#include "core/keyword_match.hpp"

#include <random>

#include <gtest/gtest.h>

#include "base/strings.hpp"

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

}  // namespace
}  // namespace orvinex::core
