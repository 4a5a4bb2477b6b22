#pragma once
// Text helpers. All texts are UTF-8; "characters" are Unicode code points.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvinex {

// Unicode white space (the ASCII controls, NEL, NBSP and the White_Space separators).
bool isSpace(char32_t cp);

// Trims Unicode white space at both ends.
std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);
// Trims the given ASCII characters at both ends.
std::string_view trimChars(std::string_view s, std::string_view chars);

// Splits at any of the separators (each may be several bytes, e.g. "、"); empty pieces are kept.
std::vector<std::string> splitAny(std::string_view s, const std::vector<std::string_view>& separators);
// Splits at runs of white space; no empty pieces.
std::vector<std::string> fields(std::string_view s);

// Whether s begins with prefix. The first four bytes (the first Chinese character and a
// byte of the next) are compared inline before the library call: the command handlers
// test every message against many words, and nearly all of them differ right there.
inline bool startsWith(std::string_view s, std::string_view prefix) {
    const std::size_t n = prefix.size();
    if (s.size() < n) return false;
    if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, s.data(), 4);
        std::memcpy(&b, prefix.data(), 4);
        if (a != b) return false;
    }
    return n == 0 || std::memcmp(s.data(), prefix.data(), n) == 0;
}
// The text after a leading word, or nothing when the text does not begin with it.
inline std::optional<std::string_view> afterWord(std::string_view text, std::string_view word) {
    if (!startsWith(text, word)) return std::nullopt;
    return text.substr(word.size());
}
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// Decodes one code point at `pos` and advances it. Invalid bytes decode as U+FFFD,
// one byte at a time, so iteration always makes progress.
char32_t decodeUtf8(std::string_view s, std::size_t& pos);
void appendUtf8(std::string& out, char32_t cp);
std::vector<char32_t> codePoints(std::string_view s);
std::size_t countCodePoints(std::string_view s);
// The first n code points of s (all of s when it is shorter).
std::string firstCodePoints(std::string_view s, std::size_t n);
// Replaces invalid UTF-8 by U+FFFD.
std::string validUtf8(std::string_view s);

// Unicode-aware lower-casing (simple case mapping) through utf8proc.
std::string toLower(std::string_view s);
char32_t lowerCodePoint(char32_t cp);
// The lower-cased code points of a text.
std::u32string lowerCodePoints(std::string_view s);
// The same into `out` (replacing what it held), which keeps its room between calls.
void lowerCodePointsInto(std::string_view s, std::u32string& out);
std::string asciiLower(std::string_view s);

// Decimal parsing of a whole text (optional sign); nothing on any other input or overflow.
std::optional<int64_t> parseInt64(std::string_view s);
// The number of a command ("撤销操作６", "同意１"): full-width digits count as digits, white
// space around it is ignored.
std::optional<int64_t> parseCommandNumber(std::string_view s);

// The text in double quotes with escapes: quoteText("a\"b\n") == "\"a\\\"b\\n\"".
std::string quoteText(std::string_view s);

}  // namespace orvinex
