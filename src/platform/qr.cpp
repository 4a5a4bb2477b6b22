#include "platform/qr.hpp"

#define ZX_USE_UTF8 1  // text() as UTF-8
#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace orvinex::platform {

namespace {

ZXing::DecodeHints qrHints(ZXing::Binarizer binarizer) {
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    hints.setBinarizer(binarizer);
    // Callers choose the scales and parts of the picture themselves; the reader's own
    // downscaling would only repeat that work. Rotation matters for linear codes only.
    hints.setTryDownscale(false);
    hints.setTryRotate(false);
    hints.setMaxNumberOfSymbols(1);
    return hints;
}

// ---- finder-pattern candidates ------------------------------------------------------

constexpr int kBlock = 8;
constexpr int kMinDynamicRange = 24;
// Below this size a side the reader binarizes globally and the picture cannot hold
// enough squares to matter.
constexpr int kMinGuardSide = 5 * kBlock;

// Dark and light as the reader's local-average binarizer decides them: a black point per
// 8 × 8 block (half its minimum when the block is flat), averaged over the 5 × 5 blocks
// around; a pixel at or below its block's threshold is dark.
class Binarized {
public:
    explicit Binarized(const GrayView& v) : v_(v), bw_((v.width + kBlock - 1) / kBlock) {
        const int bh = (v.height + kBlock - 1) / kBlock;
        std::vector<int> black(static_cast<std::size_t>(bw_) * bh);
        for (int by = 0; by < bh; ++by)
            for (int bx = 0; bx < bw_; ++bx) {
                const int x0 = bx * kBlock, y0 = by * kBlock;
                const int x1 = std::min(x0 + kBlock, v.width), y1 = std::min(y0 + kBlock, v.height);
                int sum = 0, lo = 255, hi = 0;
                for (int y = y0; y < y1; ++y) {
                    const uint8_t* row = v.row(y);
                    for (int x = x0; x < x1; ++x) {
                        sum += row[x];
                        lo = std::min<int>(lo, row[x]);
                        hi = std::max<int>(hi, row[x]);
                    }
                }
                int avg = sum / ((x1 - x0) * (y1 - y0));
                if (hi - lo <= kMinDynamicRange) {
                    avg = lo / 2;
                    if (by > 0 && bx > 0) {
                        const int nb = (black[(by - 1) * bw_ + bx] + 2 * black[by * bw_ + bx - 1] +
                                        black[(by - 1) * bw_ + bx - 1]) /
                                       4;
                        if (lo < nb) avg = nb;
                    }
                }
                black[by * bw_ + bx] = avg;
            }
        threshold_.resize(black.size());
        for (int by = 0; by < bh; ++by)
            for (int bx = 0; bx < bw_; ++bx) {
                const int cy = std::clamp(by, 2, bh - 3), cx = std::clamp(bx, 2, bw_ - 3);
                int sum = 0;
                for (int dy = -2; dy <= 2; ++dy)
                    for (int dx = -2; dx <= 2; ++dx) sum += black[(cy + dy) * bw_ + cx + dx];
                threshold_[by * bw_ + bx] = static_cast<uint8_t>(sum / 25);
            }
    }

    bool dark(int x, int y) const { return v_.row(y)[x] <= threshold_[(y / kBlock) * bw_ + x / kBlock]; }
    int width() const { return v_.width; }
    int height() const { return v_.height; }

private:
    GrayView v_;
    int bw_;
    std::vector<uint8_t> threshold_;
};

// Five runs dark, light, dark, light, dark of about 1:1:3:1:1, judged edge to edge
// (neighbouring pairs against 2, 4, 4, 2 modules) so that blur does not matter.
bool looksLikeFinder(const std::array<int, 5>& r) {
    if (r[2] < 3 || r[2] < 2 * std::max(r[0], r[4]) || r[2] < std::max(r[1], r[3])) return false;
    const double unit = (r[0] + r[1] + r[2] + r[3] + r[4]) / 7.0;
    const double want[4] = {2, 4, 4, 2};
    for (int i = 0; i < 4; ++i)
        if (std::abs(r[i] + r[i + 1] - want[i] * unit) > 0.75 * unit) return false;
    return true;
}

// Length of the run of one colour from (x, y) stepping by dy, at most `limit` pixels.
int runLength(const Binarized& b, int x, int y, int dy, bool dark, int limit) {
    int n = 0;
    while (n < limit && y >= 0 && y < b.height() && b.dark(x, y) == dark) {
        ++n;
        y += dy;
    }
    return n;
}

// The column through the middle of a horizontal hit shows the same pattern.
bool confirmedDown(const Binarized& b, int x, int y, int size) {
    const int limit = 2 * size;
    const int upCore = runLength(b, x, y, -1, true, limit);
    const int downCore = runLength(b, x, y + 1, 1, true, limit);
    const int upLight = runLength(b, x, y - upCore, -1, false, limit);
    const int downLight = runLength(b, x, y + 1 + downCore, 1, false, limit);
    const int upRing = runLength(b, x, y - upCore - upLight, -1, true, limit);
    const int downRing = runLength(b, x, y + 1 + downCore + downLight, 1, true, limit);
    const std::array<int, 5> runs{upRing, upLight, upCore + downCore, downLight, downRing};
    const int total = upRing + upLight + upCore + downCore + downLight + downRing;
    return 2 * total >= size && total <= 2 * size && looksLikeFinder(runs);
}

}  // namespace

