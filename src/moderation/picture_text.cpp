#include "moderation/picture_text.hpp"

#include <algorithm>
#include <vector>

namespace orvinex::moderation {

using platform::GrayImage;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kLongestSide = 1000;  // larger pictures are shrunk to this
constexpr int kShortestSide = 480;  // smaller ones are enlarged towards this (at most 3 times)

double meanOf(const GrayImage& g) {
    uint64_t sum = 0;
    for (uint8_t v : g.pixels) sum += v;
    return g.pixels.empty() ? 255.0 : static_cast<double>(sum) / g.pixels.size();
}
}  // namespace

platform::TextLayout layoutOf(int width, int height) {
    if (width > 4 * height) return platform::TextLayout::Line;
    if (height * 10 > width * 16) return platform::TextLayout::Column;
    return platform::TextLayout::Block;
}

GrayImage fitForReading(const GrayImage& g) {
    const int longest = std::max(g.width, g.height), shortest = std::min(g.width, g.height);
    double scale = 1.0;
    if (longest > kLongestSide) scale = static_cast<double>(kLongestSide) / longest;
    else if (shortest < kShortestSide) scale = std::min({3.0, static_cast<double>(kShortestSide) / shortest,
                                                         static_cast<double>(kLongestSide) / longest});
    if (scale > 0.97 && scale < 1.03) return g;
    const int w = std::max(1, static_cast<int>(g.width * scale)), h = std::max(1, static_cast<int>(g.height * scale));
    return platform::scaleBilinear(g.view(), w, h);
}

// Each pixel against the mean of the square around it (a summed-area table): text is what
// is darker than its neighbourhood, whatever the background's colour or gradient. With
// `invert`, what is lighter.
GrayImage adaptiveThreshold(const GrayImage& g, bool invert) {
    const int w = g.width, h = g.height;
    GrayImage out(w, h, 255);
    if (w == 0 || h == 0) return out;
    std::vector<uint64_t> sum(static_cast<std::size_t>(w + 1) * (h + 1), 0);
    for (int y = 0; y < h; ++y) {
        uint64_t row = 0;
        for (int x = 0; x < w; ++x) {
            row += g.at(x, y);
            sum[(y + 1) * (w + 1) + x + 1] = sum[y * (w + 1) + x + 1] + row;
        }
    }
    const int r = std::max(8, std::min(w, h) / 24);
    constexpr int kMargin = 12;  // a pixel this much off its neighbourhood is text
    for (int y = 0; y < h; ++y) {
        const int y0 = std::max(0, y - r), y1 = std::min(h, y + r + 1);
        for (int x = 0; x < w; ++x) {
            const int x0 = std::max(0, x - r), x1 = std::min(w, x + r + 1);
            const uint64_t s = sum[y1 * (w + 1) + x1] - sum[y0 * (w + 1) + x1] - sum[y1 * (w + 1) + x0] + sum[y0 * (w + 1) + x0];
            const int mean = static_cast<int>(s / (static_cast<uint64_t>(x1 - x0) * (y1 - y0)));
            const int v = g.at(x, y);
            const bool text = invert ? v > mean + kMargin : v < mean - kMargin;
            out.pixels[static_cast<std::size_t>(y) * w + x] = text ? 0 : 255;
        }
    }
    return out;
}

bool readPictureText(platform::OcrEngine& engine, const platform::Image& img, std::chrono::milliseconds budget,
                     const TextTaken& taken) {
    const auto deadline = Clock::now() + budget;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    };
    const GrayImage grey = fitForReading(platform::toGray(img));
    const auto layout = layoutOf(grey.width, grey.height);
    // Dark text on a light ground first, unless the picture is mostly dark.
    const bool darkGround = meanOf(grey) < 110;
    const struct Pass {
        bool threshold, invert;
        platform::TextLayout layout;
    } passes[] = {
        {true, darkGround, layout},
        {true, !darkGround, layout},
        {false, false, platform::TextLayout::Sparse},
    };
    for (const auto& p : passes) {
        // A pass is not cut short: one that starts within the budget runs to its end.
        if (left().count() <= 0) return false;
        const GrayImage page = p.threshold ? adaptiveThreshold(grey, p.invert) : grey;
        if (taken(engine.read(page, p.layout))) return true;
    }
    return false;
}

}  // namespace orvinex::moderation
