#include "moderation/picture_hash.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>
#include <vector>

#include <fmt/format.h>

namespace orvinex::moderation {

namespace {
constexpr int kSide = 32;  // the picture is shrunk to kSide × kSide cells
constexpr int kLow = 8;    // the kLow × kLow lowest frequencies give the bits

// Each pixel's share of the cells of one axis: the part of the cells its extent covers.
template <typename F>
void spread(int pixel, int pixels, F&& add) {
    const double scale = static_cast<double>(kSide) / pixels;
    const double a = pixel * scale, b = (pixel + 1) * scale;
    for (int cell = static_cast<int>(a); cell < kSide && cell < b; ++cell) {
        const double part = std::min(b, cell + 1.0) - std::max(a, static_cast<double>(cell));
        if (part > 0) add(cell, part);
    }
}

// Mean brightness of each cell, every pixel weighted by the part of the cell it covers, so a
// thumbnail and the full picture fall into the same cells and small text and noise average
// out. Transparent parts count as white, as a chat shows them on a light background.
std::array<double, kSide * kSide> cells(const platform::Image& img) {
    std::vector<double> rows(static_cast<std::size_t>(img.height) * kSide, 0.0);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const uint8_t* p = img.at(x, y);
            const double a = p[3] / 255.0;
            const double grey = (0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]) * a + 255.0 * (1.0 - a);
            spread(x, img.width, [&](int cell, double part) { rows[static_cast<std::size_t>(y) * kSide + cell] += grey * part; });
        }
    std::array<double, kSide * kSide> out{};
    for (int y = 0; y < img.height; ++y)
        spread(y, img.height, [&](int cell, double part) {
            for (int x = 0; x < kSide; ++x) out[cell * kSide + x] += rows[static_cast<std::size_t>(y) * kSide + x] * part;
        });
    return out;  // sums of equal areas: as good as means for the transform's comparisons
}

// cos((2x + 1) u π / 2N) for the low frequencies.
const std::array<double, kLow * kSide>& cosines() {
    static const std::array<double, kLow * kSide> table = [] {
        std::array<double, kLow * kSide> t{};
        for (int u = 0; u < kLow; ++u)
            for (int x = 0; x < kSide; ++x) t[u * kSide + x] = std::cos((2 * x + 1) * u * std::numbers::pi / (2 * kSide));
        return t;
    }();
    return table;
}
}  // namespace

uint64_t pictureHash(const platform::Image& img) {
    if (img.empty()) return 0;
    const auto g = cells(img);
    const auto& c = cosines();
    // The low frequencies of the two-dimensional cosine transform, rows first.
    std::array<double, kLow * kSide> rows{};
    for (int y = 0; y < kSide; ++y)
        for (int v = 0; v < kLow; ++v) {
            double s = 0;
            for (int x = 0; x < kSide; ++x) s += g[y * kSide + x] * c[v * kSide + x];
            rows[v * kSide + y] = s;
        }
    std::array<double, kLow * kLow> freq{};
    for (int u = 0; u < kLow; ++u)
        for (int v = 0; v < kLow; ++v) {
            double s = 0;
            for (int y = 0; y < kSide; ++y) s += rows[v * kSide + y] * c[u * kSide + y];
            freq[u * kLow + v] = s;
        }
    // One bit per frequency: above the median of all but the constant term.
    std::array<double, kLow * kLow - 1> rest{};
    std::copy(freq.begin() + 1, freq.end(), rest.begin());
    std::nth_element(rest.begin(), rest.begin() + rest.size() / 2, rest.end());
    const double median = rest[rest.size() / 2];
    uint64_t h = 0;
    for (double f : freq) h = h << 1 | (f > median ? 1u : 0u);
    return h;
}

int hashDistance(uint64_t a, uint64_t b) { return std::popcount(a ^ b); }

std::string hashText(uint64_t h) { return fmt::format("{:016x}", h); }

std::optional<uint64_t> parseHashText(std::string_view text) {
    if (text.size() != 16) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<uint64_t>(d);
    }
    return v;
}

}  // namespace orvinex::moderation
