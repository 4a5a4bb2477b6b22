#include "engage/render/kit.hpp"

#include <gtest/gtest.h>

#include "base/strings.hpp"

namespace orvinex::engage::render {
namespace {

// Pixel colour as 0xRRGGBB.
uint32_t px(const Image& img, int x, int y) {
    const uint8_t* p = img.at(x, y);
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

// The set pixels of a canvas as rows of '#' and '.', for tables of small shapes.
std::vector<std::string> shape(const Image& img) {
    std::vector<std::string> rows;
    for (int y = 0; y < img.height; ++y) {
        std::string row;
        for (int x = 0; x < img.width; ++x) row += px(img, x, y) == 0xFFFFFF ? '.' : '#';
        rows.push_back(row);
    }
    return rows;
}

TEST(Kit, ShapesOnSmallCanvases) {
    struct Case {
        const char* name;
        int w, h;
        std::function<void(Image&)> draw;
        std::vector<std::string> expected;
    } cases[] = {
        {"rect is half-open", 5, 4, [](Image& i) { fillRect(i, {1, 1, 4, 3}, rgb(0)); },
         {".....", ".###.", ".###.", "....."}},
        {"rect clipped", 3, 3, [](Image& i) { fillRect(i, {-5, 1, 9, 2}, rgb(0)); }, {"...", "###", "..."}},
        {"circle r=2", 6, 6, [](Image& i) { fillCircle(i, 3, 3, 2, rgb(0)); },
         {"......", "..##..", ".####.", ".####.", "..##..", "......"}},
        {"circle r=3", 8, 8, [](Image& i) { fillCircle(i, 4, 4, 3, rgb(0)); },
         {"........", "..####..", ".######.", ".######.", ".######.", ".######.", "..####..", "........"}},
        {"circle at the edge is clipped", 3, 3, [](Image& i) { fillCircle(i, 0, 0, 2, rgb(0)); },
         {"##.", "#..", "..."}},
        {"rounded rect r=2", 7, 5, [](Image& i) { fillRoundRect(i, {0, 0, 7, 5}, 2, rgb(0)); },
         // Pixels are tested at their integer corners: the right and bottom corners come out fuller.
         {"..####.", ".######", "#######", "#######", ".######"}},
        {"star4", 7, 7, [](Image& i) { drawStar4(i, 3, 3, 5, rgb(0)); },
         {"..##...", "..##...", "#######", "#######", "..##...", "..##...", "..##..."}},
        {"sparkle", 9, 9, [](Image& i) { drawSparkle(i, 4, 4, 4, rgb(0)); },
         {"...##....", "...##....", "...##....", "########.", "########.", "...##....", "...##....", "...##....",
          "........."}},
    };
    for (const auto& c : cases) {
        Image img(c.w, c.h, 255, 255, 255);
        c.draw(img);
        EXPECT_EQ(shape(img), c.expected) << c.name;
    }
}

TEST(Kit, MasksFollowTheirTests) {
    // circleAlpha(4): the corners are outside, the inner 2×2 and the edges' middles inside.
    const auto m = circleAlpha(4);
    const std::vector<uint8_t> expected = {0,   255, 255, 0,   255, 255, 255, 255,
                                           255, 255, 255, 255, 0,   255, 255, 0};
    EXPECT_EQ(m, expected);
    EXPECT_TRUE(circleAlpha(0).empty());
    // roundedAlpha with radius 0 is the whole rectangle.
    const auto r = roundedAlpha({10, 10, 13, 12}, 0);
    EXPECT_EQ(r, std::vector<uint8_t>(6, 255));
}

TEST(Kit, StraightAlphaBlending) {
    struct Case {
        Rgba colour;
        uint32_t over;
        uint32_t expected;
    } cases[] = {
        {rgb(0xFF0000), 0x0000FF, 0xFF0000},                // opaque replaces
        {rgb(0xFF0000, 0), 0x0000FF, 0x0000FF},             // transparent leaves it
        {rgb(0xFFFFFF, 128), 0x000000, 0x808080},           // (255·128 + 0·127) / 255 = 128
        {rgb(0x102030, 51), 0xF0E0D0, 0xC3B9B0},            // per channel (c·51 + e·204) / 255
    };
    for (const auto& c : cases) {
        Image img(1, 1, c.over >> 16, (c.over >> 8) & 0xFF, c.over & 0xFF);
        fillRect(img, {0, 0, 1, 1}, c.colour);
        EXPECT_EQ(px(img, 0, 0), c.expected) << std::hex << c.expected;
        EXPECT_EQ(img.at(0, 0)[3], 255);  // the canvas stays opaque
    }
}

TEST(Kit, HorizontalGradientTruncatesPerColumn) {
    Image img(4, 1);
    fillHGradient(img, {0, 0, 4, 1}, rgb(0x000000), rgb(0xFF0A64));
    // t = 0, 1/4, 2/4, 3/4: R = trunc(255 t), G = trunc(10 t), B = trunc(100 t).
    EXPECT_EQ(px(img, 0, 0), 0x000000u);
    EXPECT_EQ(px(img, 1, 0), 0x3F0219u);
    EXPECT_EQ(px(img, 2, 0), 0x7F0532u);
    EXPECT_EQ(px(img, 3, 0), 0xBF074Bu);
    Image none(2, 1, 9, 9, 9);
    fillHGradient(none, {1, 0, 1, 1}, rgb(0), rgb(0));  // width below 1: nothing
    EXPECT_EQ(px(none, 1, 0), 0x090909u);
}

TEST(Kit, CircleAvatarIsRoundInsideItsWhiteBorder) {
    Image canvas(40, 40, 0, 0, 0);
    Image red(7, 7, 255, 0, 0);  // scaled to 2r × 2r
    drawCircleAvatar(canvas, red, 20, 20, 10, 3);
    EXPECT_EQ(px(canvas, 20, 20), 0xFF0000u);  // the centre shows the image
    EXPECT_EQ(px(canvas, 20, 11), 0xFF0000u);
    EXPECT_EQ(px(canvas, 11, 11), 0xFFFFFFu);  // the square's corner is outside the circle: the white border
    EXPECT_EQ(px(canvas, 20, 8), 0xFFFFFFu);   // the border ring
    EXPECT_EQ(px(canvas, 20, 5), 0x000000u);   // beyond the border
    EXPECT_EQ(px(canvas, 6, 6), 0x000000u);
}

TEST(Kit, EstimateTruncateAndWrap) {
    EXPECT_EQ(estimateWidth("ab签", 20), 11 + 11 + 20);
    EXPECT_EQ(estimateWidth("", 30), 0);
    struct Trunc {
        std::string text;
        int max, size;
        std::string expected;
    } truncs[] = {
        {"雾橙签到", 120, 30, "雾橙签到"},  // fits: unchanged, no "…"
        {"雾橙签到", 119, 30, "雾橙…"},     // 3·30 > 119 - needs room for "…" (30)
        {"abcdef", 50, 20, "ab…"},          // 2·11 + 20 = 42 ≤ 50, 3·11 + 20 = 53 > 50
        {"签", 10, 30, "…"},
    };
    for (const auto& t : truncs) EXPECT_EQ(truncText(t.text, t.max, t.size), t.expected) << t.text;

    EXPECT_EQ(wrapLines("一二三四五", 60, 20), (std::vector<std::string>{"一二三", "四五"}));
    EXPECT_EQ(wrapLines("ab\n\ncd", 100, 20), (std::vector<std::string>{"ab", "", "cd"}));
    EXPECT_EQ(wrapLines("", 100, 20), (std::vector<std::string>{""}));
    // A character wider than the line still makes a piece of its own.
    EXPECT_EQ(wrapLines("签到", 10, 20), (std::vector<std::string>{"签", "到"}));
}

TEST(Kit, MeasureMatchesTheFontAndTheInk) {
    auto font = loadReplyAssets();
    ASSERT_TRUE(font) << "no Chinese font installed (fonts-wqy-microhei)";
    for (const char* s : {"签到", "雾橙", "中文字体", "本群第 1 个签到"})
        for (char32_t cp : codePoints(s)) EXPECT_TRUE(font->covers(cp)) << s;
    struct Case {
        std::string text;
        int size;
    } cases[] = {{"签到成功", 32}, {"Lumeris · 签到", 46}, {"12:30:05", 40}, {"a", 18}};
    for (const auto& c : cases) {
        long sum = 0;
        for (char32_t cp : codePoints(c.text)) sum += (font->advance26(cp, c.size) + 32) / 64;
        const int w = measureText(*font, c.text, c.size);
        EXPECT_EQ(w, sum) << c.text;
        // The ink lies within the measured box (a pixel of side bearing at most).
        Image img(w + 40, c.size * 2, 255, 255, 255);
        drawStringCv(img, *font, c.text, 20, c.size * 3 / 2, c.size, rgb(0));
        int minX = img.width, maxX = -1;
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x)
                if (px(img, x, y) != 0xFFFFFF) {
                    minX = std::min(minX, x);
                    maxX = std::max(maxX, x);
                }
        ASSERT_GE(maxX, 0) << c.text << " drew nothing";
        EXPECT_GE(minX, 20 - 2) << c.text;
        EXPECT_LE(maxX, 20 + w + 2) << c.text;
    }
    // CJK glyphs are about one em wide, as the estimate assumes.
    EXPECT_NEAR(measureText(*font, "签", 30), 30, 3);
}

}  // namespace
}  // namespace orvinex::engage::render
