#include "base/strings.hpp"
#include "engage/render/cards.hpp"

#include <fmt/format.h>

namespace orvinex::engage::render {

namespace {

// The headline estimate: 17 per code point below 128, 32 per other.
int headlineWidth(std::string_view s) {
    int w = 0;
    std::size_t pos = 0;
    while (pos < s.size()) w += decodeUtf8(s, pos) < 128 ? 17 : 32;
    return w;
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

// Drops leading "·", "•", "・", "‧" and spaces.
std::string_view stripBullets(std::string_view s) {
    static constexpr std::string_view kMarks[] = {"·", "•", "・", "‧", " "};
    bool again = true;
    while (again && !s.empty()) {
        again = false;
        for (auto m : kMarks)
            if (s.starts_with(m)) {
                s.remove_prefix(m.size());
                again = true;
            }
    }
    return s;
}

constexpr int kLayoutWidth = 644;

}  // namespace

ReplyHead parseReplyHead(std::string_view text, const Persona& persona) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::vector<std::string> lines = splitLines(text);
    ReplyHead head;
    if (lines.size() >= 2 && !persona.brand.empty() && lines[0].starts_with(persona.brand) &&
        trimView(lines[1]) == "-") {
        head.title = std::string(stripBullets(trimView(std::string_view(lines[0]).substr(persona.brand.size()))));
        if (head.title.empty()) head.title = persona.botName + "回信";
        head.body.assign(lines.begin() + 2, lines.end());
        return head;
    }
    head.title = persona.botName + "回信";
    head.body = std::move(lines);
    return head;
}

ReplyLayout layoutReply(const ReplyHead& head) {
    ReplyLayout out;
    std::size_t first = 0;
    if (!head.body.empty()) {
        const std::string line = trim(head.body[0]);
        if (!line.empty() && line != "-" && headlineWidth(line) <= 620) {
            out.headline = line;
            first = 1;
        }
    }
    int fs = 30;
    for (int attempt = 0;; ++attempt) {
        const int lh = fs * 17 / 10;
        std::vector<RLine> lines;
        int height = 0;
        for (std::size_t i = first; i < head.body.size(); ++i) {
            const std::string line = trim(head.body[i]);
            if (line == "-") {
                lines.push_back({1, ""});
                height += 30;
            } else if (line.empty()) {
                lines.push_back({2, ""});
                height += lh / 2;
            } else if (estimateWidth(line, fs) > kLayoutWidth - 160) {
                for (auto& piece : wrapLines(line, kLayoutWidth, fs)) {
                    lines.push_back({0, std::move(piece)});
                    height += lh;
                }
            } else {
                lines.push_back({3, line});
                height += 68;
            }
        }
        if (lines.empty()) height = lh;
        out.fontSize = fs;
        out.lineHeight = lh;
        out.lines = std::move(lines);
        out.bodyHeight = height;
        if (height <= 2400 || attempt == 3) break;
        fs = fs * 9 / 10;
    }
    // A body taller than the cap is cut, so the card stays a sane size whatever the text.
    if (out.bodyHeight > kMaxReplyBody) {
        auto heightOf = [&](const RLine& l) {
            switch (l.kind) {
                case 1: return 30;
                case 2: return out.lineHeight / 2;
                case 3: return 68;
                default: return out.lineHeight;
            }
        };
        while (!out.lines.empty() && out.bodyHeight > kMaxReplyBody - out.lineHeight) {
            out.bodyHeight -= heightOf(out.lines.back());
            out.lines.pop_back();
        }
        out.lines.push_back({0, "…"});
        out.bodyHeight += out.lineHeight;
        out.cut = true;
    }
    return out;
}

namespace {
// The body's lines from `y` down: rules, half-line gaps, pills and text.
void drawReplyBody(Image& img, const Font& f, const ReplyLayout& lay, int y) {
    int pill = 0;
    for (const auto& line : lay.lines) {
        switch (line.kind) {
            case 1:
                drawDotLine(img, 62, 698, y + 15, rgb(0xFFDEEA));
                y += 30;
                break;
            case 2: y += lay.lineHeight / 2; break;
            case 3:
                drawPillRow(img, f, 80, y, 600, pill++, line.s);
                y += 68;
                break;
            default:
                drawStringCv(img, f, line.s, 58, y + lay.fontSize + 8, lay.fontSize, rgb(0x5E3C4A));
                y += lay.lineHeight;
                break;
        }
    }
}
}  // namespace

Result<Image> drawReplyCard(const Font* font, const ReplyCardInput& in) {
    if (!font) return fail("图片回复资源缺失");
    const Font& f = *font;
    const Persona& p = in.persona;
    const ReplyHead head = parseReplyHead(in.text, p);
    const ReplyLayout lay = layoutReply(head);
    const bool hasHeadline = !lay.headline.empty();
    const int E = lay.bodyHeight + (hasHeadline ? 94 : 0);
    const int W = 760, H = E + 444;
    Image img(W, H, 0xFF, 0xF5, 0xF9);

    fillHGradient(img, {0, 0, 760, 306}, rgb(0xFFEEF4), rgb(0xFFD9E8));
    fillCircle(img, 724, 54, 120, rgb(0xFFD0E0, 80));
    fillCircle(img, 30, E + 364, 140, rgb(0xFFDBE9, 70));
    struct Sp {
        int x, y, s, a;
    };
    const Sp sparkles[] = {{46, 96, 8, 200},  {24, 210, 6, 170},  {180, 40, 6, 170},     {300, 58, 7, 190},
                           {380, 150, 5, 160}, {470, 210, 6, 170}, {570, 250, 7, 160},    {700, 244, 6, 170},
                           {60, E + 254, 7, 180}, {710, E + 144, 8, 170}};
    for (const auto& s : sparkles) drawSparkle(img, s.x, s.y, s.s, kWhite.withAlpha(static_cast<uint8_t>(s.a)));
    fillCircle(img, 210, 70, 3, rgb(0xFFD68C, 160));
    fillCircle(img, 16, 150, 3, kWhite.withAlpha(190));
    drawSakura(img, 26, E + 274, 12, rgb(0xFFAFC8, 140), rgb(0xFFD68C, 140));
    drawSakura(img, 720, E + 204, 10, rgb(0xFFAFC8, 120), rgb(0xFFD68C, 120));
    drawEdgeDecor(img, W, H, 312, E + 368);

    fillCircle(img, 104, 162, 94, rgb(0xFFE0EA, 140));
    fillCircle(img, 104, 162, 87, rgb(0x9E5C6C));
    if (in.avatar && !in.avatar->empty()) drawCircleAvatar(img, *in.avatar, 104, 162, 75, 0);
    else drawAnimeAvatar(img, 104, 162, 75);
    drawSakura(img, 180, 238, 13, rgb(0xFF9EBD), rgb(0xFFD68C));

    const std::string sign = p.botName + "群管 · " + p.brand;
    drawStringCv(img, f, sign, 214, 116, 22, rgb(0xC48298));
    int ts = 72;
    while (ts > 40 && estimateWidth(head.title, ts) > 376) ts = ts * 9 / 10;
    drawStringCv(img, f, truncText(head.title, 376, ts), 214, 212, ts, rgb(0xCA4A6A));
    fillRoundRect(img, {214, 230, 424, 242}, 6, rgb(0xFFC4D6));
    fillRoundRect(img, {214, 230, 342, 242}, 6, rgb(0xFF85AB));
    drawSakura(img, 442, 236, 11, rgb(0xFF9EBD), rgb(0xFFD68C));
    drawStringCv(img, f, p.botName + "来啦，以下是本次内容～", 214, 286, 22, rgb(0xC48298));

    fillRoundRect(img, {30, 319, 730, E + 375}, 30, rgb(0xFCD6E4, 110));
    fillRoundRect(img, {30, 312, 730, E + 368}, 30, rgb(0xFFFCFD));

    int y = 340;
    if (hasHeadline) {
        drawHeart(img, 76, 370, 15, rgb(0xFF85AB));
        drawStringCv(img, f, lay.headline, 106, 382, 32, rgb(0x5E3C4A));
        drawDotLine(img, 62, 698, 414, rgb(0xFFDEEA));
        y = 434;
    }
    drawReplyBody(img, f, lay, y);

    fillHGradient(img, {30, E + 384, 730, E + 428}, rgb(0xFF8FB1), rgb(0xFFAFC7));
    drawSakura(img, 58, E + 406, 10, rgb(0x924A60), rgb(0xFFECC8));
    drawStringCv(img, f, sign, 80, E + 413, 18, rgb(0x7C3E54));
    const std::string stamp = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", in.now.tm_year + 1900, in.now.tm_mon + 1,
                                          in.now.tm_mday, in.now.tm_hour, in.now.tm_min);
    drawStringCv(img, f, stamp, 706 - measureText(f, stamp, 18), E + 413, 18, rgb(0x7C3E54));
    fillRect(img, {0, E + 438, 760, E + 444}, rgb(0xC47892));
    return img;
}

Result<std::string> renderReplyImage(const Font* font, const ReplyCardInput& in) {
    auto img = drawReplyCard(font, in);
    if (!img) return std::unexpected(img.error());
    return platform::encodeJpeg(*img, 92);
}

}  // namespace orvinex::engage::render
