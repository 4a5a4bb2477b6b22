#include "moderation/qr_scan.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "core/log.hpp"
#include "platform/qr.hpp"

namespace orvinex::moderation {

using platform::GrayImage;
using platform::GrayView;

namespace {

constexpr int kWholeWidths[] = {800, 500, 350};
// The extra passes' scales: large pictures are read at several widths on the way down.
constexpr int kPyramidWidths[] = {1200, 700, 400, 250};
constexpr int kUpscaleBelow = 400;
// The extra passes stop once a picture has taken this long.
constexpr std::chrono::milliseconds kScanBudget{1500};
constexpr int kGridMinSide = 80;
constexpr int kMinTile = 60;

int scaledHeight(const GrayView& picture, int w) {
    const int64_t h = static_cast<int64_t>(picture.height) * w / picture.width;
    return static_cast<int>(std::max<int64_t>(h, 1));
}

// Reads the picture at width w: the decoder is deterministic, so when resizeWidth would
// hand back the picture unchanged the attempt is made on the picture itself, without a copy.
bool decodeAtWidth(const GrayView& picture, int w) {
    if (w >= picture.width) return decodeOnce(picture);
    GrayImage scaled = platform::scaleBilinear(picture, w, scaledHeight(picture, w));
    return decodeOnce(scaled.view());
}

// An unsharp mask: each pixel pushed away from the mean of the 9 × 9 pixels around it by
// twice the difference (a box mean, two running sums).
GrayImage sharpened(const GrayView& v) {
    constexpr int r = 4;
    const int w = v.width, h = v.height;
    std::vector<int> rows(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        const uint8_t* in = v.row(y);
        int sum = 0;
        for (int x = -r; x <= r; ++x) sum += in[std::clamp(x, 0, w - 1)];
        for (int x = 0; x < w; ++x) {
            rows[static_cast<std::size_t>(y) * w + x] = sum;
            sum += in[std::min(x + r + 1, w - 1)] - in[std::max(x - r, 0)];
        }
    }
    GrayImage out(w, h);
    for (int x = 0; x < w; ++x) {
        int sum = 0;
        for (int y = -r; y <= r; ++y) sum += rows[static_cast<std::size_t>(std::clamp(y, 0, h - 1)) * w + x];
        for (int y = 0; y < h; ++y) {
            const int mean = sum / ((2 * r + 1) * (2 * r + 1));
            const int p = v.row(y)[x];
            out.pixels[static_cast<std::size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(p + (p - mean) * 2, 0, 255));
            sum += rows[static_cast<std::size_t>(std::min(y + r + 1, h - 1)) * w + x] -
                   rows[static_cast<std::size_t>(std::max(y - r, 0)) * w + x];
        }
    }
    return out;
}

// What photographs need beyond the plain passes: every attempt of these is made only while
// the picture's time budget lasts, and the first code found ends the scan.
class ExtraPasses {
public:
    explicit ExtraPasses(const GrayView& whole)
        : whole_(whole), deadline_(std::chrono::steady_clock::now() + kScanBudget) {}

    bool run() {
        using platform::QrBinarizer;
        // A blurred code reads better with one threshold for the whole picture.
        if (atScales(whole_, QrBinarizer::GlobalHistogram)) return true;
        // A small picture (a thumbnail) enlarged: the reader needs a few pixels a module.
        if (whole_.width < kUpscaleBelow && whole_.width > 0) {
            const int w = whole_.width * 2;
            GrayImage big = platform::scaleBilinear(whole_, w, scaledHeight(whole_, w));
            if (tryOnce(big.view(), QrBinarizer::LocalAverage) || tryOnce(big.view(), QrBinarizer::GlobalHistogram))
                return true;
        }
        // Light modules on a dark ground: the reader looks for dark finder squares.
        GrayImage inverted(whole_.width, whole_.height);
        for (int y = 0; y < whole_.height; ++y) {
            const uint8_t* in = whole_.row(y);
            uint8_t* out = inverted.pixels.data() + static_cast<std::size_t>(y) * inverted.width;
            for (int x = 0; x < whole_.width; ++x) out[x] = static_cast<uint8_t>(255 - in[x]);
        }
        if (tryOnce(inverted.view(), QrBinarizer::LocalAverage)) return true;
        if (atScales(inverted.view(), QrBinarizer::LocalAverage, false)) return true;
        if (atScales(inverted.view(), QrBinarizer::GlobalHistogram)) return true;
        // An out-of-focus code with its edges sharpened.
        GrayImage sharp = sharpened(whole_);
        if (atScales(sharp.view(), QrBinarizer::GlobalHistogram)) return true;
        if (atScales(sharp.view(), QrBinarizer::LocalAverage)) return true;
        // Even light at last: the middle grey.
        return atScales(whole_, QrBinarizer::FixedThreshold);
    }

private:
    bool expired() const { return std::chrono::steady_clock::now() >= deadline_; }