std::size_t finderCandidates(const GrayView& picture, std::size_t stopAt) {
    if (picture.data == nullptr || picture.width < kMinGuardSide || picture.height < kMinGuardSide) return 0;
    const Binarized b(picture);
    struct Found {
        int x, y, size;
    };
    std::vector<Found> recent;  // squares that may still reach the current row
    std::vector<int> runs, starts;
    std::size_t count = 0;
    for (int y = 2; y < picture.height && count < stopAt; y += 3) {
        std::erase_if(recent, [y](const Found& f) { return f.y + f.size < y; });
        runs.clear();
        starts.clear();
        bool colour = b.dark(0, y);
        const bool firstDark = colour;
        int start = 0;
        for (int x = 1; x <= picture.width; ++x) {
            if (x == picture.width || b.dark(x, y) != colour) {
                runs.push_back(x - start);
                starts.push_back(start);
                start = x;
                colour = !colour;
            }
        }
        for (std::size_t i = firstDark ? 0 : 1; i + 4 < runs.size() && count < stopAt; i += 2) {
            const std::array<int, 5> r{runs[i], runs[i + 1], runs[i + 2], runs[i + 3], runs[i + 4]};
            if (!looksLikeFinder(r)) continue;
            const int size = r[0] + r[1] + r[2] + r[3] + r[4];
            const int cx = starts[i + 2] + r[2] / 2;
            const bool known = std::any_of(recent.begin(), recent.end(), [&](const Found& f) {
                return std::abs(cx - f.x) * 2 < f.size && std::abs(y - f.y) * 2 < f.size + 2 * f.size / 7;
            });
            if (known || !confirmedDown(b, cx, y, size)) continue;
            recent.push_back({cx, y, size});
            ++count;
        }
    }
    return count;
}

std::optional<std::string> readQr(const GrayView& picture, QrBinarizer binarizer) {
    if (picture.data == nullptr || picture.width <= 0 || picture.height <= 0) return std::nullopt;
    if (finderCandidates(picture, kMaxFinderCandidates + 1) > kMaxFinderCandidates) return std::nullopt;
    try {
        static const ZXing::DecodeHints local = qrHints(ZXing::Binarizer::LocalAverage);
        static const ZXing::DecodeHints global = qrHints(ZXing::Binarizer::GlobalHistogram);
        static const ZXing::DecodeHints fixed = qrHints(ZXing::Binarizer::FixedThreshold);
        const ZXing::DecodeHints& hints = binarizer == QrBinarizer::GlobalHistogram ? global
                                          : binarizer == QrBinarizer::FixedThreshold ? fixed
                                                                                     : local;
        ZXing::ImageView view(picture.data, picture.width, picture.height, ZXing::ImageFormat::Lum,
                              static_cast<int>(picture.stride));
        auto result = ZXing::ReadBarcode(view, hints);
        if (!result.isValid()) return std::nullopt;
        return result.text();
    } catch (...) {
        // A failure inside the reader counts as "no code".
        return std::nullopt;
    }
}

std::optional<std::string> readQr(const Image& picture) {
    GrayImage gray = toGray(picture);
    return readQr(gray.view());
}

}  // namespace orvinex::platform
