#include "engage/render/cards.hpp"

#include <fmt/format.h>

namespace orvinex::engage::render {

namespace {
// The title bar the check-in and ranking cards share: three window dots, the title centred
// and a ">" at the right.
void drawTitleBar(Image& img, const Font& f, std::string_view title) {
    fillRect(img, {0, 0, 750, 110}, rgb(0xF5F6F8));
    fillCircle(img, 44, 55, 9, rgb(0xFF5F56));
    fillCircle(img, 74, 55, 9, rgb(0xFFBD2E));
    fillCircle(img, 104, 55, 9, rgb(0x27C93F));
    drawStringCv(img, f, title, (750 - measureText(f, title, 46)) / 2, 74, 46, rgb(0x28282D));
    drawStringCv(img, f, ">", 686, 73, 48, rgb(0xA8ABB2));
}
}  // namespace


Result<Image> drawCheckinCard(const Font* font, const CheckinCardInput& in) {
    if (!font) return fail("字体缺失");
    const Font& f = *font;
    Image img(750, 778, 0xFC, 0xFC, 0xFD);
    drawTitleBar(img, f, in.persona.brand + " · 签到");
    fillHGradient(img, {0, 110, 750, 330}, rgb(0x70DCAA), rgb(0x56BEE2));
    if (in.avatar && !in.avatar->empty()) {
        drawCircleAvatar(img, *in.avatar, 375, 206, 64, 7);
    } else {
        fillCircle(img, 375, 206, 71, kWhite);
        fillCircle(img, 375, 206, 64, rgb(0xD2D6DC));
    }
    const std::string badge = in.who.empty() ? fmt::format("本群第 {} 个签到", in.rank)
                                             : fmt::format("{} · 本群第 {} 个签到", truncText(in.who, 380, 28), in.rank);
    const int h = measureText(f, badge, 28) / 2;
    fillRoundRect(img, {343 - h, 278, 407 + h, 320}, 21, rgb(0xFFC85A));
    drawStringCv(img, f, badge, 375 - h, 309, 28, rgb(0x60420C));

    const std::pair<std::string, std::string> rows[] = {{"连续签到", fmt::format("{} 天", in.streak)},
                                                        {"累计签到", fmt::format("{} 天", in.total)},
                                                        {"签到时间", in.time},
                                                        {"今日已签", fmt::format("{} 人", in.todayCount)}};
    for (int i = 0; i < 4; ++i) {
        const int y0 = 96 * i;
        drawStringCv(img, f, rows[i].first, 90, y0 + 389, 32, rgb(0x82858C));
        drawStringCv(img, f, rows[i].second, 660 - measureText(f, rows[i].second, 40), y0 + 392, 40, rgb(0x2D2D32));
        if (i < 3) fillRect(img, {90, y0 + 425, 660, y0 + 426}, rgb(0xEEEFF1));
    }
    const std::string date =
        fmt::format("{:04}-{:02}-{:02}", in.now.tm_year + 1900, in.now.tm_mon + 1, in.now.tm_mday);
    drawStringCv(img, f, date, (750 - measureText(f, date, 26)) / 2, 754, 26, rgb(0xA8ABB2));
    return img;
}

Result<std::string> renderCheckinImage(const Font* font, const CheckinCardInput& in) {
    auto img = drawCheckinCard(font, in);
    if (!img) return std::unexpected(img.error());
    return platform::encodeJpeg(*img, 90);
}

Result<Image> drawRankCard(const Font* font, const RankCardInput& in) {
    if (!font) return fail("字体缺失");
    const Font& f = *font;
    const int n = static_cast<int>(in.entries.size());
    Image img(750, 310 + 112 * n, 0xFC, 0xFC, 0xFD);
    drawTitleBar(img, f, in.title);
    fillHGradient(img, {0, 110, 750, 310}, rgb(0x70DCAA), rgb(0x56BEE2));
    const Image* top = n > 0 ? in.entries[0].avatar : nullptr;
    if (top && !top->empty()) {
        drawCircleAvatar(img, *top, 375, 194, 62, 6);
    } else {
        fillCircle(img, 375, 194, 68, kWhite);
        fillCircle(img, 375, 194, 62, rgb(0xD2D6DC));
    }
    fillRoundRect(img, {315, 260, 435, 298}, 19, rgb(0xFFC85A));
    const std::string first = "第 1 名";
    drawStringCv(img, f, first, (750 - measureText(f, first, 26)) / 2, 287, 26, rgb(0x60420C));

    const Rgba medals[] = {rgb(0xFFB74D), rgb(0xB0BEC8), rgb(0xD49669)};
    for (int i = 0; i < n; ++i) {
        const RankEntry& e = in.entries[i];
        const int r = i + 1, d = 112 * i, y = d + 366;
        const std::string num = std::to_string(r);
        if (r <= 3) {
            fillCircle(img, 44, y, 19, medals[i]);
            drawStringCv(img, f, num, 44 - measureText(f, num, 26) / 2, d + 376, 26, kWhite);
        } else {
            drawStringCv(img, f, num, 44 - measureText(f, num, 34) / 2, d + 378, 34, rgb(0x82858C));
        }
        if (e.avatar && !e.avatar->empty()) {
            drawCircleAvatar(img, *e.avatar, 108, y, 38, 3);
        } else {
            fillCircle(img, 108, y, 41, kWhite);
            fillCircle(img, 108, y, 38, rgb(0xE0E2E6));
        }
        drawStringCv(img, f, truncText(e.name, 330, 38), 168, d + 358, 38, rgb(0x2D2D32));
        drawStringCv(img, f, std::to_string(e.uid), 168, d + 402, 28, rgb(0x989BA2));
        const std::string count = std::to_string(e.count);
        const int uw = measureText(f, in.unit, 28);
        drawStringCv(img, f, count, 706 - measureText(f, count, 46) - uw, d + 382, 46, rgb(0x2D2D32));
        drawStringCv(img, f, in.unit, 706 - uw, d + 377, 28, rgb(0x2D2D32));
        if (i + 1 < n) fillRect(img, {168, d + 421, 714, d + 422}, rgb(0xEEEFF1));
    }
    return img;
}

Result<std::string> renderRankImage(const Font* font, const RankCardInput& in) {
    auto img = drawRankCard(font, in);
    if (!img) return std::unexpected(img.error());
    return platform::encodeJpeg(*img, 90);
}

}  // namespace orvinex::engage::render
