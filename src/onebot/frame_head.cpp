/*
 * Walks a frame with a forward-only cursor, turning the values of three top-level keys into
 * `FrameHead` fields and stepping over the rest. `scanFrameHead` drives `Scanner` through key,
 * colon, value and separator; the tokens are views into the frame, and text is copied only for a
 * kept value or an escaped key. Broken structure ends the scan with false, while a wrong type for
 * "post_type" or "self_id" only clears `valid`. `mayAnswerOrBeat` is independent of the scanner: a
 * plain byte search that can rule a frame out without scanning it.
 */
#include "onebot/frame_head.hpp"

#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.hpp"

namespace orvinex::onebot {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Holds a view only, so the frame must outlive the scanner and the raw tokens it gives out. `at`,
// `eat` and `done` move past white space even when they return false; a failed token is not
// rewound, so callers stop there.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    void skipSpace() {
        while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
    }
    bool at(char c) {
        skipSpace();
        return i_ < s_.size() && s_[i_] == c;
    }
    bool eat(char c) {
        if (!at(c)) return false;
        ++i_;
        return true;
    }
    bool done() {
        skipSpace();
        return i_ == s_.size();
    }

    // A string token starting at the current '"': its raw text including the quotes, and
    // whether it holds an escape.
    bool stringToken(std::string_view& raw, bool& escaped) {
        if (!at('"')) return false;
        const std::size_t start = i_;
        std::size_t p = start + 1, end;
        while (true) {
            const void* q = std::memchr(s_.data() + p, '"', s_.size() - p);
            if (!q) return false;
            end = static_cast<std::size_t>(static_cast<const char*>(q) - s_.data());
            // A quote after an odd run of backslashes belongs to the string.
            std::size_t k = end;
            while (k > start + 1 && s_[k - 1] == '\\') --k;
            // An even run means the backslashes escape each other and the quote closes the string:
            // `"a\\"` ends at its last quote (run of 2), while in `"a\"b"` the middle quote (run
            // of 1) is passed over. The count stops at the opening quote.
            if ((end - k) % 2 == 0) break;
            p = end + 1;
        }
        escaped = std::memchr(s_.data() + start + 1, '\\', end - start - 1) != nullptr;
        i_ = end + 1;
        raw = s_.substr(start, i_ - start);
        return true;
    }

    // The string's value; escapes are resolved by the JSON library (rare on these keys).
    static bool stringValue(std::string_view raw, bool escaped, std::string& out) {
        if (!escaped) {
            out.assign(raw.substr(1, raw.size() - 2));
            return true;
        }
        // The raw token with its quotes is a complete JSON document, so the parser can take it
        // alone.
        auto j = parseJson(raw);
        if (!j || !j->is_string()) return false;
        out = j->get<std::string>();
        return true;
    }

    // Skips one value of any kind; its raw text for scalars.
    bool skipValue(std::string_view& raw) {
        skipSpace();
        if (i_ >= s_.size()) return false;
        const std::size_t start = i_;
        const char c = s_[i_];
        if (c == '"') {
            bool escaped;
            return stringToken(raw, escaped);
        }
        if (c == '{' || c == '[') {
            // One counter serves both kinds of bracket, so `{"a":[1]}` goes 1, 2, 1, 0 and ends
            // there. Whether the kinds match is not checked.
            int depth = 0;
            while (i_ < s_.size()) {
                const char d = s_[i_];
                // Strings are taken whole, so that a bracket inside one, as in `{"a":"}"}`, does
                // not change the depth.
                if (d == '"') {
                    std::string_view ignored;
                    bool escaped;
                    if (!stringToken(ignored, escaped)) return false;
                    continue;
                }
                ++i_;
                if (d == '{' || d == '[') ++depth;
                else if ((d == '}' || d == ']') && --depth == 0) {
                    raw = s_.substr(start, i_ - start);
                    return true;
                }
            }
            return false;
        }
        while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && !isSpace(s_[i_])) ++i_;
        raw = s_.substr(start, i_ - start);
        // An empty scalar, as in `{"a":}`, fails here, so a successful call always yields at least
        // one character; `scanFrameHead` relies on this when it reads `raw.front()`.
        return !raw.empty();
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

enum class Key { Other, Echo, PostType, SelfId };

