#include "base/strings.hpp"

#include <charconv>

#include <fmt/format.h>
#include <utf8proc.h>

namespace orvinex {

bool isSpace(char32_t cp) {
    switch (cp) {
        case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
        case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

namespace {
// Byte length of the last code point that ends at `end`.
std::size_t lastCodePointStart(std::string_view s, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return start;
}
}  // namespace

std::string_view trimView(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!isSpace(decodeUtf8(s, next))) break;
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = lastCodePointStart(s, end);
        std::size_t pos = start;
        char32_t cp = decodeUtf8(s, pos);
        if (pos != end || !isSpace(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string trim(std::string_view s) { return std::string(trimView(s)); }

std::string_view trimChars(std::string_view s, std::string_view chars) {
    std::size_t b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(chars);
    return s.substr(b, e - b + 1);
}

std::vector<std::string> splitAny(std::string_view s, const std::vector<std::string_view>& separators) {
    std::vector<std::string> out;
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        std::size_t matched = 0;
        for (auto sep : separators) {
            if (!sep.empty() && s.substr(i, sep.size()) == sep) { matched = sep.size(); break; }
        }
        if (matched) {
            out.emplace_back(s.substr(start, i - start));
            i += matched;
            start = i;
        } else {
            ++i;
        }
    }
    out.emplace_back(s.substr(start));
    return out;
}

std::vector<std::string> fields(std::string_view s) {
    std::vector<std::string> out;
    std::size_t pos = 0, wordStart = std::string_view::npos;
    while (pos < s.size()) {
        std::size_t at = pos;
        bool space = isSpace(decodeUtf8(s, pos));
        if (space) {
            if (wordStart != std::string_view::npos) out.emplace_back(s.substr(wordStart, at - wordStart));
            wordStart = std::string_view::npos;
        } else if (wordStart == std::string_view::npos) {
            wordStart = at;
        }
    }
    if (wordStart != std::string_view::npos) out.emplace_back(s.substr(wordStart));
    return out;
}

bool endsWith(std::string_view s, std::string_view p) { return s.ends_with(p); }
bool contains(std::string_view s, std::string_view n) { return s.find(n) != std::string_view::npos; }

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = s.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(s.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

char32_t decodeUtf8(std::string_view s, std::size_t& pos) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data()) + pos;
    if (p[0] < 0x80) {
        pos += 1;
        return p[0];
    }
    utf8proc_int32_t cp = -1;
    const utf8proc_ssize_t len = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    if (len <= 0 || cp < 0) {
        pos += 1;
        return 0xFFFD;
    }
    pos += static_cast<std::size_t>(len);
    return static_cast<char32_t>(cp);
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
        return;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = cp <= 0x10FFFF ? utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf) : 0;
    if (n <= 0) n = utf8proc_encode_char(0xFFFD, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::vector<char32_t> codePoints(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) out.push_back(decodeUtf8(s, pos));
    return out;
}

std::size_t countCodePoints(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < s.size(); ++n) decodeUtf8(s, pos);
    return n;
}

std::string firstCodePoints(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < s.size(); ++i) decodeUtf8(s, pos);
    return std::string(s.substr(0, pos));
}

std::string validUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) appendUtf8(out, decodeUtf8(s, pos));
    return out;
}

char32_t lowerCodePoint(char32_t cp) {
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
    // CJK ideographs, kana and Hangul have no case: skip the table for the common case.
    if ((cp >= 0x3040 && cp < 0xA000) || (cp >= 0xAC00 && cp < 0xD7A4)) return cp;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

std::string toLower(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t pos = 0;
    while (pos < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            ++pos;
            continue;
        }
        std::size_t at = pos;
        char32_t cp = decodeUtf8(s, pos);
        char32_t lower = lowerCodePoint(cp);
        if (lower == cp && !(cp == 0xFFFD && pos - at == 1)) out.append(s.data() + at, pos - at);
        else appendUtf8(out, lower);
    }
    return out;
}

std::u32string lowerCodePoints(std::string_view s) {
    std::u32string out;
    lowerCodePointsInto(s, out);
    return out;
}

void lowerCodePointsInto(std::string_view s, std::u32string& out) {
    out.clear();
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
            ++pos;
        } else {
            out.push_back(lowerCodePoint(decodeUtf8(s, pos)));
        }
    }
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

std::optional<int64_t> parseInt64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t start = (s[0] == '+') ? 1 : 0;
    if (start == 1 && (s.size() == 1 || s[1] == '-')) return std::nullopt;
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<int64_t> parseCommandNumber(std::string_view s) {
    std::string ascii;
    ascii.reserve(s.size());
    // U+FF10..U+FF19 are EF BC 90..99 in UTF-8.
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xEF && static_cast<unsigned char>(s[i + 1]) == 0xBC &&
            static_cast<unsigned char>(s[i + 2]) >= 0x90 && static_cast<unsigned char>(s[i + 2]) <= 0x99) {
            ascii += static_cast<char>('0' + (static_cast<unsigned char>(s[i + 2]) - 0x90));
            i += 2;
        } else {
            ascii += s[i];
        }
    }
    return parseInt64(trimView(ascii));
}

std::string quoteText(std::string_view s) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t at = pos;
        char32_t cp = decodeUtf8(s, pos);
        if (cp == 0xFFFD && pos - at == 1 && static_cast<unsigned char>(s[at]) >= 0x80) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[at]));
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\v': out += "\\v"; break;
            default:
                if (cp < 0x20 || cp == 0x7F) out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
                else if (cp >= 0x80 && (cp < 0xA0 || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
                                        cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF))
                    out += cp > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<unsigned>(cp))
                                       : fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
                else appendUtf8(out, cp);
        }
    }
    out += '"';
    return out;
}

}  // namespace orvinex
