#pragma once
// The four card images: the reply card, the check-in card, the ranking card and the chime
// card. Each draws on a canvas of its own from what it is given (the font, avatars already
// loaded, the words and the time) and returns the canvas or the JPEG bytes.

#include <cstdint>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engage/render/kit.hpp"

namespace orvinex::engage::render {

// The persona words the cards are written with.
struct Persona {
    std::string botName = "雾橙";
    std::string brand = "Lumeris";
};

// ---- reply card ----
struct ReplyHead {
    std::string title;
    std::vector<std::string> body;
};
// The card's title and body lines from a reply text (after brand substitution).
ReplyHead parseReplyHead(std::string_view text, const Persona& persona);

// One laid-out body line: 0 text, 1 divider, 2 blank, 3 pill row.
struct RLine {
    int kind = 0;
    std::string s;
};
struct ReplyLayout {
    std::string headline;  // empty: none
    std::vector<RLine> lines;
    int fontSize = 30;
    int lineHeight = 51;
    int bodyHeight = 0;
    bool cut = false;  // lines beyond the height cap were left out
};
// The body height above which the card is cut (after the three shrinks) with "…".
inline constexpr int kMaxReplyBody = 4000;
ReplyLayout layoutReply(const ReplyHead& head);

struct ReplyCardInput {
    std::string text;
    Persona persona;
    const Image* avatar = nullptr;  // the bot's avatar, or none (the drawn face)
    std::tm now{};
};
Result<Image> drawReplyCard(const Font* font, const ReplyCardInput& in);
// The card as JPEG (quality 92); "图片回复资源缺失" without a font.
Result<std::string> renderReplyImage(const Font* font, const ReplyCardInput& in);

// ---- check-in card ----
struct CheckinCardInput {
    Persona persona;
    const Image* avatar = nullptr;
    int64_t rank = 0;
    int64_t streak = 0;
    int64_t total = 0;
    std::string time;  // HH:MM:SS
    int64_t todayCount = 0;
    std::tm now{};
    std::string who;  // the member's card or nickname and number, shown with the rank
};
Result<Image> drawCheckinCard(const Font* font, const CheckinCardInput& in);
// JPEG quality 90; "字体缺失" without a font.
Result<std::string> renderCheckinImage(const Font* font, const CheckinCardInput& in);

// ---- ranking card ----
struct RankEntry {
    int64_t uid = 0;
    int64_t count = 0;
    std::string name;
    const Image* avatar = nullptr;
};
struct RankCardInput {
    std::string title;
    std::string unit;  // " 条" or " 人"
    std::vector<RankEntry> entries;
};
Result<Image> drawRankCard(const Font* font, const RankCardInput& in);
// JPEG quality 90; "字体缺失" without a font.
Result<std::string> renderRankImage(const Font* font, const RankCardInput& in);

// ---- chime card ----
// "星期日" … "星期六".
std::string chimeWeekday(const std::tm& t);
// The greeting of the hour ("清晨好" …).
std::string chimeGreet(const std::tm& t);
// The zone as the card names it: "北京时间 · UTC+8" for Asia/Shanghai, else the zone's name
// and its offset ("Europe/Berlin · UTC+1").
std::string chimeZoneLabel(const std::string& zone, std::chrono::seconds utcOffset);
struct ChimeCardInput {
    Persona persona;
    const Image* avatar = nullptr;
    std::tm now{};
    std::string zone{"Asia/Shanghai"};
    std::chrono::seconds utcOffset{std::chrono::hours(8)};
};
Result<Image> drawChimeCard(const Font* font, const ChimeCardInput& in);
// JPEG quality 90; "字体未加载" without a font.
Result<std::string> renderChimeImage(const Font* font, const ChimeCardInput& in);

}  // namespace orvinex::engage::render
