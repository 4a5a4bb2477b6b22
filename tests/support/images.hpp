#pragma once
// Test pictures made on the spot: QR codes, photo-like and screenshot-like scenes, and
// their files in every format the decoders take (PNG, JPEG, GIF, WebP, BMP), including
// damaged ones and files whose header claims an enormous size.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image.hpp"

namespace orvinex::test {

using platform::Image;

// A QR code of the text, `module` pixels per module, with a light quiet zone of 4 modules;
// dark modules black, light ones white, opaque.
Image qrCode(std::string_view text, int module = 4);
// The same code with a fully transparent background and black modules.
Image qrCodeOnTransparent(std::string_view text, int module = 4);

// A lone QR finder pattern (the 7 × 7-module square in a code's corners) with a light
// border of one module, `module` pixels per module.
Image finderPattern(int module);

// Copies src onto dst with its top-left corner at (x, y), clipped to dst.
void paste(Image& dst, const Image& src, int x, int y);

// A photo-like scene: smooth colour fields, soft blobs and sensor-like noise. Same seed,
// same picture.
Image photoLike(int width, int height, uint32_t seed = 1);
// A screenshot-like scene: light background, a title bar and lines of dark text-like
// strokes of various lengths.
Image screenshotLike(int width, int height, uint32_t seed = 1);

// Files.
std::string encodePng(const Image& img);
std::string encodeBmp(const Image& img);  // 24-bit, bottom-up
std::string encodeJpegFile(const Image& img, int quality = 90);
std::string encodeWebp(const Image& img, bool lossless = true);
// An animated WebP: each picture is one frame of 100 ms.
std::string encodeAnimatedWebp(const std::vector<Image>& frames);
// A GIF with a 256-level grey palette, one image per frame (all of the first's size).
std::string encodeGif(const std::vector<Image>& frames);

// A grey PNG declaring width × height whose image data inflates to `inflatedBytes` zeros:
// far more data than the declared size needs when inflatedBytes is large.
std::string pngBomb(uint32_t width, uint32_t height, uint64_t inflatedBytes);
// A file of the given format whose header claims width × height, followed by little data.
std::string pngClaiming(uint32_t width, uint32_t height);
std::string jpegClaiming(uint16_t width, uint16_t height);
std::string gifClaiming(uint16_t width, uint16_t height);
std::string bmpClaiming(int32_t width, int32_t height);
std::string webpClaiming(int width, int height);  // at most 16384 a side

// Peak resident memory of the process so far, in bytes.
uint64_t peakRss();

}  // namespace orvinex::test