    bool tryOnce(const GrayView& v, platform::QrBinarizer b) {
        if (expired()) return false;
        return platform::readQr(v, b).has_value();
    }

    // The picture itself (unless `withWhole` is false) and a pyramid of smaller copies.
    bool atScales(const GrayView& v, platform::QrBinarizer b, bool withWhole = true) {
        if (withWhole && tryOnce(v, b)) return true;
        for (int w : kPyramidWidths) {
            if (w >= v.width || expired()) continue;
            GrayImage scaled = platform::scaleBilinear(v, w, scaledHeight(v, w));
            if (tryOnce(scaled.view(), b)) return true;
        }
        return false;
    }

    GrayView whole_;
    std::chrono::steady_clock::time_point deadline_;
};

bool scan(std::string_view bytes) {
    if (bytes.size() < 8) return false;
    auto decoded = platform::decodeImage(bytes);
    if (!decoded) return false;
    const GrayImage gray = platform::toGray(*decoded);
    decoded->pixels = {};  // the colour pixels are no longer needed
    const GrayView whole = gray.view();

    if (decodeOnce(whole)) return true;
    for (int w : kWholeWidths) {
        // Not narrower than the picture: the same picture again, already read above.
        if (w >= whole.width) continue;
        if (decodeAtWidth(whole, w)) return true;
    }
    if (gridScan(whole, kGridFractions, kGridTileWidth)) return true;
    return ExtraPasses(whole).run();
}

}  // namespace

bool decodeOnce(const GrayView& picture) { return platform::readQr(picture).has_value(); }

GrayImage resizeWidth(const GrayView& picture, int w) {
    if (picture.width <= 0 || w >= picture.width) {
        GrayImage copy(picture.width, picture.height);
        for (int y = 0; y < picture.height; ++y)
            std::copy_n(picture.row(y), picture.width, copy.pixels.data() + static_cast<std::size_t>(y) * copy.width);
        return copy;
    }
    if (w < 1) return {};
    return platform::scaleBilinear(picture, w, scaledHeight(picture, w));
}

bool gridScan(const GrayView& picture, std::span<const double> fractions, int w) {
    if (picture.width < kGridMinSide || picture.height < kGridMinSide) return false;
    for (double f : fractions) {
        const int tw = static_cast<int>(picture.width * f);
        const int th = static_cast<int>(picture.height * f);
        if (tw < kMinTile || th < kMinTile) continue;
        for (int y = 0; y + th <= picture.height; y += th / 2) {
            for (int x = 0; x + tw <= picture.width; x += tw / 2) {
                if (decodeAtWidth(picture.crop(x, y, tw, th), w)) return true;
            }
        }
    }
    return false;
}

bool ScanQR(std::string_view bytes) {
    // Running out of memory or any other failure while scanning counts as no code found,
    // and is reported.
    try {
        return scan(bytes);
    } catch (const std::exception& e) {
        core::logErr("[异常]", "二维码识别失败: {}", e.what());
    } catch (...) {
        core::logErr("[异常]", "二维码识别失败: {}", "unknown exception");
    }
    return false;
}

}  // namespace orvinex::moderation
