#include "moderation/qr_scan.hpp"

#include <algorithm>
#include <cstdint>

#include "core/log.hpp"
#include "platform/qr.hpp"

namespace orvinex::moderation {

using platform::GrayImage;
using platform::GrayView;

namespace {

constexpr int kWholeWidths[] = {800, 500, 350};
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
    return gridScan(whole, kGridFractions, kGridTileWidth);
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
