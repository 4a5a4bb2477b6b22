#include "platform/image.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include "support/images.hpp"

namespace orvinex::platform {
namespace {

using test::encodeAnimatedWebp;
using test::encodeBmp;
using test::encodeGif;
using test::encodeJpegFile;
using test::encodePng;
using test::encodeWebp;

// Four coloured quadrants with a diagonal gradient and odd sizes, so that row order,
// channel order and padding mistakes all show.
Image testPattern(int w = 37, int h = 23) {
    Image img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = img.at(x, y);
            const bool right = x >= w / 2, bottom = y >= h / 2;
            p[0] = right ? 230 : 20;
            p[1] = bottom ? 200 : 40;
            p[2] = static_cast<uint8_t>((x * 5 + y * 3) % 256);
        }
    return img;
}

uint8_t lumaOf(const uint8_t* p) { return static_cast<uint8_t>((306u * p[0] + 601u * p[1] + 117u * p[2] + 512u) >> 10); }

// Mean absolute difference over the colour channels.
double meanDiff(const Image& a, const Image& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i)
        if (i % 4 != 3) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    return sum / (a.pixels.size() / 4 * 3);
}

struct FormatCase {
    const char* name;
    std::function<std::string(const Image&)> encode;
    ImageFormat format;
    enum { Exact, Grey, Lossy } fidelity;
};

class DecodeFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DecodeFormat, DecodesGeneratedImage) {
    const auto& c = GetParam();
    const Image src = testPattern();
    const std::string file = c.encode(src);
    EXPECT_EQ(sniffFormat(file), c.format);
    auto info = probeImage(file);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->width, 37);
    EXPECT_EQ(info->height, 23);

    auto img = decodeImage(file);
    ASSERT_TRUE(img) << img.error().message();
    ASSERT_EQ(img->width, 37);
    ASSERT_EQ(img->height, 23);
    ASSERT_EQ(img->pixels.size(), 37u * 23u * 4u);
    switch (c.fidelity) {
    case FormatCase::Exact: EXPECT_EQ(img->pixels, src.pixels); break;
    case FormatCase::Grey:
        for (int y = 0; y < 23; ++y)
            for (int x = 0; x < 37; ++x) {
                ASSERT_EQ(img->at(x, y)[0], lumaOf(src.at(x, y))) << x << "," << y;
                ASSERT_EQ(img->at(x, y)[3], 255);
            }
        break;
    case FormatCase::Lossy: EXPECT_LT(meanDiff(*img, src), 8.0); break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DecodeFormat,
    ::testing::Values(FormatCase{"png", encodePng, ImageFormat::Png, FormatCase::Exact},
                      FormatCase{"bmp", encodeBmp, ImageFormat::Bmp, FormatCase::Exact},
                      FormatCase{"webp_lossless", [](const Image& i) { return encodeWebp(i, true); },
                                 ImageFormat::WebP, FormatCase::Exact},
                      FormatCase{"webp_lossy", [](const Image& i) { return encodeWebp(i, false); },
                                 ImageFormat::WebP, FormatCase::Lossy},
                      FormatCase{"gif", [](const Image& i) { return encodeGif({i}); }, ImageFormat::Gif,
                                 FormatCase::Grey},
                      FormatCase{"jpeg", [](const Image& i) { return encodeJpegFile(i, 95); }, ImageFormat::Jpeg,
                                 FormatCase::Lossy}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeImage, KeepsStraightAlphaOfPng) {
    Image src(3, 1, 200, 100, 50, 255);
    src.at(1, 0)[3] = 128;
    src.at(2, 0)[3] = 0;
    auto img = decodeImage(encodePng(src));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->pixels, src.pixels);
}

TEST(DecodeImage, AnimationsGiveTheirFirstFrame) {
    const Image first(20, 10, 0, 0, 0), second(20, 10, 255, 255, 255);
    for (const std::string& file : {encodeGif({first, second}), encodeAnimatedWebp({first, second})}) {
        auto img = decodeImage(file);
        ASSERT_TRUE(img) << formatName(sniffFormat(file)) << ": " << img.error().message();
        EXPECT_EQ(img->width, 20);
        EXPECT_EQ(img->pixels, first.pixels) << formatName(sniffFormat(file));
    }
}

