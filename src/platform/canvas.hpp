#pragma once
// Colours and straight-alpha blending onto an opaque RGBA image: the one rule every fill,
// mask and glyph of the card renderers goes through.

#include <cstdint>

#include "platform/image.hpp"

namespace orvinex::platform {

// A plain (not premultiplied) colour; alpha 255 unless given.
struct Rgba {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    constexpr Rgba withAlpha(uint8_t alpha) const { return {r, g, b, alpha}; }
};

// 0xRRGGBB as an opaque colour, or with the given alpha.
constexpr Rgba rgb(uint32_t hex, uint8_t alpha = 255) {
    return {static_cast<uint8_t>(hex >> 16), static_cast<uint8_t>(hex >> 8), static_cast<uint8_t>(hex), alpha};
}

// Blends c over the pixel at p with a coverage of 0..255: per channel
// (colour × α + existing × (255 − α)) / 255 with α = colour alpha × coverage / 255. The
// pixel's own alpha stays as it is (the canvas is opaque).
inline void blendPixel(uint8_t* p, Rgba c, unsigned coverage = 255) {
    const unsigned a = coverage >= 255 ? c.a : c.a * coverage / 255;
    if (a == 0) return;
    if (a == 255) {
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
        return;
    }
    const unsigned na = 255 - a;
    p[0] = static_cast<uint8_t>((c.r * a + p[0] * na) / 255);
    p[1] = static_cast<uint8_t>((c.g * a + p[1] * na) / 255);
    p[2] = static_cast<uint8_t>((c.b * a + p[2] * na) / 255);
}

// Blends c over [x0, x1) × [y0, y1), clipped to the image.
void blendRect(Image& img, int x0, int y0, int x1, int y1, Rgba c);

}  // namespace orvinex::platform
