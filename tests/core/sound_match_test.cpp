#include "core/sound_match.hpp"

#include <gtest/gtest.h>

#include "core/text_fold.hpp"
#include "platform/pinyin.hpp"

namespace orvinex::core {
namespace {

TEST(Pinyin, EveryReadingOfACharacterWithoutTones) {
    const platform::PinyinTable* table = platform::PinyinTable::shared();
    ASSERT_NE(table, nullptr) << "libpinyin-data is installed";
    auto text = [&](char32_t c) {
        std::vector<std::string> out;
        for (auto s : table->readings(c)) out.emplace_back(table->text(s));
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(text(U'微'), (std::vector<std::string>{"wei"}));
    EXPECT_EQ(text(U'行'), (std::vector<std::string>{"hang", "heng", "xing"}));
    EXPECT_EQ(text(U'裙'), (std::vector<std::string>{"qun"}));
    EXPECT_TRUE(text(U'a').empty());
}

TEST(SoundMatcher, SoundAlikeSpansThatShareACharacterHit) {
    const platform::PinyinTable* table = platform::PinyinTable::shared();
    ASSERT_NE(table, nullptr);
    SoundMatcher m({"加群领红包", "滚出去", "加微信"}, {"微信"}, *table);
    struct Case {
        const char* text;
        const char* word;  // "" for none
        bool soundWord;
    } cases[] = {
        {"佳裙领洪包", "加群领红包", false},     // sound alike, shares 领 and 包
        {"快来 加裙领红包 啦", "加群领红包", false},
        {"加q领红包", "加群领红包", false},      // q for qun
        {"薇信联系", "微信", true},              // a sound word of two syllables
        {"威信", "微信", true},
        {"加v信", "加微信", false},              // v for wei
        {"ＶＸ信", "", false},                    // x is xin, but v-x-信 is three characters
        {"大家为新年", "", false},               // jia-wei-xin, shares nothing with 加微信
        {"佳群令宏保", "加群领红包", false},     // shares 群
        {"家裙另洪饱", "", false},               // sounds alike, shares no character
        {"加群领红包", "", false},               // as written: the word matching's, not the sound's
        {"微信", "", false},
        {"魏新", "", false},                     // sounds like 微信 but shares nothing
        {"", "", false},
    };
    for (const auto& c : cases) {
        auto hit = m.match(foldText(c.text));
        EXPECT_EQ(hit.word, c.word) << c.text;
        if (!hit.word.empty()) EXPECT_EQ(hit.soundWord, c.soundWord) << c.text;
    }
}

TEST(SoundMatcher, OnlyLongFuzzyWordsAndTheSoundWordsAreMatchedBySound) {
    const platform::PinyinTable* table = platform::PinyinTable::shared();
    ASSERT_NE(table, nullptr);
    SoundMatcher m({"微信", "ab", "二维码"}, {}, *table);
    EXPECT_EQ(m.size(), 1u) << "two syllables and letters are too short; three syllables are matched";
    EXPECT_EQ(m.match(foldText("二微码")).word, "二维码");
    EXPECT_EQ(m.match(foldText("薇信")).word, "");
    EXPECT_EQ(sharedSoundMatcher({"二维码"}, {}), sharedSoundMatcher({"二维码"}, {})) << "equal lists share one";
}

}  // namespace
}  // namespace orvinex::core