TEST(DecodeImage, RefusesDamagedAndEmptyInput) {
    const Image src = test::photoLike(64, 48);
    std::mt19937 rng(7);
    std::string noise(4096, '\0');
    for (char& ch : noise) ch = static_cast<char>(rng());
    auto half = [](std::string s) { return s.substr(0, s.size() / 2); };
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"random bytes", noise},
        {"bare GIF signature", "GIF89a"},
        {"PNG signature only", "\x89PNG\r\n\x1a\n"},
        {"truncated PNG", half(encodePng(src))},
        {"truncated JPEG", half(encodeJpegFile(src))},
        {"truncated GIF", half(encodeGif({src}))},
        {"truncated WebP", half(encodeWebp(src))},
        {"truncated BMP", half(encodeBmp(src))},
        {"zero-width PNG", test::pngClaiming(0, 10)},
        {"zero-height BMP", test::bmpClaiming(10, 0)},
    };
    for (const auto& [name, bytes] : cases) {
        auto img = decodeImage(bytes);
        EXPECT_FALSE(img) << name;
    }
}

TEST(DecodeImage, RefusesHugeDeclaredSizesBeforeAllocating) {
    const uint64_t before = test::peakRss();
    const std::pair<const char*, std::string> cases[] = {
        {"PNG 100000x100000", test::pngClaiming(100000, 100000)},
        {"PNG 40001x1000", test::pngClaiming(40001, 1000)},
        {"JPEG 60000x60000", test::jpegClaiming(60000, 60000)},
        {"GIF 65535x65535", test::gifClaiming(65535, 65535)},
        {"BMP 100000x100000", test::bmpClaiming(100000, 100000)},
        {"WebP 16384x16384", test::webpClaiming(16384, 16384)},
    };
    for (const auto& [name, bytes] : cases) {
        EXPECT_LT(bytes.size(), 2000u) << name;
        auto img = decodeImage(bytes);
        EXPECT_FALSE(img) << name;
    }
    // Nothing near the claimed sizes (gigabytes) was ever allocated and touched.
    EXPECT_LT(test::peakRss() - before, 64u << 20);
}

TEST(DecodeImage, PixelLimitIsInclusive) {
    const std::string png = encodePng(Image(100, 100, 1, 2, 3));
    EXPECT_TRUE(decodeImage(png, 10000));
    EXPECT_FALSE(decodeImage(png, 9999));
}

TEST(DecodeImage, DecompressionBombIsStoppedEarly) {
    // 1000 × 1000 grey pixels need about 1 MB of inflated data; this file inflates to
    // 2 GiB from about 2 MB.
    const std::string bomb = test::pngBomb(1000, 1000, uint64_t{2} << 30);
    ASSERT_LT(bomb.size(), 4u << 20);
    const uint64_t before = test::peakRss();
    auto img = decodeImage(bomb);
    ASSERT_FALSE(img);
    EXPECT_NE(img.error().message().find("outofmem"), std::string::npos) << img.error().message();
    EXPECT_LT(test::peakRss() - before, 128u << 20);
}

// ---- scaling ------------------------------------------------------------------------

GrayImage grayRow(std::vector<uint8_t> values) {
    GrayImage g(static_cast<int>(values.size()), 1);
    g.pixels = std::move(values);
    return g;
}

