#include "engage/render/kit.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "base/strings.hpp"
#include "core/log.hpp"

namespace orvinex::engage::render {

namespace fs = std::filesystem;

// ---- the font ----

std::shared_ptr<const Font> loadReplyAssets() {
    static std::once_flag once;
    static std::shared_ptr<const Font> font;
    std::call_once(once, [] {
        const fs::path windows = "C:\\Windows\\Fonts";
        std::error_code ec;
        if (fs::is_directory(windows, ec)) {
            for (const char* name : {"simhei.ttf", "Deng.ttf", "msyh.ttc"})
                if (auto f = Font::load(windows / name, 0)) {
                    font = std::move(*f);
                    break;
                }
        }
        if (!font) {
            for (const auto& face : platform::chineseFonts({"SimHei", "DengXian", "Microsoft YaHei"}))
                if (auto f = Font::load(face.file, face.index)) {
                    font = std::move(*f);
                    break;
                }
        }
        if (!font) core::logErr("[回复]", "未找到可用中文字体, 图片回复将回退为引用回复");
        else core::logLine("[回复]", "图片字体 {}（{}）", font->family(), font->file().string());
    });
    return font;
}

// ---- text ----

int estimateWidth(std::string_view text, int s) {
    int w = 0;
    std::size_t pos = 0;
    while (pos < text.size()) w += decodeUtf8(text, pos) >= 128 ? s : s * 11 / 20;
    return w;
}

int measureText(const Font& font, std::string_view text, int s) {
    int w = 0;
    std::size_t pos = 0;
    while (pos < text.size()) w += static_cast<int>((font.advance26(decodeUtf8(text, pos), s) + 32) / 64);
    return w;
}

std::string truncText(std::string_view text, int maxWidth, int s) {
    if (estimateWidth(text, s) <= maxWidth) return std::string(text);
    std::vector<char32_t> cps = codePoints(text);
    const int ellipsis = estimateWidth("…", s);
    int width = estimateWidth(text, s);
    while (!cps.empty() && width + ellipsis > maxWidth) {
        width -= cps.back() >= 128 ? s : s * 11 / 20;
        cps.pop_back();
    }
    std::string out;
    for (char32_t cp : cps) appendUtf8(out, cp);
    return out + "…";
}

std::vector<std::string> wrapLines(std::string_view text, int maxWidth, int s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.empty()) {
            out.emplace_back();
        } else {
            std::string piece;
            int width = 0;
            std::size_t pos = 0;
            while (pos < line.size()) {
                const std::size_t at = pos;
                const char32_t cp = decodeUtf8(line, pos);
                const int cw = cp >= 128 ? s : s * 11 / 20;
                if (width + cw > maxWidth && !piece.empty()) {
                    out.push_back(std::move(piece));
                    piece.clear();
                    width = 0;
                }
                piece.append(line.substr(at, pos - at));
                width += cw;
            }
            out.push_back(std::move(piece));
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

void drawStringCv(Image& img, const Font& font, std::string_view text, int x, int y, int size, Rgba colour) {
    font.draw(img, text, x, y, size, colour);
}

// ---- masks and fills ----

namespace {
bool inCircle(int j, int i, int d) {
    const int h = d / 2;
    const double dx = j - h + 0.5, dy = i - h + 0.5;
    return dx * dx + dy * dy <= static_cast<double>(h) * h;
}
bool inRounded(int px, int py, Rect r, int rad) {
    const int cx = std::clamp(px, r.x0 + rad, std::max(r.x0 + rad, r.x1 - rad));
    const int cy = std::clamp(py, r.y0 + rad, std::max(r.y0 + rad, r.y1 - rad));
    const int64_t dx = px - cx, dy = py - cy;
    return dx * dx + dy * dy <= static_cast<int64_t>(rad) * rad;
}
}  // namespace

std::vector<uint8_t> circleAlpha(int d) {
    if (d <= 0) return {};
    std::vector<uint8_t> m(static_cast<std::size_t>(d) * d, 0);
    for (int i = 0; i < d; ++i)
        for (int j = 0; j < d; ++j)
            if (inCircle(j, i, d)) m[static_cast<std::size_t>(i) * d + j] = 255;
    return m;
}

std::vector<uint8_t> roundedAlpha(Rect rect, int r) {
    const int w = rect.x1 - rect.x0, h = rect.y1 - rect.y0;
    if (w <= 0 || h <= 0) return {};
    std::vector<uint8_t> m(static_cast<std::size_t>(w) * h, 0);
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j)
            if (inRounded(rect.x0 + j, rect.y0 + i, rect, r)) m[static_cast<std::size_t>(i) * w + j] = 255;
    return m;
}

void fillRect(Image& img, Rect rect, Rgba c) { platform::blendRect(img, rect.x0, rect.y0, rect.x1, rect.y1, c); }

void fillRoundRect(Image& img, Rect rect, int r, Rgba c) {
    const int y0 = std::max(rect.y0, 0), y1 = std::min(rect.y1, img.height);
    const int x0 = std::max(rect.x0, 0), x1 = std::min(rect.x1, img.width);
    for (int y = y0; y < y1; ++y) {
        // Rows away from the corners are whole spans.
        if (y >= rect.y0 + r && y < rect.y1 - r) {
            platform::blendRect(img, x0, y, x1, y + 1, c);
            continue;
        }
        for (int x = x0; x < x1; ++x)
            if (inRounded(x, y, rect, r)) platform::blendPixel(img.at(x, y), c);
    }
}

void fillCircle(Image& img, int x, int y, int r, Rgba c) {
    if (r <= 0) return;
    const int d = 2 * r;
    for (int i = 0; i < d; ++i) {
        const int py = y - r + i;
        if (py < 0 || py >= img.height) continue;
        for (int j = 0; j < d; ++j) {
            const int px = x - r + j;
            if (px < 0 || px >= img.width) continue;
            if (inCircle(j, i, d)) platform::blendPixel(img.at(px, py), c);
        }
    }
}

void fillHGradient(Image& img, Rect rect, Rgba from, Rgba to) {
    const int w = rect.x1 - rect.x0;
    if (w < 1) return;
    for (int x = rect.x0; x < rect.x1; ++x) {
        const double t = static_cast<double>(x - rect.x0) / w;
        auto mix = [t](uint8_t a, uint8_t b) {
            return static_cast<uint8_t>(a + static_cast<int>((static_cast<int>(b) - a) * t));
        };
        fillRect(img, {x, rect.y0, x + 1, rect.y1}, Rgba{mix(from.r, to.r), mix(from.g, to.g), mix(from.b, to.b), 255});
    }
}

// ---- ornaments ----

void drawSakura(Image& img, int x, int y, int s, Rgba petal, Rgba centre) {
    constexpr double kPi = 3.14159265358979323846;
    for (int i = 0; i < 5; ++i) {
        const double a = (i * 72 - 90) * kPi / 180.0;
        fillCircle(img, x + static_cast<int>(std::cos(a) * 0.6 * s), y + static_cast<int>(std::sin(a) * 0.6 * s),
                   s * 9 / 20, petal);
    }
    fillCircle(img, x, y, s * 3 / 10, centre);
}

void drawHeart(Image& img, int x, int y, int s, Rgba c) {
    fillCircle(img, x - s / 2, y - s / 4, s / 2 + 1, c);
    fillCircle(img, x + s / 2, y - s / 4, s / 2 + 1, c);
    fillCircle(img, x, y + s / 5, s * 7 / 12, c);
}

void drawStar4(Image& img, int x, int y, int s, Rgba c) {
    fillRect(img, {x - s / 5, y - s, x + s / 5, y + s}, c);
    fillRect(img, {x - s, y - s / 5, x + s, y + s / 5}, c);
}

void drawSparkle(Image& img, int x, int y, int s, Rgba c) {
    fillRect(img, {x - s / 4, y - s, x + s / 4, y + s}, c);
    fillRect(img, {x - s, y - s / 4, x + s, y + s / 4}, c);
    fillCircle(img, x, y, s / 4, c);
}

void drawNote(Image& img, int x, int y, int s, Rgba c) {
    fillCircle(img, x - s / 4, y + s / 2, s / 2, c);
    fillRect(img, {x + s / 4 - s / 8, y - s, x + s / 4 + s / 8, y + s / 2}, c);
    fillRect(img, {x + s / 4 - s / 8, y - s, x + s / 2, y - s + s / 4}, c);
}

void drawMenuIcon(Image& img, int index, int x, int y, int s, Rgba c) {
    switch (((index % 4) + 4) % 4) {
        case 0: drawHeart(img, x, y, s, c); break;
        case 1: drawSakura(img, x, y, s, c, rgb(0xFFD68C)); break;
        case 2: drawStar4(img, x, y, s, c); break;
        default: drawNote(img, x, y, s, c); break;
    }
}

void drawDotLine(Image& img, int x0, int x1, int y, Rgba c) {
    const int m = (x0 + x1) / 2;
    for (int a = x0; a < m - 34; a += 11) fillCircle(img, a + 2, y, 2, c);
    for (int a = m + 34; a < x1 - 4; a += 11) fillCircle(img, a + 2, y, 2, c);
    drawSakura(img, m, y, 8, rgb(0xFF9EBD), rgb(0xFFD68C));
}

void drawPillRow(Image& img, const Font& font, int x, int y, int w, int index, std::string_view text) {
    fillRoundRect(img, {x, y, x + w, y + 52}, 26, rgb(0xFFF1F6));
    const Rgba icon = index % 2 == 0 ? rgb(0xFF85AB) : rgb(0xFFC457);
    drawMenuIcon(img, index, x + 34, y + 26, 11, icon);
    const std::string t = truncText(text, w - 110, 30);
    drawStringCv(img, font, t, x + (w - measureText(font, t, 30)) / 2, y + 37, 30, rgb(0x5E3C4A));
    drawMenuIcon(img, index, x + w - 34, y + 26, 9, icon.withAlpha(80));
}

void drawEdgeDecor(Image& img, int W, int H, int top, int bottom) {
    const Rgba centre = rgb(0xFFE2AA, 220), heart = rgb(0xFFC0D4, 225), star = rgb(0xFFD48C, 195);
    const Rgba pink = rgb(0xFFB2CC, 210), pale = rgb(0xFFC4DA, 190), white = kWhite.withAlpha(210);
    drawSakura(img, 676, 66, 11, pink, centre);
    drawStar4(img, 724, 120, 7, star);
    drawHeart(img, 688, 176, 9, heart);
    drawSakura(img, 736, 208, 8, pale, centre);
    drawSparkle(img, 640, 96, 6, white);
    fillCircle(img, 712, 60, 3, star);
    fillCircle(img, 645, 235, 3, white);
    drawHeart(img, 420, 34, 7, heart);
    drawStar4(img, 520, 52, 6, star);
    drawSakura(img, 15, top + 110, 7, pink, centre);
    drawHeart(img, 17, top + 340, 6, heart);
    drawStar4(img, 15, top + 560, 5, star);
    drawStar4(img, 745, top + 90, 5, star);
    drawSakura(img, 744, top + 330, 7, pale, centre);
    drawHeart(img, 745, top + 570, 6, heart);
    drawHeart(img, 150, bottom + 8, 5, heart);
    drawSakura(img, W - 160, bottom + 8, 6, pink, centre);
    drawStar4(img, 40, H - 60, 6, star);
    drawHeart(img, W - 46, H - 70, 7, heart);
}

// ---- avatars ----

void drawCircleAvatar(Image& img, const Image& avatar, int x, int y, int r, int border) {
    if (r <= 0) return;
    const int d = 2 * r;
    fillCircle(img, x, y, r + border, kWhite);
    if (avatar.empty()) return;
    Image scaled;
    const Image* src = &avatar;
    if (avatar.width != d || avatar.height != d) {
        scaled = platform::scaleBilinear(avatar, d, d);
        src = &scaled;
    }
    for (int i = 0; i < d; ++i) {
        const int py = y - r + i;
        if (py < 0 || py >= img.height) continue;
        for (int j = 0; j < d; ++j) {
            const int px = x - r + j;
            if (px < 0 || px >= img.width || !inCircle(j, i, d)) continue;
            const uint8_t* s = src->at(j, i);
            platform::blendPixel(img.at(px, py), Rgba{s[0], s[1], s[2], s[3]});
        }
    }
}

void drawAnimeAvatar(Image& img, int x, int y, int r) {
    const Rgba hair = rgb(0x4A3428);
    fillCircle(img, x, y, r, kWhite);
    fillCircle(img, x, y + 2, r - 10, hair);
    const int e = r - 6, f = e / 3;
    fillCircle(img, x - r + 14, y + 18, f, hair);
    fillCircle(img, x + r - 14, y + 18, f, hair);
    fillCircle(img, x + r - 14, y - f + 22, e / 7, rgb(0xE8636C));
    const int g = (2 * r - 12) / 5;
    fillCircle(img, x, y + 8, g + 8, rgb(0xFBE3CE));
    fillCircle(img, x, y - e / 2 + 6, g + 4, hair);
    fillCircle(img, x - 14, y + 10, 4, rgb(0x33272B));
    fillCircle(img, x + 14, y + 10, 4, rgb(0x33272B));
    fillCircle(img, x - 23, y + 18, 5, rgb(0xF6BFBF, 170));
    fillCircle(img, x + 23, y + 18, 5, rgb(0xF6BFBF, 170));
    fillCircle(img, x, y + 22, 3, rgb(0xD96C6C));
    fillRoundRect(img, {x - 16, y + r - 26, x + 16, y + r - 10}, 7, rgb(0x5B7FD4));
}

}  // namespace orvinex::engage::render
