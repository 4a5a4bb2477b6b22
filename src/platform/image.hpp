#pragma once
// Images: one RGBA pixel type for decoding, drawing and encoding, an 8-bit grey image for
// the QR path, the decoders (PNG, JPEG, GIF first frame, WebP, BMP), the approximate
// bilinear scaler and the JPEG encoder. Feature code never sees the codec libraries.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvinex::platform {

// Decoding refuses images with more pixels than this (40 megapixels: a 7300 × 5470 photo
// fits, a 160 MB RGBA buffer at most) or with a side above kMaxImageSide. The size the
// file declares is checked before any pixel buffer is allocated, so a small file that
// claims 100000 × 100000 costs nothing.
inline constexpr uint64_t kMaxImagePixels = 40'000'000;
inline constexpr int kMaxImageSide = 65535;

// Straight (not premultiplied) RGBA, 8 bits a channel, rows top to bottom without padding.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height * 4 bytes

    Image() = default;
    // A width × height image filled with one colour (opaque black by default).
    Image(int w, int h, uint8_t r = 0, uint8_t g = 0, uint8_t b = 0, uint8_t a = 255);

    bool empty() const { return width <= 0 || height <= 0; }
    uint8_t* at(int x, int y) { return pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4; }
    const uint8_t* at(int x, int y) const {
        return pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    }
};

// A read-only window onto 8-bit grey pixels; cutting out a part copies nothing.
struct GrayView {
    const uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    std::ptrdiff_t stride = 0;  // bytes from one row to the next

    const uint8_t* row(int y) const { return data + y * stride; }
    // The part [x, x+w) × [y, y+h); the caller keeps it inside the view.
    GrayView crop(int x, int y, int w, int h) const { return {data + y * stride + x, w, h, stride}; }
};

// 8-bit grey pixels, rows without padding.
struct GrayImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;

    GrayImage() = default;
    GrayImage(int w, int h, uint8_t value = 0);

    GrayView view() const { return {pixels.data(), width, height, width}; }
    uint8_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

enum class ImageFormat { Unknown, Png, Jpeg, Gif, WebP, Bmp };
std::string_view formatName(ImageFormat f);

// What the file's header declares, read without decoding any pixels.
struct ImageInfo {
    ImageFormat format = ImageFormat::Unknown;
    int width = 0;
    int height = 0;
};

// The format by its leading bytes (PNG, JPEG, GIF, WebP, BMP), or Unknown.
ImageFormat sniffFormat(std::string_view bytes);
Result<ImageInfo> probeImage(std::string_view bytes);

// Decodes PNG, JPEG, GIF (first frame), WebP (first frame of an animation) or BMP into
// RGBA. Refuses unknown formats, damaged or truncated data, images of zero size and images
// larger than maxPixels or kMaxImageSide.
Result<Image> decodeImage(std::string_view bytes, uint64_t maxPixels = kMaxImagePixels);

// Approximate bilinear scaling: each target pixel samples the source at its centre and
// blends the four nearest pixels (clamped at the borders); on shrinking, pixels between
// the samples are skipped, not averaged. Colours are blended weighted by alpha, so
// transparent pixels do not bleed their colour. Sizes below 1 give an empty image.
Image scaleBilinear(const Image& src, int width, int height);
GrayImage scaleBilinear(const GrayView& src, int width, int height);

// Luminance (ITU-R BT.601 weights) of the image laid over white, so that a dark code on a
// transparent background reads as dark on light.
GrayImage toGray(const Image& src);

// Baseline JPEG, 4:2:0, quality 1..100 (clamped); alpha is ignored.
Result<std::string> encodeJpeg(const Image& img, int quality);

}  // namespace orvinex::platform
