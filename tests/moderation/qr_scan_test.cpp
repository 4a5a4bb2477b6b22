#include "moderation/qr_scan.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "support/images.hpp"

namespace orvinex::moderation {
namespace {

using platform::GrayImage;
using platform::Image;
using platform::toGray;

const std::string kAd = "https://qm.qq.com/q/AdGroup01";

// A 1000 × 1000 page strewn with 3000 small finder-like squares, except in the 340 × 340
// square at (510, 510) (one of the grid's tiles), where a small code sits. With that many
// finder candidates the whole page and its smaller copies are not read; the clean tile is.
Image crowdedPageWithSmallCode(uint32_t seed) {
    std::mt19937 rng(seed);
    Image page = test::screenshotLike(1000, 1000, seed);
    const Image decoy = test::finderPattern(2);
    for (int i = 0; i < 3000; ++i) {
        const int x = static_cast<int>(rng() % (1000 - decoy.width));
        const int y = static_cast<int>(rng() % (1000 - decoy.height));
        if (x > 510 - decoy.width && x < 850 && y > 510 - decoy.height && y < 850) continue;
        test::paste(page, decoy, x, y);
    }
    test::paste(page, test::qrCode(kAd, 3), 640, 650);
    return page;
}

// A picture of the given size with a code of `module` pixels per module at (x, y).
Image sceneWithCode(int w, int h, int module, int x, int y) {
    Image scene(w, h, 255, 255, 255);
    test::paste(scene, test::qrCode(kAd, module), x, y);
    return scene;
}

TEST(ScanQR, FindsCodesInEveryFormatAndSetting) {
    const Image plain = test::qrCode(kAd, 4);
    Image photo = test::photoLike(1000, 750, 11);
    test::paste(photo, test::qrCode(kAd, 3), 600, 400);
    Image shot = test::screenshotLike(720, 1280, 4);
    test::paste(shot, test::qrCode(kAd, 2), 300, 900);
    const Image blank(plain.width, plain.height, 255, 255, 255);

    const std::pair<const char*, std::string> cases[] = {
        {"plain PNG", test::encodePng(plain)},
        {"plain BMP", test::encodeBmp(plain)},
        {"transparent PNG", test::encodePng(test::qrCodeOnTransparent(kAd, 4))},
        {"photo JPEG", test::encodeJpegFile(photo, 85)},
        {"screenshot PNG", test::encodePng(shot)},
        {"WebP", test::encodeWebp(photo, false)},
        {"GIF", test::encodeGif({photo})},
        {"animated WebP, code in the first frame", test::encodeAnimatedWebp({plain, blank})},
        {"small code in a crowded page", test::encodePng(crowdedPageWithSmallCode(1))},
    };
    for (const auto& [name, bytes] : cases) EXPECT_TRUE(ScanQR(bytes)) << name;
}

// What photographs bring: each of these defeats the plain passes (whole picture, smaller
// copies, tiles) and is read by the extra ones.
TEST(ScanQR, PhotographedCodesNeedTheExtraPasses) {
    // Light modules on a dark ground.
    Image inverted = test::photoLike(800, 600, 5);
    Image code = test::qrCode(kAd, 5);
    for (std::size_t i = 0; i < code.pixels.size(); i += 4)
        for (int c = 0; c < 3; ++c) code.pixels[i + c] = static_cast<uint8_t>(255 - code.pixels[i + c]);
    test::paste(inverted, code, 200, 120);
    // A thumbnail: a 120-pixel picture of a code shrunk to 76 pixels, under a pixel a module.
    const Image thumb = platform::scaleBilinear(sceneWithCode(120, 120, 2, 10, 10), 76, 76);
    const std::pair<const char*, std::string> cases[] = {
        {"inverted", test::encodePng(inverted)},
        {"thumbnail", test::encodePng(thumb)},
    };
    for (const auto& [name, bytes] : cases) {
        const GrayImage gray = toGray(*platform::decodeImage(bytes));
        EXPECT_FALSE(decodeOnce(gray.view())) << name;
        for (int w : {800, 500, 350}) EXPECT_FALSE(decodeOnce(resizeWidth(gray.view(), w).view())) << name << w;
        EXPECT_FALSE(gridScan(gray.view(), kGridFractions, kGridTileWidth)) << name;
        EXPECT_TRUE(ScanQR(bytes)) << name;
    }
}

TEST(ScanQR, FindsNothingWhereThereIsNoReadableCode) {
    const Image plain = test::qrCode(kAd, 4);
    const Image blank(plain.width, plain.height, 255, 255, 255);
    const std::string png = test::encodePng(plain);
    const std::pair<const char*, std::string> cases[] = {
        {"photo JPEG", test::encodeJpegFile(test::photoLike(1000, 1000, 2))},
        {"screenshot PNG", test::encodePng(test::screenshotLike(800, 600, 2))},
        {"blank", test::encodePng(blank)},
        {"GIF with the code only in its second frame", test::encodeGif({blank, plain})},
        {"seven bytes", png.substr(0, 7)},
        {"empty", ""},
        {"not an image", std::string(5000, 'q')},
        {"truncated PNG", png.substr(0, png.size() / 2)},
        {"decompression bomb", test::pngBomb(1000, 1000, uint64_t{1} << 30)},
    };
    for (const auto& [name, bytes] : cases) EXPECT_FALSE(ScanQR(bytes)) << name;
}

TEST(ScanQR, CrowdedPageNeedsTheGrid) {
    // The page of the test above defeats the four whole-picture tries; the grid finds the code.
    const GrayImage page = toGray(crowdedPageWithSmallCode(1));
    ASSERT_FALSE(decodeOnce(page.view()));
    for (int w : {800, 500, 350}) ASSERT_FALSE(decodeOnce(resizeWidth(page.view(), w).view())) << w;
    EXPECT_TRUE(gridScan(page.view(), kGridFractions, kGridTileWidth));
}

TEST(ResizeWidth, KeepsProportionsAndNeverEnlarges) {
    const struct {
        int w, h, target;
        int wantW, wantH;
    } cases[] = {
        {1000, 600, 800, 800, 480}, {1000, 600, 500, 500, 300}, {1000, 600, 1000, 1000, 600},
        {1000, 600, 1200, 1000, 600}, {999, 1000, 350, 350, 350}, {1000, 1, 10, 10, 1},
        {3, 1000, 2, 2, 666},
    };
    for (const auto& c : cases) {
        GrayImage src(c.w, c.h, 77);
        GrayImage out = resizeWidth(src.view(), c.target);
        EXPECT_EQ(out.width, c.wantW) << c.w << "x" << c.h << " to " << c.target;
        EXPECT_EQ(out.height, c.wantH) << c.w << "x" << c.h << " to " << c.target;
        EXPECT_EQ(out.pixels, std::vector<uint8_t>(static_cast<std::size_t>(c.wantW) * c.wantH, 77));
    }
    // Unchanged means the same pixels, also from a view into a larger picture.
    GrayImage big(10, 10, 0);
    for (std::size_t i = 0; i < big.pixels.size(); ++i) big.pixels[i] = static_cast<uint8_t>(i);
    GrayImage part = resizeWidth(big.view().crop(2, 3, 4, 5), 4);
    ASSERT_EQ(part.width, 4);
    ASSERT_EQ(part.height, 5);
    EXPECT_EQ(part.at(0, 0), 32);
    EXPECT_EQ(part.at(3, 4), 75);
    EXPECT_TRUE(resizeWidth(platform::GrayView{}, 100).pixels.empty());
}

TEST(GridScan, WalksTheTilesOfEachFraction) {
    const double half[] = {0.5};
    const double third[] = {0.34};
    const struct {
        const char* name;
        Image scene;
        std::span<const double> fractions;
        int w;
        bool want;
    } cases[] = {
        // 400 × 400 at 0.5: 200-pixel tiles at 0, 100, 200; only the last one holds the code.
        {"last tile", sceneWithCode(400, 400, 2, 330, 330), half, 500, true},
        {"middle tile", sceneWithCode(400, 400, 2, 120, 130), half, 500, true},
        // Tiles are scaled to w: at width 60 the code's modules shrink below a pixel.
        {"tiles scaled down", sceneWithCode(400, 400, 2, 330, 330), half, 60, false},
        // 150 × 150 at 0.34 gives 51-pixel tiles, under the 60-pixel minimum; 0.5 gives 75.
        {"tiles too small", sceneWithCode(150, 150, 2, 80, 80), third, 500, false},
        {"tiles just large enough", sceneWithCode(150, 150, 2, 80, 80), half, 500, true},
        // Pictures under 80 pixels a side are not cut.
        {"narrow picture", sceneWithCode(79, 400, 2, 10, 200), half, 500, false},
        {"low picture", sceneWithCode(400, 79, 2, 200, 10), half, 500, false},
    };
    for (const auto& c : cases) {
        const GrayImage gray = toGray(c.scene);
        EXPECT_EQ(gridScan(gray.view(), c.fractions, c.w), c.want) << c.name;
    }
    // The narrow picture's code itself is readable: only the cutting was skipped.
    EXPECT_TRUE(decodeOnce(toGray(sceneWithCode(79, 400, 2, 10, 200)).view()));
}

}  // namespace
}  // namespace orvinex::moderation