Key keyOf(std::string_view raw, bool escaped) {
    std::string unescaped;
    std::string_view name = raw.substr(1, raw.size() - 2);  // a key is rarely escaped: no copy then
    if (escaped) {
        if (!Scanner::stringValue(raw, escaped, unescaped)) return Key::Other;
        name = unescaped;
    }
    if (name == "echo") return Key::Echo;
    if (name == "post_type") return Key::PostType;
    if (name == "self_id") return Key::SelfId;
    return Key::Other;
}

// A JSON integer that fits 64 bits signed; anything else (fraction, exponent, overflow) is not.
bool integerValue(std::string_view raw, int64_t& out) {
    // Refused before parsing, since `from_chars` would read 1 from `1.5` and store it in `out`
    // before the end check below could reject the text.
    if (raw.find_first_of(".eE") != std::string_view::npos) return false;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), out);
    return ec == std::errc() && end == raw.data() + raw.size();
}

}  // namespace

// Does not reset `head`, so pass a fresh one. After a type error the scan goes on, which lets a
// later "echo" still be read; when a key repeats, a later usable value replaces the earlier one.
bool scanFrameHead(std::string_view frame, FrameHead& head) {
    Scanner s(frame);
    if (!s.eat('{')) return false;
    if (s.eat('}')) return s.done();
    while (true) {
        std::string_view rawKey;
        bool escapedKey;
        if (!s.stringToken(rawKey, escapedKey) || !s.eat(':')) return false;
        const Key key = keyOf(rawKey, escapedKey);
        std::string_view raw;
        if (!s.skipValue(raw)) return false;
        const char first = raw.front();
        switch (key) {
        case Key::Echo:
            head.echoSeen = true;
            if (first == '"') {
                if (!Scanner::stringValue(raw, raw.find('\\') != std::string_view::npos, head.echoKey)) return false;
            } else if (first == '{') {
                // The extra byte keeps an object apart from the string echo "{}", whose key is
                // just those two characters.
                head.echoKey = "{}\x01";
            } else if (first == '[') {
                head.echoKey = "[]\x01";
            } else {
                // Scalars keep their JSON text, so the number 17 and the string "17" give the same
                // key.
                head.echoKey.assign(raw);
            }
            break;
        case Key::PostType:
            if (first == '"') {
                head.postTypeSeen = true;
                if (!Scanner::stringValue(raw, raw.find('\\') != std::string_view::npos, head.postType)) return false;
            } else if (raw != "null") {
                head.valid = false;
            }
            break;
        case Key::SelfId:
            if (raw != "null" && !integerValue(raw, head.selfId)) head.valid = false;
            break;
        case Key::Other:
            break;
        }
        // After a comma the loop demands another key, so a trailing comma as in `{"a":1,}` fails.
        if (s.eat(',')) continue;
        if (s.eat('}')) return s.done();
        return false;
    }
}

bool mayAnswerOrBeat(std::string_view frame) {
    // The closing quote is part of the match, so "echoes" does not count. Position is not looked
    // at: the word may be a nested key or a value, so true means only that the frame is worth a
    // closer look.
    const auto wordAt = [frame](std::size_t i) {
        const std::string_view rest = frame.substr(i);
        return rest.starts_with("\"echo\"") || rest.starts_with("\"meta_event\"");
    };
    const char* const p = frame.data();
    const std::size_t n = frame.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    // One pass, 16 bytes at a step: only a quote followed by 'e' or 'm' is looked at closer.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i e = _mm_set1_epi8('e');
    const __m128i m = _mm_set1_epi8('m');
    // The second load reads bytes i+1 to i+16, so 17 bytes must remain. With n = 17 one step runs
    // and the loop below checks the last byte.
    for (; i + 17 <= n; i += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
        auto starts = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(here, quote), _mm_or_si128(_mm_cmpeq_epi8(next, e), _mm_cmpeq_epi8(next, m)))));
        // Bit k stands for a candidate at i + k. Each round tests the lowest set bit and then
        // clears it: for binary 10010, offset 1 and then 4.
        for (; starts != 0; starts &= starts - 1)
            if (wordAt(i + static_cast<std::size_t>(__builtin_ctz(starts)))) return true;
    }
#endif
    // Covers the last bytes, at most 16 after the vector loop, or the whole frame when SSE2 is not
    // available.
    for (; i < n; ++i)
        if (p[i] == '"' && wordAt(i)) return true;
    return false;
}

}  // namespace orvinex::onebot
