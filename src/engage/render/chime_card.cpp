#include "base/strings.hpp"
#include "engage/render/cards.hpp"
#include "platform/time_zone.hpp"

#include <fmt/format.h>

namespace orvinex::engage::render {

std::string chimeWeekday(const std::tm& t) {
    static constexpr std::string_view kDays[] = {"星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"};
    return std::string(kDays[((t.tm_wday % 7) + 7) % 7]);
}

std::string chimeGreet(const std::tm& t) {
    const int h = t.tm_hour;
    if (h >= 5 && h <= 7) return "清晨好";
    if (h >= 8 && h <= 10) return "上午好";
    if (h >= 11 && h <= 12) return "中午好";
    if (h >= 13 && h <= 16) return "下午好";
    if (h >= 17 && h <= 18) return "傍晚好";
    if (h >= 19 && h <= 22) return "晚上好";
    return "夜深了";
}

namespace {
constexpr std::string_view kChinaZone = "Asia/Shanghai";
}  // namespace

std::string chimeZoneLabel(const std::string& zone, std::chrono::seconds utcOffset) {
    if (zone == kChinaZone) return "北京时间 · UTC+8";
    return zone + " · " + platform::utcOffsetText(utcOffset);
}

Result<Image> drawChimeCard(const Font* font, const ChimeCardInput& in) {
    if (!font) return fail("字体未加载");
    const Font& f = *font;
    const std::tm& t = in.now;
    const std::string& bot = in.persona.botName;
    const Rgba cream = rgb(0xF3ECDF);
    Image img(750, 724, 0xF5, 0xF2, 0xF7);
    drawSakura(img, 22, 20, 15, rgb(0xF3D3DC, 110), rgb(0xE9ACBD, 110));
    drawSakura(img, 726, 26, 11, rgb(0xF3D3DC, 100), rgb(0xE9ACBD, 100));
    fillHGradient(img, {30, 40, 720, 420}, rgb(0x4E3C62), rgb(0x7E5F88));
    fillCircle(img, 646, 74, 92, kWhite.withAlpha(16));
    fillCircle(img, 700, 168, 52, kWhite.withAlpha(13));
    drawSakura(img, 656, 380, 19, rgb(0xF3E2E7, 46), rgb(0xFFECDC, 52));

    fillRoundRect(img, {56, 62, 94, 100}, 10, rgb(0xC9A468));
    std::string initial;
    if (!bot.empty()) initial = firstCodePoints(bot, 1);
    drawStringCv(img, f, initial, 75 - measureText(f, initial, 22) / 2, 90, 22, kWhite);
    drawStringCv(img, f, bot + "群管 / 棠纪 · 整点时光", 106, 89, 22, cream);
    const std::string zone = chimeZoneLabel(in.zone, in.utcOffset);
    drawStringCv(img, f, zone, 692 - measureText(f, zone, 22), 89, 22, cream);
    drawStringCv(img, f, "把时间，留给恰当的问候。", 56, 164, 42, cream);

    if (in.avatar && !in.avatar->empty()) drawCircleAvatar(img, *in.avatar, 614, 252, 64, 7);
    else drawAnimeAvatar(img, 614, 252, 64);
    drawSakura(img, 680, 318, 15, rgb(0xF3A9BC), rgb(0xFFD696));

    drawStringCv(img, f, fmt::format("{:02}:{:02}", t.tm_hour, 0), 48, 352, 140, cream);
    drawStringCv(img, f,
                 fmt::format("{}.{:02}.{:02} / {}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, chimeWeekday(t)), 58,
                 400, 26, rgb(0xD9CCE3));

    fillRoundRect(img, {30, 448, 720, 604}, 24, kWhite);
    fillRoundRect(img, {58, 488, 64, 552}, 3, rgb(0xC9A468));
    drawStringCv(img, f, "此刻的问候", 80, 504, 22, rgb(0x9A93A5));
    drawStringCv(img, f, fmt::format("现在是 {:02} 点整 · {}", t.tm_hour, chimeGreet(t)), 80, 570, 34, rgb(0x3A3442));
    drawSakura(img, 664, 526, 17, rgb(0xF3D3DC, 150), rgb(0xE9ACBD, 150));
    drawSakura(img, 692, 486, 10, rgb(0xF3D3DC, 120), rgb(0xE9ACBD, 120));

    fillRoundRect(img, {30, 624, 720, 676}, 26, rgb(0xEAE3EF));
    drawStringCv(img, f, "· " + bot + "群管 / 棠纪手帖", 58, 657, 20, rgb(0x857D96));
    const std::string stamp =
        fmt::format("{}-{:02}-{:02} {:02}:00 · {}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                    in.zone == kChinaZone ? std::string("北京时间") : in.zone);
    drawStringCv(img, f, stamp, 694 - measureText(f, stamp, 20), 657, 20, rgb(0x857D96));
    return img;
}

Result<std::string> renderChimeImage(const Font* font, const ChimeCardInput& in) {
    auto img = drawChimeCard(font, in);
    if (!img) return std::unexpected(img.error());
    return platform::encodeJpeg(*img, 90);
}

}  // namespace orvinex::engage::render
