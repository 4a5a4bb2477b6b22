// The generated set of ads and ordinary items: its size and kinds, and the checks that need
// no OCR (sound-alike texts, forwarded bundles) on it and on a held-out set. The pictures'
// figures are measured by bench/bench_picture_ads.cpp.

#include "support/ad_test_set.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/strings.hpp"
#include "core/keyword_match.hpp"
#include "core/sound_match.hpp"
#include "core/text_fold.hpp"
#include "moderation/bundle_text.hpp"
#include "moderation/picture_hash.hpp"

namespace orvinex::test {
namespace {

class AdTestSetTest : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        src_ = shippedSources();
        ASSERT_NE(src_.pinyin, nullptr) << "libpinyin-data is installed";
        ASSERT_GT(src_.adWords.size(), 100u);
        ASSERT_GT(src_.chatLines.size(), 1000u);
    }
    AdTestSetSources src_;
};

TEST_P(AdTestSetTest, HoldsTwoHundredAdsAndTwoHundredOrdinaryItemsOfEveryKind) {
    const AdTestSet set = makeAdTestSet(src_, GetParam());
    std::map<ItemKind, int> kinds;
    int ads = 0, plain = 0;
    for (const auto& item : set.items) {
        ++kinds[item.kind];
        (isAdKind(item.kind) ? ads : plain) += 1;
    }
    EXPECT_GE(ads, 200);
    EXPECT_GE(plain, 200);
    EXPECT_EQ(kinds.size(), 9u);
    for (const auto& [kind, n] : kinds) EXPECT_GE(n, 20) << kindName(kind);
    // Same seed, same set.
    const AdTestSet again = makeAdTestSet(src_, GetParam());
    ASSERT_EQ(again.items.size(), set.items.size());
    for (std::size_t i = 0; i < set.items.size(); ++i) EXPECT_EQ(again.items[i].text, set.items[i].text);
}

TEST_P(AdTestSetTest, SoundAlikeAdsAndAdForwardsAreCaughtOrdinaryOnesAreNot) {
    const AdTestSet set = makeAdTestSet(src_, GetParam());
    const core::WordMatcher words({}, src_.adWords);
    const core::SoundMatcher sound(src_.adWords, {}, *src_.pinyin);
    int checked = 0;
    for (const auto& item : set.items) {
        bool hit;
        switch (item.kind) {
            case ItemKind::AdSoundAlike:
            case ItemKind::SoundSharingText:
                hit = !words.match(item.text).word.empty() || !sound.match(core::foldText(item.text)).word.empty();
                break;
            case ItemKind::AdForward:
            case ItemKind::ChatForward: hit = !words.match(moderation::bundleContent(item.bundle).text).word.empty(); break;
            default: continue;
        }
        ++checked;
        EXPECT_EQ(hit, isAdKind(item.kind)) << kindName(item.kind) << ": " << item.text << item.bundle.dump();
    }
    EXPECT_GE(checked, 120);
}

TEST_P(AdTestSetTest, CopiesOfMarkedPicturesStayNearTheirMarkPhotosDoNot) {
    if (chineseFontCount() == 0) GTEST_SKIP() << "no font covering Chinese";
    const AdTestSet set = makeAdTestSet(src_, GetParam(), 0.2);
    std::vector<uint64_t> marks;
    for (const auto& m : set.marked) marks.push_back(moderation::pictureHash(drawTextPicture(m)));
    for (const auto& item : set.items) {
        if (item.kind != ItemKind::AdPictureCopy && item.kind != ItemKind::Photo) continue;
        const uint64_t h = moderation::pictureHash(pictureOf(set, item));
        int nearest = 64;
        for (uint64_t m : marks) nearest = std::min(nearest, moderation::hashDistance(m, h));
        if (item.kind == ItemKind::AdPictureCopy) EXPECT_LE(nearest, moderation::kSamePictureBits) << item.variant;
        else EXPECT_GT(nearest, moderation::kSamePictureBits);
    }
}

INSTANTIATE_TEST_SUITE_P(SetAndHeldOut, AdTestSetTest, ::testing::Values(1u, 2u));

}  // namespace
}  // namespace orvinex::test
