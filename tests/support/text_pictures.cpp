#include "support/text_pictures.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "base/strings.hpp"
#include "platform/canvas.hpp"
#include "platform/font.hpp"
#include "support/images.hpp"

namespace orvinex::test {

namespace {
const std::vector<std::shared_ptr<platform::Font>>& fonts() {
    static const auto list = [] {
        std::vector<std::shared_ptr<platform::Font>> out;
        for (const auto& face : platform::chineseFonts({"WenQuanYi Micro Hei", "Noto Sans CJK SC"}))
            if (auto f = platform::Font::load(face.file, face.index)) out.push_back(*f);
        return out;
    }();
    return list;
}

platform::Image ground(const TextPicture& p, std::mt19937& rng, platform::Rgba& ink) {
    using platform::Rgba;
    switch (p.ground) {
        case TextGround::Plain: ink = {20, 20, 20, 255}; return platform::Image(p.width, p.height, 250, 250, 246);
        case TextGround::Gradient: {
            platform::Image img(p.width, p.height);
            for (int y = 0; y < p.height; ++y)
                for (int x = 0; x < p.width; ++x) {
                    uint8_t* px = img.at(x, y);
                    px[0] = static_cast<uint8_t>(255 - 60 * x / p.width);
                    px[1] = static_cast<uint8_t>(230 - 40 * y / p.height);
                    px[2] = static_cast<uint8_t>(180 + 60 * x / p.width);
                }
            ink = {150, 0, 0, 255};
            return img;
        }
        case TextGround::Colour: {
            const uint8_t r = 180 + rng() % 60, g = rng() % 80, b = rng() % 90;
            ink = {255, 245, 200, 255};
            return platform::Image(p.width, p.height, r, g, b);
        }
        case TextGround::Busy: ink = {255, 255, 255, 255}; return photoLike(p.width, p.height, p.seed);
        case TextGround::Screenshot: ink = {30, 30, 30, 255}; return screenshotLike(p.width, p.height, p.seed);
    }
    return {};
}

platform::Image rotated(const platform::Image& src, double degrees) {
    if (std::abs(degrees) < 0.01) return src;
    const double a = degrees * 3.14159265358979 / 180, c = std::cos(a), s = std::sin(a);
    platform::Image out(src.width, src.height, 250, 250, 246);
    const double cx = src.width / 2.0, cy = src.height / 2.0;
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            const int sx = static_cast<int>(c * (x - cx) + s * (y - cy) + cx);
            const int sy = static_cast<int>(-s * (x - cx) + c * (y - cy) + cy);
            if (sx < 0 || sy < 0 || sx >= src.width || sy >= src.height) continue;
            std::copy_n(src.at(sx, sy), 4, out.at(x, y));
        }
    return out;
}
}  // namespace

int chineseFontCount() { return static_cast<int>(fonts().size()); }

platform::Image drawTextPicture(const TextPicture& p) {
    if (fonts().empty()) return {};
    std::mt19937 rng(p.seed);
    platform::Rgba ink{};
    platform::Image img = ground(p, rng, ink);
    const auto& font = fonts()[static_cast<std::size_t>(p.font) % fonts().size()];
    const auto lines = splitAny(p.text, {"\n"});
    int y = std::max(p.size, (p.height - static_cast<int>(lines.size()) * p.size * 3 / 2) / 2 + p.size);
    for (const auto& line : lines) {
        if (p.ground == TextGround::Busy) {
            // A shadow keeps light text on a busy picture readable, as ad makers do.
            font->draw(img, line, p.size / 2 + 2, y + 2, p.size, {0, 0, 0, 255});
        }
        font->draw(img, line, p.size / 2, y, p.size, ink);
        y += p.size * 3 / 2;
    }
    img = rotated(img, p.degrees);
    if (p.noise > 0) {
        std::uniform_int_distribution<int> d(-p.noise, p.noise);
        for (std::size_t i = 0; i < img.pixels.size(); ++i)
            if (i % 4 != 3) img.pixels[i] = static_cast<uint8_t>(std::clamp(img.pixels[i] + d(rng), 0, 255));
    }
    return img;
}

}  // namespace orvinex::test
