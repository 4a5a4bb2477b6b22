/*
 * Turns group messages into what the relay compares and what it sends. For comparison, an official
 * message goes through offiNormText and a OneBot one through onebotNormText, which ends in the
 * same function, so the two results can be matched as plain strings. For sending, offiResolveAts
 * turns mentions into text segments first, and offiParseSegs then splits the list into one text
 * and its pictures. offiMDRender lays such a text out as Markdown. The functions keep no state
 * between calls apart from two compiled patterns.
 */
#include "offi/offi_text.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.hpp"

namespace orvinex::offi {

namespace {

const RE2& tagPattern() {
    static const RE2 pattern(R"(<@!?\w+>|<qqbot-at-user[^>]*>)");
    return pattern;
}

const RE2& cqPattern() {
    static const RE2 pattern(R"(\[CQ:[^\]]*\])");
    return pattern;
}

// Copies the original bytes of each kept character, using the position decodeUtf8 advances, so
// multi-byte characters stay intact.
std::string withoutSpace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t cp = decodeUtf8(text, pos);
        if (!isSpace(cp)) out.append(text.substr(start, pos - start));
    }
    return out;
}

// On failure `out` keeps its old value; zero counts as failure.
bool isNonZeroNumber(std::string_view s, int64_t& out) {
    auto v = parseInt64(s);
    if (!v || *v == 0) return false;
    out = *v;
    return true;
}

}  // namespace

std::string offiNormText(std::string_view text) {
    std::string s(text);
    // Tags go before the white space: "< @1>" is no tag here and ends as "<@1>", whereas the
    // reverse order would delete it.
    RE2::GlobalReplace(&s, tagPattern(), "");
    return withoutSpace(s);
}

std::string stripCQ(std::string_view raw) {
    std::string s(raw);
    RE2::GlobalReplace(&s, cqPattern(), "");
    return s;
}

std::string onebotNormText(const Message& segments, std::string_view raw) {
    // The raw text counts only when there are no segments; a list holding just pictures yields "".
    if (segments.empty()) return offiNormText(stripCQ(raw));
    std::string text;
    for (const auto& seg : segments)
        if (seg.type == "text") text += seg.data.get("text");
    return offiNormText(text);
}

// Must run before mentionTag's output is inserted, since it would defuse those tags too.
std::string defuseTags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '<') {
            std::string_view rest = text.substr(i + 1);
            if (startsWith(rest, "@") || asciiLower(rest.substr(0, 5)) == "qqbot") {
                out += "＜";
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string mentionTag(std::string_view openID) { return fmt::format("<qqbot-at-user id=\"{}\" />", openID); }

Message offiResolveAts(const Message& segments, const std::function<std::string(int64_t qq)>& lookup) {
    Message out;
    out.reserve(segments.size());
    for (const auto& seg : segments) {
        int64_t qq = 0;
        // An "at" such as "all" is no number, so it passes through and offiParseSegs later writes
        // "@all".
        if (seg.type == "at" && isNonZeroNumber(trimView(seg.data.get("qq")), qq)) {
            std::string open = lookup ? lookup(qq) : std::string();
            out.push_back(onebot::textSeg(open.empty() ? "@" + seg.data.get("qq") : mentionTag(open)));
            continue;
        }
        out.push_back(seg);
    }
    return out;
}

SplitMessage offiParseSegs(const Message& segments) {
    SplitMessage m;
    for (const auto& seg : segments) {
        if (seg.type == "text") {
            m.text += seg.data.get("text");
        } else if (seg.type == "at") {
            if (const std::string& qq = seg.data.get("qq"); !qq.empty()) m.text += "@" + qq;
        } else if (seg.type == "image") {
            std::string pic = seg.data.get("file");
            if (pic.empty()) pic = seg.data.get("url");
            if (!pic.empty()) m.pictures.push_back(std::move(pic));
        }
    }
    m.text = trim(m.text);
    return m;
}

ImgWH offiImgWH(std::string_view size) {
    std::string s = replaceAll(replaceAll(replaceAll(trim(size), "×", "*"), "X", "*"), "x", "*");
    const auto star = s.find('*');
    if (star == std::string::npos) return {};
    auto w = parseInt64(trimView(std::string_view(s).substr(0, star)));
    auto h = parseInt64(trimView(std::string_view(s).substr(star + 1)));
    if (!w || !h) return {};
    ImgWH r{*w, *h, false};
    // Out-of-range sizes keep their numbers with valid false: "50x100" gives 50, 100, false.
    r.valid = *w >= 100 && *w <= 2000 && *h >= 50 && *h <= 1500;
    return r;
}

std::string offiMDRender(std::string_view text, std::string_view topImg, std::string_view size,
                         std::string_view botName) {
    std::string out;
    if (!topImg.empty()) {
        ImgWH wh = offiImgWH(size);
        if (!wh.valid) wh = {640, 100, true};
        out += fmt::format("![top #{}px #{}px]({})\n\n", wh.width, wh.height, topImg);
    }
    out += fmt::format("# {}群管\n\n", botName);
    out += "***\n\n";
    std::size_t start = 0;
    // Runs once more after the last newline, so "a\n" gives "> a" and ">", and an empty text gives
    // a single ">".
    while (true) {
        const auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.empty()) out += ">\n";
        else out += fmt::format("> {}\n", line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::string cutText(std::string_view text, std::size_t n) {
    // Counts code points, not bytes; the mark comes on top of n, so "abcd" cut to 3 becomes
    // "abc…".
    if (countCodePoints(text) <= n) return std::string(text);
    return firstCodePoints(text, n) + "…";
}

}  // namespace orvinex::offi
