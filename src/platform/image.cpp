/*
 * Decodes image bytes into RGBA, scales pixels, turns them grey and writes JPEG. Decoding goes in
 * steps: the leading bytes choose the format, the header gives the declared size, checkSize holds
 * it against the limits, and only then is the pixel buffer allocated and the format's decoder run.
 * PNG, GIF and BMP go through stb_image, whose allocations draw on a per-thread budget that must
 * be set before each call into it. Both scalers take their sample points from the same per-axis
 * tables. Decoding and encoding failures come back as errors, while the scalers and toGray answer
 * empty input with an empty image.
 */
#include "platform/image.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/demux.h>

// stb_image serves PNG, GIF and BMP. Its allocations go through a per-thread budget set
// for each decoding from the declared image size: stb's inflater grows its output buffer
// as long as the compressed stream goes on, so a PNG that declares 1000 × 1000 pixels but
// inflates to gigabytes would otherwise be followed all the way.
namespace {
// Bytes stb may still allocate on this thread. It starts at 0, so an stb call made before the
// budget is set gets no memory. Being per thread, it needs no lock and parallel decodings do not
// use up each other's share.
thread_local std::size_t stbBudget = 0;
constexpr std::size_t kStbHeader = 16;  // keeps the blocks 16-byte aligned

// Keeps the block's size in the 16 bytes before the returned pointer, where stbFree and stbRealloc
// find it. The budget counts the requested bytes without that header. Null tells stb that memory
// ran out, so the decoding fails in the ordinary way.
void* stbMalloc(std::size_t n) {
    if (n > stbBudget) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(n + kStbHeader));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &n, sizeof n);
    stbBudget -= n;
    return block + kStbHeader;
}

// Gives the block's size back to the budget, which therefore limits the memory held at one time,
// not the total requested during a decoding. p must come from stbMalloc or stbRealloc, since the
// size is read from in front of it.
void stbFree(void* p) {
    if (p == nullptr) return;
    auto* block = static_cast<unsigned char*>(p) - kStbHeader;
    std::size_t n;
    std::memcpy(&n, block, sizeof n);
    stbBudget += n;
    std::free(block);
}

void* stbRealloc(void* p, std::size_t n) {
    if (p == nullptr) return stbMalloc(n);
    auto* block = static_cast<unsigned char*>(p) - kStbHeader;
    std::size_t old;
    std::memcpy(&old, block, sizeof old);
    // Only growth is charged: going from 4096 to 8192 bytes needs 4096 left in the budget. On
    // refusal the old block stays valid with its recorded size, as realloc promises.
    if (n > old && n - old > stbBudget) return nullptr;
    auto* grown = static_cast<unsigned char*>(std::realloc(block, n + kStbHeader));
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, &n, sizeof n);
    // The check above ensures that stbBudget + old is at least n, so the result cannot wrap. A
    // shrinking block returns the difference.
    stbBudget = stbBudget + old - n;
    return grown + kStbHeader;
}
}  // namespace

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_MAX_DIMENSIONS 65535
// These three must be defined before stb_image.h is included, and stb insists on all or none.
// Without them it would call malloc directly and bypass the budget.
#define STBI_MALLOC(n) stbMalloc(n)
#define STBI_REALLOC(p, n) stbRealloc(p, n)
#define STBI_FREE(p) stbFree(p)
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Weverything"
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb/stb_image.h>
#if defined(__clang__)
#pragma clang diagnostic pop
#else
#pragma GCC diagnostic pop
#endif