TEST(ScaleBilinear, SamplesAtPixelCentresAndClampsAtBorders) {
    struct Case {
        std::vector<uint8_t> src;
        int width;
        std::vector<uint8_t> want;
    };
    std::vector<uint8_t> ramp(256);
    for (int i = 0; i < 256; ++i) ramp[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> halfRamp(128);
    for (int i = 0; i < 128; ++i) halfRamp[i] = static_cast<uint8_t>(2 * i + 1);
    const Case cases[] = {
        {{0, 100}, 4, {0, 25, 75, 100}},          // enlarging: borders clamp
        {{0, 100, 200}, 3, {0, 100, 200}},        // same size: unchanged
        {{10, 20, 30, 40}, 2, {15, 35}},          // halving: midpoints
        {{0, 60, 120, 180, 240, 255}, 3, {30, 150, 248}},
        {{7, 200, 9}, 1, {200}},                  // one sample, at the middle pixel
        {ramp, 128, halfRamp},
    };
    for (const auto& c : cases) {
        GrayImage src = grayRow(c.src);
        GrayImage out = scaleBilinear(src.view(), c.width, 1);
        ASSERT_EQ(out.width, c.width);
        ASSERT_EQ(out.height, 1);
        EXPECT_EQ(out.pixels, c.want) << "from " << c.src.size() << " to " << c.width;
    }
}

TEST(ScaleBilinear, WorksOnViewsAndBothAxes) {
    // A 4 × 4 picture whose right half is a 2 × 4 view; scaling the view reads only it.
    GrayImage g(4, 4, 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 2; x < 4; ++x) g.pixels[y * 4 + x] = static_cast<uint8_t>(y * 80);
    GrayImage out = scaleBilinear(g.view().crop(2, 0, 2, 4), 1, 2);
    ASSERT_EQ(out.width, 1);
    ASSERT_EQ(out.height, 2);
    EXPECT_EQ(out.pixels, (std::vector<uint8_t>{40, 200}));
    EXPECT_TRUE(scaleBilinear(g.view(), 0, 3).pixels.empty());
}

TEST(ScaleBilinear, RgbaKeepsFlatColoursAndIgnoresColourOfTransparentPixels) {
    const Image flat(50, 30, 12, 34, 56, 255);
    const Image down = scaleBilinear(flat, 17, 9);
    ASSERT_EQ(down.width, 17);
    ASSERT_EQ(down.height, 9);
    EXPECT_EQ(down.pixels, Image(17, 9, 12, 34, 56, 255).pixels);
    EXPECT_EQ(scaleBilinear(flat, 120, 80).pixels, Image(120, 80, 12, 34, 56, 255).pixels);

    Image edge(2, 1);
    std::memcpy(edge.at(0, 0), "\xff\x00\x00\x00", 4);  // transparent red
    std::memcpy(edge.at(1, 0), "\x00\x00\xff\xff", 4);  // opaque blue
    const Image mid = scaleBilinear(edge, 1, 1);
    EXPECT_EQ(mid.at(0, 0)[0], 0);
    EXPECT_EQ(mid.at(0, 0)[2], 255);
    EXPECT_EQ(mid.at(0, 0)[3], 128);
}

TEST(ToGray, UsesLuminanceOverWhite) {
    const struct {
        uint8_t rgba[4];
        uint8_t want;
    } cases[] = {
        {{255, 255, 255, 255}, 255}, {{0, 0, 0, 255}, 0},   {{0, 0, 0, 0}, 255},
        {{255, 0, 0, 255}, 76},      {{0, 255, 0, 255}, 150}, {{0, 0, 0, 128}, 127},
    };
    for (const auto& c : cases) {
        Image img(1, 1, c.rgba[0], c.rgba[1], c.rgba[2], c.rgba[3]);
        EXPECT_EQ(toGray(img).pixels[0], c.want)
            << int(c.rgba[0]) << "," << int(c.rgba[1]) << "," << int(c.rgba[2]) << "," << int(c.rgba[3]);
    }
}

// ---- JPEG encoding ------------------------------------------------------------------

TEST(EncodeJpeg, RoundTripsAndQualityControlsSize) {
    const Image src = test::photoLike(160, 120, 3);
    auto high = encodeJpeg(src, 95);
    auto low = encodeJpeg(src, 10);
    ASSERT_TRUE(high);
    ASSERT_TRUE(low);
    EXPECT_EQ(sniffFormat(*high), ImageFormat::Jpeg);
    EXPECT_LT(low->size(), high->size() / 2);
    auto back = decodeImage(*high);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->width, 160);
    ASSERT_EQ(back->height, 120);
    EXPECT_LT(meanDiff(*back, src), 6.0);
    EXPECT_FALSE(encodeJpeg(Image(), 90));
}

}  // namespace
}  // namespace orvinex::platform
