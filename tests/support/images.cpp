/*
 * Builds test pictures in memory and turns them into file bytes. The generators fill an RGBA Image
 * with a QR code, noise or fake text, and the encoders write it out: PNG, GIF and BMP byte by byte
 * here, JPEG and WebP through their encoders. The claiming variants give a small file a header
 * whose size disagrees with its pixel data, by patching a valid file or, for PNG, by writing the
 * header freely. The random pictures draw everything from one generator started with the seed, so
 * an extra draw changes all that follows it.
 */
#include "support/images.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

#include <sys/resource.h>
#include <zlib.h>

#include <webp/encode.h>
#include <webp/mux.h>

#include <ZXing/BarcodeFormat.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/CharacterSet.h>
#include <ZXing/MultiFormatWriter.h>

namespace orvinex::test {

namespace {

// Most significant byte first, as PNG fields and the zlib checksum need it; each cast keeps only
// the low 8 bits.
void put32be(std::string& s, uint32_t v) {
    s += static_cast<char>(v >> 24);
    s += static_cast<char>(v >> 16);
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
}
void put16le(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
void put32le(std::string& s, uint32_t v) {
    put16le(s, v & 0xFFFF);
    put16le(s, v >> 16);
}

// The weights add up to 1024, so the shift by 10 divides by their sum and 512 rounds. The result
// is then blended over white: alpha 0 gives 255, alpha 255 gives the plain luma, and black with
// alpha 128 gives (255 * 127 + 127) / 255 = 127.
uint8_t lumaOverWhite(const uint8_t* p) {
    uint32_t lum = (306u * p[0] + 601u * p[1] + 117u * p[2] + 512u) >> 10;
    return static_cast<uint8_t>((lum * p[3] + 255u * (255u - p[3]) + 127u) / 255u);
}

// ---- PNG ----------------------------------------------------------------------------

void pngChunk(std::string& out, const char* type, const std::string& data) {
    // The length counts the data alone, while the checksum covers type and data, so those two are
    // joined first.
    put32be(out, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put32be(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

std::string ihdr(uint32_t w, uint32_t h, uint8_t colorType) {
    std::string d;
    put32be(d, w);
    put32be(d, h);
    d += static_cast<char>(8);  // bit depth
    d += static_cast<char>(colorType);
    d += std::string(3, '\0');  // compression, filter, interlace
    return d;
}

std::string zlibCompress(const std::string& raw) {
    // compressBound is the worst case, so the buffer cannot be too small. compress2 then
    // overwrites size with the real length, and the resize below drops the unused end.
    uLongf size = compressBound(raw.size());
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                  raw.size(), 6) != Z_OK)
        throw std::runtime_error("zlib compress failed");
    out.resize(size);
    return out;
}

// The IDAT data is taken as given and not compared with the width and height, which lets pngBomb
// and pngClaiming write headers that their data does not match.
std::string pngFile(uint32_t w, uint32_t h, uint8_t colorType, const std::string& idat) {
    std::string out = "\x89PNG\r\n\x1a\n";
    pngChunk(out, "IHDR", ihdr(w, h, colorType));
    pngChunk(out, "IDAT", idat);
    pngChunk(out, "IEND", "");
    return out;
}

// A zlib stream of n zero bytes, built from one compressed 1 MiB block repeated (a full
// flush makes each block independent), so even gigabytes cost only milliseconds.
std::string zlibZeros(uint64_t n) {
    constexpr std::size_t kChunk = 1 << 20;
    const std::string zeros(kChunk, '\0');
    z_stream z{};
    if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit failed");
    // Feeds one input and collects its output. A completely filled buffer means deflate may have
    // more to give, so the loop goes on until some room is left over.
    auto run = [&](const char* in, std::size_t len, int flush) {
        std::string out;
        char buf[1 << 16];
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
        z.avail_in = static_cast<uInt>(len);
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, flush);
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
        return out;
    };
    const uint64_t full = n / kChunk;
    const std::size_t rest = static_cast<std::size_t>(n % kChunk);
    std::string out;
    // The first block also carries the zlib header, so it is not the one to repeat. The second is
    // compressed after a full flush and has neither header nor references to earlier data. For 3
    // MiB + 5 bytes the stream is the first block, the second one twice, then 5 bytes.
    if (full > 0) out += run(zeros.data(), kChunk, Z_FULL_FLUSH);
    if (full > 1) {
        const std::string block = run(zeros.data(), kChunk, Z_FULL_FLUSH);
        for (uint64_t i = 1; i < full; ++i) out += block;
    }
    if (rest > 0) out += run(zeros.data(), rest, Z_FULL_FLUSH);
    std::string tail = run(nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    // Deflate saw at most two of the full blocks, so its own 4-byte checksum is cut off and the
    // one for all n bytes is appended below.
    tail.resize(tail.size() - 4);  // the checksum covers only what deflate saw
    out += tail;
    const uLong chunkSum = adler32(adler32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(zeros.data()), kChunk);
    uLong sum = adler32(0, Z_NULL, 0);
    // adler32_combine needs only both sums and the length of the second part, so the zeros are not
    // read again for each block.
    for (uint64_t i = 0; i < full; ++i) sum = adler32_combine(sum, chunkSum, kChunk);
    if (rest > 0)
        sum = adler32_combine(sum, adler32(adler32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(zeros.data()), rest),
                              rest);
    put32be(out, static_cast<uint32_t>(sum));
    return out;
}

// ---- GIF ----------------------------------------------------------------------------

// LZW with 8-bit literals only, clearing the table before codes grow past 9 bits.
std::string gifLzw(const std::vector<uint8_t>& indices) {
    std::string bytes;
    uint32_t acc = 0;
    int bits = 0;
    // Packs 9-bit codes from the lowest bit up and keeps the remainder in acc. The clear code 256
    // yields byte 0x00 and leaves one bit set; index 5 then makes acc 1 + (5 << 1) = 11, which
    // yields 0x0B and leaves two bits.
    auto emit = [&](uint32_t code) {
        acc |= code << bits;
        bits += 9;
        while (bits >= 8) {
            bytes += static_cast<char>(acc & 0xFF);
            acc >>= 8;
            bits -= 8;
        }
    };
    constexpr uint32_t kClear = 256, kEnd = 257;
    emit(kClear);
    int sinceClear = 0;
    for (uint8_t v : indices) {
        // A decoder adds a table entry for each literal after the first one since a clear,
        // starting at 258. After 250 literals the last entry is 506, still below 512, where codes
        // would widen to 10 bits.
        if (sinceClear == 250) {
            emit(kClear);
            sinceClear = 0;
        }
        emit(v);
        ++sinceClear;
    }
    emit(kEnd);
    if (bits > 0) bytes += static_cast<char>(acc & 0xFF);
    std::string blocks;
    blocks += static_cast<char>(8);  // minimum code size
    // A sub-block's length is a single byte, hence at most 255 bytes each; the zero length after
    // the loop ends the list.
    for (std::size_t i = 0; i < bytes.size(); i += 255) {
        std::size_t n = std::min<std::size_t>(255, bytes.size() - i);
        blocks += static_cast<char>(n);
        blocks.append(bytes, i, n);
    }
    blocks += '\0';
    return blocks;
}

// The first frame sets the canvas size. The others keep their own size and are placed at the top
// left corner; an empty list throws.
std::string gifFile(const std::vector<Image>& frames) {
    if (frames.empty()) throw std::invalid_argument("no frames");
    const int w = frames[0].width, h = frames[0].height;
    std::string out = "GIF89a";
    put16le(out, w);
    put16le(out, h);
    out += static_cast<char>(0xF7);  // global table of 256 entries
    out += '\0';
    out += '\0';
    // The palette is a grey ramp in which entry i has brightness i, so the luma of a pixel serves
    // directly as its index.
    for (int i = 0; i < 256; ++i) out += std::string(3, static_cast<char>(i));
    for (const Image& f : frames) {
        // Graphic control: 100 ms, no disposal, no transparency.
        out += "\x21\xF9\x04";
        // Null bytes are added as single characters, because appending a string literal would stop
        // at its first null.
        out += '\0';
        put16le(out, 10);
        out += '\0';
        out += '\0';
        out += '\x2C';
        put16le(out, 0);
        put16le(out, 0);
        put16le(out, f.width);
        put16le(out, f.height);
        out += '\0';
        std::vector<uint8_t> idx(static_cast<std::size_t>(f.width) * f.height);
        for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = lumaOverWhite(f.pixels.data() + i * 4);
        out += gifLzw(idx);
    }
    out += '\x3B';
    return out;
}

// ---- noise --------------------------------------------------------------------------

// Smooth value noise: random values on a grid of `cell` pixels, bilinearly blended.
std::vector<float> valueNoise(int w, int h, int cell, std::mt19937& rng) {
    // Blending reads the grid point right of and below each pixel, so the grid needs a spare
    // column and row. With w = 321 and cell = 160, x = 320 lies in column 2 and reads column 3,
    // the last of gw = 4.
    const int gw = w / cell + 2, gh = h / cell + 2;
    std::vector<float> grid(static_cast<std::size_t>(gw) * gh);
    for (float& v : grid) v = static_cast<float>(rng() % 1000) / 1000.0f;
    std::vector<float> out(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        const int gy = y / cell;
        const float fy = static_cast<float>(y % cell) / cell;
        for (int x = 0; x < w; ++x) {
            const int gx = x / cell;
            const float fx = static_cast<float>(x % cell) / cell;
            auto g = [&](int a, int b) { return grid[static_cast<std::size_t>(b) * gw + a]; };
            // Two blends along x, then one along y. The weights reach the next grid point just as
            // the next cell begins, so there are no visible seams.
            float top = g(gx, gy) * (1 - fx) + g(gx + 1, gy) * fx;
            float bottom = g(gx, gy + 1) * (1 - fx) + g(gx + 1, gy + 1) * fx;
            out[static_cast<std::size_t>(y) * w + x] = top * (1 - fy) + bottom * fy;
        }
    }
    return out;
}

// Clamping comes before the cast, since converting a float outside the byte range is undefined;
// the fraction is dropped.
uint8_t clampByte(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

}  // namespace

Image qrCode(std::string_view text, int module) {
    ZXing::MultiFormatWriter writer(ZXing::BarcodeFormat::QRCode);
    // Four modules of white on each side are the quiet zone that the QR standard asks for.
    writer.setMargin(4);
    writer.setEncoding(ZXing::CharacterSet::UTF8);
    // Size 0 asks for the smallest matrix, one bit per module, and the loop below enlarges it. A
    // 21-module code with its margins is 29 wide, so module = 4 gives 116 pixels.
    ZXing::BitMatrix bits = writer.encode(std::string(text), 0, 0);
    Image img(bits.width() * module, bits.height() * module, 255, 255, 255);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            if (bits.get(x / module, y / module)) {
                uint8_t* p = img.at(x, y);
                p[0] = p[1] = p[2] = 0;
            }
    return img;
}

Image qrCodeOnTransparent(std::string_view text, int module) {
    Image img = qrCode(text, module);
    // qrCode paints only pure black and pure white, so testing red is enough. The colour under
    // alpha 0 stays white: a reader that ignores alpha still sees the code, while one that blends
    // over black loses it.
    for (std::size_t i = 0; i < img.pixels.size(); i += 4)
        if (img.pixels[i] == 255) img.pixels[i + 3] = 0;
    return img;
}

Image finderPattern(int module) {
    // Nine modules leave a white border of one module around the 7 × 7 pattern.
    Image f(9 * module, 9 * module, 255, 255, 255);
    for (int y = 0; y < 7 * module; ++y)
        for (int x = 0; x < 7 * module; ++x) {
            const int mx = x / module, my = y / module;
            // The dark outer ring and the dark 3 × 3 centre are parted by the white modules at 1
            // and 5, giving the 1:1:3:1:1 run that QR readers search for.
            const bool ring = mx == 0 || mx == 6 || my == 0 || my == 6;
            const bool centre = mx >= 2 && mx <= 4 && my >= 2 && my <= 4;
            if (ring || centre) {
                uint8_t* p = f.at(x + module, y + module);
                p[0] = p[1] = p[2] = 0;
            }
        }
    return f;
}

void paste(Image& dst, const Image& src, int x, int y) {
    for (int sy = 0; sy < src.height; ++sy) {
        const int dy = y + sy;
        // Parts outside dst are skipped, so x and y may be negative or too large.
        if (dy < 0 || dy >= dst.height) continue;
        for (int sx = 0; sx < src.width; ++sx) {
            const int dx = x + sx;
            if (dx < 0 || dx >= dst.width) continue;
            // All four channels are copied, not blended: transparent pixels of src make dst
            // transparent there too.
            std::memcpy(dst.at(dx, dy), src.at(sx, sy), 4);
        }
    }
}

// Layers broad and fine noise, blobs and per-pixel grain, so that the result has both smooth areas
// and detail. Width and height must be positive, since the blob centres are taken modulo them.
Image photoLike(int width, int height, uint32_t seed) {
    std::mt19937 rng(seed);
    Image img(width, height);
    std::vector<float> fields[3];
    for (auto& f : fields) {
        auto coarse = valueNoise(width, height, 160, rng);
        auto fine = valueNoise(width, height, 23, rng);
        f.resize(coarse.size());
        // The noise stays below 1, so the sum stays below 200 + 55 = 255 and the base layer does
        // not saturate.
        for (std::size_t i = 0; i < f.size(); ++i) f[i] = coarse[i] * 200 + fine[i] * 55;
    }
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            uint8_t* p = img.at(x, y);
            for (int c = 0; c < 3; ++c) p[c] = clampByte(fields[c][i]);
        }
    // Soft blobs: leaves, faces, lamps.
    for (int b = 0; b < 40; ++b) {
        const int cx = static_cast<int>(rng() % width), cy = static_cast<int>(rng() % height);
        const int r = 10 + static_cast<int>(rng() % 90);
        const float col[3] = {static_cast<float>(rng() % 256), static_cast<float>(rng() % 256),
                              static_cast<float>(rng() % 256)};
        for (int y = std::max(0, cy - r); y < std::min(height, cy + r); ++y)
            for (int x = std::max(0, cx - r); x < std::min(width, cx + r); ++x) {
                const float d = std::hypot(static_cast<float>(x - cx), static_cast<float>(y - cy)) / r;
                if (d >= 1) continue;
                // The blob's weight falls from 0.8 at its centre to 0 at its rim, so it has no
                // hard edge. Halfway out it is 0.4, which turns 100 under a blob colour of 200
                // into about 140.
                const float a = (1 - d) * 0.8f;
                uint8_t* p = img.at(x, y);
                for (int c = 0; c < 3; ++c) p[c] = clampByte(p[c] * (1 - a) + col[c] * a);
            }
    }
    // Sensor noise.
    for (std::size_t i = 0; i < img.pixels.size(); i += 4)
        for (int c = 0; c < 3; ++c)
            img.pixels[i + c] = clampByte(img.pixels[i + c] + static_cast<float>(static_cast<int>(rng() % 25) - 12));
    return img;
}

// Draws a coloured bar over a light page with rows of glyph-like strokes. The width must be at
// least 2, because the row length is drawn modulo width / 2.
Image screenshotLike(int width, int height, uint32_t seed) {
    std::mt19937 rng(seed);
    Image img(width, height, 245, 245, 245);
    for (int y = 0; y < std::min(height, 56); ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = img.at(x, y);
            p[0] = 40;
            p[1] = 120;
            p[2] = 200;
        }
    // Rows start below the bar and need more than 20 pixels beneath their top, so a picture of
    // height 100 or less has no text.
    for (int line = 80; line + 20 < height; line += 34) {
        int x = 24 + static_cast<int>(rng() % 40);
        // The right end varies by up to half the width, like ragged text: at width 800 it lies
        // between 377 and 776.
        const int end = width - 24 - static_cast<int>(rng() % (width / 2));
        while (x + 16 < end) {
            // One glyph: a few random strokes in a 14 × 16 box.
            for (int s = 0; s < 4; ++s) {
                const bool horizontal = rng() % 2 == 0;
                const int sx = x + static_cast<int>(rng() % 12), sy = line + static_cast<int>(rng() % 14);
                const int len = 4 + static_cast<int>(rng() % 10);
                for (int k = 0; k < len; ++k)
                    for (int t = 0; t < 2; ++t) {
                        const int px = horizontal ? sx + k : sx + t, py = horizontal ? sy + t : sy + k;
                        // Strokes may start near the edge of the box and run up to 13 pixels, so
                        // they are cut at the box and at the picture; otherwise they would run
                        // into the next glyph or outside the pixels.
                        if (px < width && py < height && px < x + 14 && py < line + 16) {
                            uint8_t* p = img.at(px, py);
                            p[0] = p[1] = p[2] = 40;
                        }
                    }
            }
            // The step of 16 leaves 2 pixels between boxes, and about one glyph in seven is
            // followed by a wider gap, like a space between words.
            x += 16 + (rng() % 7 == 0 ? 10 : 0);
        }
    }
    return img;
}

std::string encodePng(const Image& img) {
    std::string raw;
    raw.reserve(static_cast<std::size_t>(img.width * 4 + 1) * img.height);
    for (int y = 0; y < img.height; ++y) {
        // Each PNG row starts with a filter byte; 0 means the pixels follow unfiltered.
        raw += '\0';
        raw.append(reinterpret_cast<const char*>(img.at(0, y)), static_cast<std::size_t>(img.width) * 4);
    }
    // Colour type 6 is RGBA, so the alpha channel is kept.
    return pngFile(img.width, img.height, 6, zlibCompress(raw));
}

std::string encodeBmp(const Image& img) {
    // BMP rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes and fill 16. Alpha is
    // dropped.
    const uint32_t rowSize = (static_cast<uint32_t>(img.width) * 3 + 3) & ~3u;
    const uint32_t dataSize = rowSize * img.height;
    std::string out = "BM";
    // The 14-byte file header and the 40-byte info header make 54, which is also where the pixels
    // start.
    put32le(out, 54 + dataSize);
    put32le(out, 0);
    put32le(out, 54);
    put32le(out, 40);
    put32le(out, img.width);
    put32le(out, img.height);
    put16le(out, 1);
    put16le(out, 24);
    put32le(out, 0);
    put32le(out, dataSize);
    put32le(out, 2835);
    put32le(out, 2835);
    put32le(out, 0);
    put32le(out, 0);
    // A positive height means that the bottom row is stored first; within a row the order is blue,
    // green, red.
    for (int y = img.height - 1; y >= 0; --y) {
        std::string row;
        for (int x = 0; x < img.width; ++x) {
            const uint8_t* p = img.at(x, y);
            row += static_cast<char>(p[2]);
            row += static_cast<char>(p[1]);
            row += static_cast<char>(p[0]);
        }
        row.resize(rowSize, '\0');
        out += row;
    }
    return out;
}

// Turns a failed result into an exception, so callers can use the returned bytes directly.
std::string encodeJpegFile(const Image& img, int quality) {
    auto jpeg = platform::encodeJpeg(img, quality);
    if (!jpeg) throw std::runtime_error(jpeg.error().message());
    return *jpeg;
}

std::string encodeWebp(const Image& img, bool lossless) {
    uint8_t* out = nullptr;
    std::size_t size = lossless ? WebPEncodeLosslessRGBA(img.pixels.data(), img.width, img.height, img.width * 4, &out)
                                : WebPEncodeRGBA(img.pixels.data(), img.width, img.height, img.width * 4, 90, &out);
    // A size of 0 is how the encoder reports failure. On success it has allocated the buffer,
    // which must be released with WebPFree once copied.
    if (size == 0) throw std::runtime_error("WebP encoding failed");
    std::string s(reinterpret_cast<const char*>(out), size);
    WebPFree(out);
    return s;
}

std::string encodeAnimatedWebp(const std::vector<Image>& frames) {
    if (frames.empty()) throw std::invalid_argument("no frames");
    WebPAnimEncoderOptions opts;
    if (!WebPAnimEncoderOptionsInit(&opts)) throw std::runtime_error("WebP options");
    WebPAnimEncoder* enc = WebPAnimEncoderNew(frames[0].width, frames[0].height, &opts);
    if (enc == nullptr) throw std::runtime_error("WebP animation encoder");
    int timestamp = 0;
    for (const Image& f : frames) {
        WebPConfig config;
        WebPConfigInit(&config);
        config.lossless = 1;
        WebPPicture pic;
        WebPPictureInit(&pic);
        // This must be set before the import, which otherwise would convert the pixels to YUV and
        // lose the exact colours.
        pic.use_argb = 1;
        pic.width = f.width;
        pic.height = f.height;
        WebPPictureImportRGBA(&pic, f.pixels.data(), f.width * 4);
        // The outcome is kept so that the picture is freed on both paths before a failure throws.
        const bool ok = WebPAnimEncoderAdd(enc, &pic, timestamp, &config) != 0;
        WebPPictureFree(&pic);
        if (!ok) {
            WebPAnimEncoderDelete(enc);
            throw std::runtime_error("WebP frame");
        }
        timestamp += 100;
    }
    // The null frame marks the end and so gives the last frame its duration: three frames start at
    // 0, 100 and 200 ms and end at 300.
    WebPAnimEncoderAdd(enc, nullptr, timestamp, nullptr);
    WebPData data;
    WebPDataInit(&data);
    const bool ok = WebPAnimEncoderAssemble(enc, &data) != 0;
    // The assembled data is separate from the encoder, so the encoder can go first; the data is
    // released after its copy.
    WebPAnimEncoderDelete(enc);
    if (!ok) throw std::runtime_error("WebP assemble");
    std::string s(reinterpret_cast<const char*>(data.bytes), data.size);
    WebPDataClear(&data);
    return s;
}

std::string encodeGif(const std::vector<Image>& frames) { return gifFile(frames); }

std::string pngBomb(uint32_t width, uint32_t height, uint64_t inflatedBytes) {
    // Colour type 0 is one grey byte per pixel, so a matching stream would hold height * (width +
    // 1) bytes, 1,001,000 for 1000 × 1000. The caller may pick any other amount.
    return pngFile(width, height, 0, zlibZeros(inflatedBytes));
}

std::string pngClaiming(uint32_t width, uint32_t height) {
    // The stream inflates to 64 bytes whatever size the header states, so larger pictures run out
    // of data early.
    return pngFile(width, height, 0, zlibCompress(std::string(64, '\0')));
}

std::string jpegClaiming(uint16_t width, uint16_t height) {
    std::string jpeg = encodeJpegFile(Image(16, 16, 90, 90, 90));
    // Starts after the two-byte start marker; the bound keeps the patched bytes up to i + 8 inside
    // the file. After FF C0 come two length bytes and one precision byte, then height and width,
    // high byte first.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (static_cast<uint8_t>(jpeg[i]) == 0xFF && static_cast<uint8_t>(jpeg[i + 1]) == 0xC0) {
            jpeg[i + 5] = static_cast<char>(height >> 8);
            jpeg[i + 6] = static_cast<char>(height & 0xFF);
            jpeg[i + 7] = static_cast<char>(width >> 8);
            jpeg[i + 8] = static_cast<char>(width & 0xFF);
            return jpeg;
        }
    }
    throw std::runtime_error("no SOF0 marker");
}

std::string gifClaiming(uint16_t width, uint16_t height) {
    std::string gif = encodeGif({Image(8, 8, 200, 200, 200)});
    // The canvas size follows the 6-byte signature, low byte first. The frame's own descriptor
    // still says 8 × 8.
    gif[6] = static_cast<char>(width & 0xFF);
    gif[7] = static_cast<char>(width >> 8);
    gif[8] = static_cast<char>(height & 0xFF);
    gif[9] = static_cast<char>(height >> 8);
    return gif;
}

std::string bmpClaiming(int32_t width, int32_t height) {
    std::string bmp = encodeBmp(Image(4, 4, 10, 20, 30));
    std::string w, h;
    put32le(w, static_cast<uint32_t>(width));
    put32le(h, static_cast<uint32_t>(height));
    // Width and height sit at 18 and 22, after the 14-byte file header and the info header's own
    // size field. Negative values keep their two's complement bits; the other size fields still
    // describe 4 × 4.
    bmp.replace(18, 4, w);
    bmp.replace(22, 4, h);
    return bmp;
}

std::string webpClaiming(int width, int height) {
    std::string webp = encodeWebp(Image(8, 8, 1, 2, 3), true);
    // The RIFF header takes 12 bytes, the chunk tag and length 8 and the signature 1, so the
    // packed size fills bytes 21 to 24.
    if (webp.size() < 25 || webp.compare(12, 4, "VP8L") != 0) throw std::runtime_error("not a simple VP8L file");
    // After the signature byte: 14 bits width-1, 14 bits height-1, alpha and version bits.
    uint32_t bits;
    std::memcpy(&bits, webp.data() + 21, 4);
    // The mask keeps the top four bits, alpha and version. Both sizes must be from 1 to 16384 to
    // fit their 14 bits; 8 × 8 is stored as 7 + (7 << 14) = 114695. The copies rely on a
    // little-endian machine.
    bits = (bits & 0xF0000000u) | static_cast<uint32_t>(width - 1) | (static_cast<uint32_t>(height - 1) << 14);
    std::memcpy(webp.data() + 21, &bits, 4);
    return webp;
}

uint64_t peakRss() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports this in KiB. It is the highest value since the process started and does not
    // fall when memory is freed, so a test can only measure growth beyond an earlier peak.
    return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

}  // namespace orvinex::test