namespace orvinex::platform {

// Ties stb's own side limit to the one checkSize applies; changing only one of them stops the
// build.
static_assert(kMaxImageSide == STBI_MAX_DIMENSIONS);

// A side of zero or less leaves the image empty with both sides 0, never with just one of them
// set.
Image::Image(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    if (w <= 0 || h <= 0) return;
    width = w;
    height = h;
    // Widening w first keeps the product out of int, which 65535 × 65535 would overflow.
    pixels.resize(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = r;
        pixels[i + 1] = g;
        pixels[i + 2] = b;
        pixels[i + 3] = a;
    }
}

GrayImage::GrayImage(int w, int h, uint8_t value) {
    if (w <= 0 || h <= 0) return;
    width = w;
    height = h;
    pixels.assign(static_cast<std::size_t>(w) * h, value);
}

// The switch has no default label, so a compiler can warn when a new format is not named here.
std::string_view formatName(ImageFormat f) {
    switch (f) {
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::Gif: return "GIF";
    case ImageFormat::WebP: return "WebP";
    case ImageFormat::Bmp: return "BMP";
    case ImageFormat::Unknown: break;
    }
    return "unknown";
}

// Looks at signatures only; whether the rest of the header makes sense is for the probe to find
// out. A RIFF file is taken as WebP only if bytes 8 to 11 say so, because other kinds of file use
// the same container.
ImageFormat sniffFormat(std::string_view b) {
    if (b.starts_with("\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
    if (b.starts_with("\xFF\xD8\xFF")) return ImageFormat::Jpeg;
    if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return ImageFormat::Gif;
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return ImageFormat::WebP;
    if (b.starts_with("BM")) return ImageFormat::Bmp;
    return ImageFormat::Unknown;
}

namespace {

const unsigned char* bytePtr(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// TurboJPEG handles are void pointers, which unique_ptr cannot delete by itself. Compressor and
// decompressor handles are both released by tjDestroy.
struct TjDeleter {
    void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

// Reads the header only. colorspace may be null and is written only on success; decodeJpeg needs
// it to recognise CMYK data.
Result<ImageInfo> probeJpeg(std::string_view bytes, int* colorspace) {
    TjHandle h(tjInitDecompress());
    if (!h) return fail("JPEG 解码器初始化失败");
    int w = 0, ht = 0, subsamp = 0, cs = 0;
    if (tjDecompressHeader3(h.get(), bytePtr(bytes), bytes.size(), &w, &ht, &subsamp, &cs) != 0)
        return fail("JPEG 文件头无效: {}", tjGetErrorStr2(h.get()));
    if (colorspace != nullptr) *colorspace = cs;
    return ImageInfo{ImageFormat::Jpeg, w, ht};
}

// Reports the size the file declares without holding it against a pixel limit; decodeImage does
// that as its next step.
Result<ImageInfo> probeImpl(std::string_view bytes, int* jpegColorspace = nullptr) {
    ImageFormat f = sniffFormat(bytes);
    switch (f) {
    case ImageFormat::Unknown: return fail("不支持的图片格式");
    case ImageFormat::Jpeg: return probeJpeg(bytes, jpegColorspace);
    case ImageFormat::WebP: {
        WebPBitstreamFeatures feat;
        if (WebPGetFeatures(bytePtr(bytes), bytes.size(), &feat) != VP8_STATUS_OK)
            return fail("WebP 文件头无效");
        return ImageInfo{f, feat.width, feat.height};
    }
    case ImageFormat::Png:
    case ImageFormat::Gif:
    case ImageFormat::Bmp: {
        // stb takes the length as an int, so the cast below would mangle a larger one.
        if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return fail("图片文件过大");
        int w = 0, h = 0, comp = 0;
        stbBudget = 1u << 20;  // reading a GIF header allocates the decoder's state
        if (stbi_info_from_memory(bytePtr(bytes), static_cast<int>(bytes.size()), &w, &h, &comp) == 0)
            return fail("{} 文件头无效: {}", formatName(f), stbi_failure_reason());
        return ImageInfo{f, w, h};
    }
    }
    return fail("不支持的图片格式");
}

// The product is formed in 64 bits. With the default limit 8000 × 5000 is exactly 40,000,000 and
// passes, while 8000 × 5001 is refused. The side limit applies separately, since a very long, thin
// image can have few pixels.
Result<> checkSize(const ImageInfo& info, uint64_t maxPixels) {
    if (info.width <= 0 || info.height <= 0) return fail("图片尺寸为零");
    if (info.width > kMaxImageSide || info.height > kMaxImageSide ||
        static_cast<uint64_t>(info.width) * static_cast<uint64_t>(info.height) > maxPixels)
        return fail("图片尺寸过大: {}×{}", info.width, info.height);
    return {};
}

// Unlike the Image constructor this does not check the sides, so callers must pass positive ones.
// The pixels start as zeros, that is transparent black.
Image allocate(int w, int h) {
    Image img;
    img.width = w;
    img.height = h;
    img.pixels.resize(static_cast<std::size_t>(w) * h * 4);
    return img;
}

Result<Image> decodeJpeg(std::string_view bytes, const ImageInfo& info, int colorspace) {
    TjHandle h(tjInitDecompress());
    if (!h) return fail("JPEG 解码器初始化失败");
    // Warnings (a truncated or damaged stream) count as failures; the scan limit guards
    // against progressive files made of thousands of tiny scans.
    const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
    Image img = allocate(info.width, info.height);
    // TurboJPEG does not convert CMYK or YCCK to RGB, so such files are decoded as CMYK and
    // converted below. Both output formats take 4 bytes a pixel, so the same buffer fits either.
    const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
    if (tjDecompress2(h.get(), bytePtr(bytes), bytes.size(), img.pixels.data(), info.width, 0, info.height,
                      cmyk ? TJPF_CMYK : TJPF_RGBA, flags) != 0)
        return fail("JPEG 解码失败: {}", tjGetErrorStr2(h.get()));
    if (cmyk) {
        // The stored values are inverted (Adobe convention): a channel of 255 means no ink.
        for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
            // All four values are read before the first write, because the RGB result replaces
            // them in place. Adding 127 rounds to nearest: c = 150 with k = 90 gives 13627 / 255 =
            // 53, where 13500 / 255 would be cut to 52.
            unsigned c = img.pixels[i], m = img.pixels[i + 1], y = img.pixels[i + 2], k = img.pixels[i + 3];
            img.pixels[i] = static_cast<uint8_t>((c * k + 127) / 255);
            img.pixels[i + 1] = static_cast<uint8_t>((m * k + 127) / 255);
            img.pixels[i + 2] = static_cast<uint8_t>((y * k + 127) / 255);
            img.pixels[i + 3] = 255;
        }
    }
    return img;
}

// Still pictures are decoded straight into the result. The plain decoding call does not accept
// animations, so those go through the demux library's animation decoder.
Result<Image> decodeWebP(std::string_view bytes, const ImageInfo& info) {
    WebPBitstreamFeatures feat;
    if (WebPGetFeatures(bytePtr(bytes), bytes.size(), &feat) != VP8_STATUS_OK) return fail("WebP 文件头无效");
    if (!feat.has_animation) {
        Image img = allocate(info.width, info.height);
        if (WebPDecodeRGBAInto(bytePtr(bytes), bytes.size(), img.pixels.data(), img.pixels.size(),
                               info.width * 4) == nullptr)
            return fail("WebP 解码失败");
        return img;
    }
    // An animation: its first frame, composed on the canvas (whose size was checked).
    WebPAnimDecoderOptions opts;
    if (!WebPAnimDecoderOptionsInit(&opts)) return fail("WebP 解码器初始化失败");
    // Set after the init call, which fills opts with defaults. RGBA is the byte order Image
    // expects.
    opts.color_mode = MODE_RGBA;
    opts.use_threads = 0;
    // Refers to the caller's bytes without copying them, so they must stay alive as long as dec.
    WebPData data{bytePtr(bytes), bytes.size()};
    std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> dec(WebPAnimDecoderNew(&data, &opts),
                                                                     WebPAnimDecoderDelete);
    if (!dec) return fail("WebP 动图无效");
    WebPAnimInfo ai;
    // The copy below is sized from info, so the decoder's canvas must have exactly those
    // dimensions or the copy would run past it.
    if (!WebPAnimDecoderGetInfo(dec.get(), &ai) || static_cast<int>(ai.canvas_width) != info.width ||
        static_cast<int>(ai.canvas_height) != info.height)
        return fail("WebP 动图无效");
    uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp) || frame == nullptr)
        return fail("WebP 动图解码失败");
    Image img = allocate(info.width, info.height);
    // frame belongs to dec and is gone once dec is destroyed, hence the copy.
    std::memcpy(img.pixels.data(), frame, img.pixels.size());
    return img;
}

// Feeds stb from memory and notes whether it asked for bytes past the end: stb reads
// zeros there instead of failing, which would turn a truncated BMP into a picture.
struct StbReader {
    std::string_view bytes;
    // Never goes beyond bytes.size(), so the subtractions in read and skip cannot wrap.
    std::size_t pos = 0;
    bool overrun = false;

    static int read(void* user, char* out, int size) {
        auto* r = static_cast<StbReader*>(user);
        const std::size_t left = r->bytes.size() - r->pos;
        // A short read is normal at the end of the data; only a request with nothing left counts
        // as an overrun. For 300 bytes asked for in blocks of 128, the reads return 128, 128 and
        // 44, and a fourth one sets the flag.
        if (size > 0 && left == 0) r->overrun = true;
        const std::size_t n = std::min(left, static_cast<std::size_t>(std::max(size, 0)));
        std::memcpy(out, r->bytes.data() + r->pos, n);
        r->pos += n;
        return static_cast<int>(n);
    }
    // stb's callback contract allows a negative n, meaning to step back; that stops at the start.
    // A step beyond the end stops there and counts as an overrun.
    static void skip(void* user, int n) {
        auto* r = static_cast<StbReader*>(user);
        if (n < 0) {
            // Negating in 64 bits keeps the smallest int from overflowing.
            r->pos -= std::min(r->pos, static_cast<std::size_t>(-static_cast<int64_t>(n)));
            return;
        }
        const std::size_t left = r->bytes.size() - r->pos;
        if (static_cast<std::size_t>(n) > left) r->overrun = true;
        r->pos += std::min(left, static_cast<std::size_t>(n));
    }
    static int eof(void* user) {
        auto* r = static_cast<StbReader*>(user);
        return r->pos >= r->bytes.size() ? 1 : 0;
    }
};

Result<Image> decodeStb(std::string_view bytes, const ImageInfo& info) {
    // Room for the decoder's working buffers: the widest case is an interlaced 16-bit
    // RGBA PNG (inflated rows, pass images, the 16-bit and the 8-bit result).
    const std::size_t pixels = static_cast<std::size_t>(info.width) * info.height;
    // Replaces whatever the probe left over. A 1000 × 1000 picture in a file of 1,000,000 bytes
    // gets 32,000,000 + 2,000,000 + 1,048,576 bytes, about 35 MB.
    stbBudget = pixels * 32 + bytes.size() * 2 + (1u << 20);
    StbReader reader{bytes};
    const stbi_io_callbacks io{&StbReader::read, &StbReader::skip, &StbReader::eof};
    int w = 0, h = 0, comp = 0;
    // The final 4 asks for RGBA whatever the file holds; comp only reports the file's own channel
    // count.
    stbi_uc* data = stbi_load_from_callbacks(&io, &reader, &w, &h, &comp, 4);
    if (data == nullptr) return fail("{} 解码失败: {}", formatName(info.format), stbi_failure_reason());
    // data must go back through stbi_image_free, which ends in stbFree: the real block begins 16
    // bytes earlier, so a plain free would be given a wrong pointer.
    std::unique_ptr<stbi_uc, void (*)(void*)> owner(data, stbi_image_free);
    if (reader.overrun) return fail("{} 解码失败: 文件不完整", formatName(info.format));
    // The limits were checked against info, so a decoder that arrives at another size is refused.
    if (w != info.width || h != info.height) return fail("{} 解码失败: 尺寸不符", formatName(info.format));
    Image img = allocate(w, h);
    std::memcpy(img.pixels.data(), data, img.pixels.size());
    return img;
}

}  // namespace

Result<ImageInfo> probeImage(std::string_view bytes) { return probeImpl(bytes); }

Result<Image> decodeImage(std::string_view bytes, uint64_t maxPixels) {
    // Filled in and used only for JPEG. The decoders receive the same info that checkSize passed,
    // so they allocate by the checked size.
    int jpegColorspace = 0;
    auto info = probeImpl(bytes, &jpegColorspace);
    if (!info) return std::unexpected(info.error());
    if (auto ok = checkSize(*info, maxPixels); !ok) return std::unexpected(ok.error());
    switch (info->format) {
    case ImageFormat::Jpeg: return decodeJpeg(bytes, *info, jpegColorspace);
    case ImageFormat::WebP: return decodeWebP(bytes, *info);
    case ImageFormat::Png:
    case ImageFormat::Gif:
    case ImageFormat::Bmp: return decodeStb(bytes, *info);
    case ImageFormat::Unknown: break;
    }
    return fail("不支持的图片格式");
}

namespace {

// One axis of the scaler: for each target index the two source indices and the weight
// (0..256) of the second one. The sample point is the target pixel's centre mapped into
// the source; outside the outermost centres the border pixel is used.
struct Tap {
    int i0;
    int i1;
    // Can reach 256 itself when the fraction rounds up, which a uint8_t could not hold.
    uint32_t f;
};

// Scaling 2 pixels to 4 gives scale 0.5 and sample points -0.25, 0.25, 0.75 and 1.25. The first
// becomes {0, 0, 0}, the middle two {0, 1, 64} and {0, 1, 192}, and the last {1, 1, 0}. Both
// indices thus stay within 0..srcN-1.
std::vector<Tap> taps(int srcN, int dstN) {
    std::vector<Tap> out(static_cast<std::size_t>(dstN));
    const double scale = static_cast<double>(srcN) / dstN;
    for (int d = 0; d < dstN; ++d) {
        double s = (d + 0.5) * scale - 0.5;
        Tap t{0, 0, 0};
        // A negative s keeps the border tap: the cast would round it toward zero and the weight
        // would come out negative.
        if (s > 0) {
            int i0 = static_cast<int>(s);
            if (i0 + 1 >= srcN) {
                t = {srcN - 1, srcN - 1, 0};
            } else {
                t = {i0, i0 + 1, static_cast<uint32_t>(std::lround((s - i0) * 256))};
            }
        }
        out[static_cast<std::size_t>(d)] = t;
    }
    return out;
}

}  // namespace

// Reads the source through row(), so a crop whose stride exceeds its width works too. The tables
// are built once per axis and reused for each row and column.
GrayImage scaleBilinear(const GrayView& src, int width, int height) {
    if (width < 1 || height < 1 || src.width < 1 || src.height < 1) return {};
    GrayImage out(width, height);
    const auto xs = taps(src.width, width);
    const auto ys = taps(src.height, height);
    uint8_t* dst = out.pixels.data();
    for (const Tap& ty : ys) {
        const uint8_t* r0 = src.row(ty.i0);
        const uint8_t* r1 = src.row(ty.i1);
        const uint32_t fy = ty.f, gy = 256 - ty.f;
        for (const Tap& tx : xs) {
            const uint32_t fx = tx.f, gx = 256 - tx.f;
            // The weights of an axis add up to 256, so top and bottom are at most 255 × 256 =
            // 65280 and the final sum fits in 32 bits. Adding 32768 before the shift by 16 rounds
            // to nearest.
            uint32_t top = r0[tx.i0] * gx + r0[tx.i1] * fx;
            uint32_t bottom = r1[tx.i0] * gx + r1[tx.i1] * fx;
            *dst++ = static_cast<uint8_t>((top * gy + bottom * fy + 32768) >> 16);
        }
    }
    return out;
}

Image scaleBilinear(const Image& src, int width, int height) {
    if (width < 1 || height < 1 || src.empty()) return {};
    Image out = allocate(width, height);
    const auto xs = taps(src.width, width);
    const auto ys = taps(src.height, height);
    uint8_t* dst = out.pixels.data();
    for (const Tap& ty : ys) {
        const uint32_t fy = ty.f, gy = 256 - ty.f;
        for (const Tap& tx : xs) {
            const uint32_t fx = tx.f, gx = 256 - tx.f;
            // Top left, top right, bottom left, bottom right; the weights in w must keep this
            // order.
            const uint8_t* p[4] = {src.at(tx.i0, ty.i0), src.at(tx.i1, ty.i0), src.at(tx.i0, ty.i1),
                                   src.at(tx.i1, ty.i1)};
            const uint32_t w[4] = {gx * gy, fx * gy, gx * fy, fx * fy};  // sum 65536
            // The AND is 255 only if all four alphas are. Alpha then cancels out of the weighted
            // average, so this shorter sum gives the same colour.
            if ((p[0][3] & p[1][3] & p[2][3] & p[3][3]) == 255) {
                for (int c = 0; c < 3; ++c)
                    dst[c] = static_cast<uint8_t>(
                        (p[0][c] * w[0] + p[1][c] * w[1] + p[2][c] * w[2] + p[3][c] * w[3] + 32768) >> 16);
                dst[3] = 255;
            } else {
                // An opaque red and a transparent black pixel at equal weight give red 255 with
                // alpha 128; averaging the colours without alpha would darken the red to 128.
                uint64_t alpha = 0;
                uint64_t sum[3] = {0, 0, 0};
                for (int k = 0; k < 4; ++k) {
                    const uint64_t wa = static_cast<uint64_t>(w[k]) * p[k][3];
                    alpha += wa;
                    for (int c = 0; c < 3; ++c) sum[c] += wa * p[k][c];
                }
                // With alpha 0 there is no colour to recover, and the test also avoids dividing by
                // zero.
                for (int c = 0; c < 3; ++c)
                    dst[c] = alpha == 0 ? 0 : static_cast<uint8_t>((sum[c] + alpha / 2) / alpha);
                dst[3] = static_cast<uint8_t>((alpha + 32768) >> 16);
            }
            dst += 4;
        }
    }
    return out;
}

GrayImage toGray(const Image& src) {
    if (src.empty()) return {};
    GrayImage out(src.width, src.height);
    const uint8_t* p = src.pixels.data();
    for (uint8_t& g : out.pixels) {
        // The weights add up to 1024, hence the shift by 10; 512 rounds, and white stays exactly
        // 255.
        uint32_t lum = (306u * p[0] + 601u * p[1] + 117u * p[2] + 512u) >> 10;
        const uint32_t a = p[3];
        // White fills what the pixel leaves uncovered: black at alpha 128 gives (255 × 127 + 127)
        // / 255 = 127, and alpha 0 gives 255 whatever the colour.
        if (a != 255) lum = (lum * a + 255u * (255u - a) + 127u) / 255u;
        g = static_cast<uint8_t>(lum);
        p += 4;
    }
    return out;
}

Result<std::string> encodeJpeg(const Image& img, int quality) {
    // The fields are public and can disagree. TurboJPEG reads as many bytes as the dimensions
    // imply, so a shorter buffer would be read past its end.
    if (img.empty() || img.pixels.size() != static_cast<std::size_t>(img.width) * img.height * 4)
        return fail("图片为空，无法编码");
    TjHandle h(tjInitCompress());
    if (!h) return fail("JPEG 编码器初始化失败");
    // Starting from null lets TurboJPEG allocate the output, which must then be released with
    // tjFree. The buffer may exist even after a failure, so both paths free it.
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    quality = std::clamp(quality, 1, 100);
    if (tjCompress2(h.get(), img.pixels.data(), img.width, 0, img.height, TJPF_RGBA, &buf, &size, TJSAMP_420,
                    quality, 0) != 0) {
        std::string why = tjGetErrorStr2(h.get());
        tjFree(buf);
        return fail("JPEG 编码失败: {}", why);
    }
    std::string out(reinterpret_cast<const char*>(buf), size);
    tjFree(buf);
    return out;
}

}  // namespace orvinex::platform
