#pragma once
// The drawing kit the four cards share: the process-wide font, the text width estimate and
// exact measure, cutting and wrapping, filled shapes and their masks, the ornaments, pill
// rows and edge decorations, and the round avatar with its drawn stand-in. Coordinates are
// pixels, rectangles half-open, integer arithmetic truncates toward zero, every fill
// blends with straight alpha over an opaque canvas.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/canvas.hpp"
#include "platform/font.hpp"
#include "platform/image.hpp"

namespace orvinex::engage::render {

using platform::Font;
using platform::Image;
using platform::Rgba;
using platform::rgb;

struct Rect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

inline constexpr Rgba kWhite{255, 255, 255, 255};

// ---- the font ----
// Loads the font once per process: the three Windows fonts where that folder exists, else
// the named families through fontconfig, else any installed font that covers Chinese.
// nullptr when none could be loaded (logged once, at the first call).
std::shared_ptr<const Font> loadReplyAssets();

// ---- text ----
// The layout estimate: s per code point from 128 up, s*11/20 below.
int estimateWidth(std::string_view text, int s);
// The exact width: the sum of the rounded glyph advances at size s.
int measureText(const Font& font, std::string_view text, int s);
// The text, or its longest head that fits with "…" after it.
std::string truncText(std::string_view text, int maxWidth, int s);
// Lines of at most maxWidth by the estimate; "\n" splits, an empty line stays.
std::vector<std::string> wrapLines(std::string_view text, int maxWidth, int s);
// Text with its baseline origin at (x, y).
void drawStringCv(Image& img, const Font& font, std::string_view text, int x, int y, int size, Rgba colour);

// ---- masks and fills ----
// A d×d mask: 255 inside the circle of diameter d, else 0.
std::vector<uint8_t> circleAlpha(int d);
// A mask of the rectangle's size: 255 within r of the rectangle shrunk by r.
std::vector<uint8_t> roundedAlpha(Rect rect, int r);
void fillRect(Image& img, Rect rect, Rgba c);
void fillRoundRect(Image& img, Rect rect, int r, Rgba c);
void fillCircle(Image& img, int x, int y, int r, Rgba c);
void fillHGradient(Image& img, Rect rect, Rgba from, Rgba to);

// ---- ornaments ----
void drawSakura(Image& img, int x, int y, int s, Rgba petal, Rgba centre);
void drawHeart(Image& img, int x, int y, int s, Rgba c);
void drawStar4(Image& img, int x, int y, int s, Rgba c);
void drawSparkle(Image& img, int x, int y, int s, Rgba c);
void drawNote(Image& img, int x, int y, int s, Rgba c);
void drawMenuIcon(Image& img, int index, int x, int y, int s, Rgba c);
void drawDotLine(Image& img, int x0, int x1, int y, Rgba c);
void drawPillRow(Image& img, const Font& font, int x, int y, int w, int index, std::string_view text);
void drawEdgeDecor(Image& img, int W, int H, int top, int bottom);

// ---- avatars ----
// The image scaled to 2r × 2r inside a white disc of radius r + border.
void drawCircleAvatar(Image& img, const Image& avatar, int x, int y, int r, int border);
// The drawn face used when no avatar is available.
void drawAnimeAvatar(Image& img, int x, int y, int r);

}  // namespace orvinex::engage::render
