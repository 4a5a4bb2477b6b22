#pragma once
// Looking for a QR code in a chat image: the image as it is, three smaller copies, then
// overlapping tiles, so that a small code inside a large picture is still found. Then, for
// photographs, while a time budget per picture lasts: the other binarizers over a pyramid
// of scales, a small picture enlarged, the inverted picture (light code on dark ground) and
// a sharpened copy (out of focus); the first code found ends the scan.

#include <span>
#include <string_view>

#include "platform/image.hpp"

namespace orvinex::moderation {

// Tile fractions and the width tiles are scaled down to, for ScanQR's grid pass.
inline constexpr double kGridFractions[] = {0.5, 0.34};
inline constexpr int kGridTileWidth = 500;

// Whether the image bytes (PNG, JPEG, GIF, WebP, BMP) hold a readable QR code. Fewer than
// 8 bytes, undecodable images and any failure during the scan count as "no code".
bool ScanQR(std::string_view bytes);

// One attempt of the QR reader (thorough mode) on the whole picture.
bool decodeOnce(const platform::GrayView& picture);

// The picture scaled to width w (height in proportion, integer division, at least 1) with
// the approximate bilinear scaler; a copy of it unchanged when w is not below its width
// (never enlarged) or it has no width.
platform::GrayImage resizeWidth(const platform::GrayView& picture, int w);

// Overlapping tiles: for each fraction f, tiles of (width × f, height × f) pixels stepping
// by half a tile, rows outer, columns inner, each scaled down to width w and read once.
// Pictures under 80 × 80 and fractions giving tiles under 60 pixels are skipped.
bool gridScan(const platform::GrayView& picture, std::span<const double> fractions, int w);

}  // namespace orvinex::moderation
