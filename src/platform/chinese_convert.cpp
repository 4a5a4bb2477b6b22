#include "platform/chinese_convert.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <opencc/opencc.h>

#include "base/strings.hpp"

namespace orvinex::platform {

namespace {

// The ideograph blocks that hold traditional characters with a simplified form (CJK
// Extension A and the Unified Ideographs). Compatibility ideographs are mapped to these
// before they are looked up.
constexpr char32_t kFirst = 0x3400;
constexpr char32_t kLast = 0x9FFF;

struct Table {
    std::vector<char32_t> to;  // index cp - kFirst
    bool loaded = false;

    Table() {
        // The library reports failures as values; anything thrown anyway leaves the table
        // unloaded (no conversion) instead of failing the caller.
        try {
            load();
        } catch (...) {
            to.clear();
            loaded = false;
        }
    }

    void load() {
        opencc_t cc = opencc_open(OPENCC_DEFAULT_CONFIG_TRAD_TO_SIMP);
        if (cc == reinterpret_cast<opencc_t>(-1)) return;
        // One conversion of every character on a line of its own: a line holds no
        // phrase, so each character is converted alone.
        std::string in;
        in.reserve((kLast - kFirst + 1) * 4);
        for (char32_t cp = kFirst; cp <= kLast; ++cp) {
            appendUtf8(in, cp);
            in += '\n';
        }
        char* converted = opencc_convert_utf8(cc, in.data(), in.size());
        opencc_close(cc);
        if (converted == nullptr) return;
        std::string_view out(converted);
        to.resize(kLast - kFirst + 1);
        char32_t cp = kFirst;
        std::size_t pos = 0;
        while (pos < out.size() && cp <= kLast) {
            std::size_t end = out.find('\n', pos);
            if (end == std::string_view::npos) end = out.size();
            std::string_view line = out.substr(pos, end - pos);
            // Only one character for one: a conversion into several is left alone.
            std::size_t at = 0;
            char32_t first = line.empty() ? cp : decodeUtf8(line, at);
            to[cp - kFirst] = at == line.size() ? first : cp;
            ++cp;
            pos = end + 1;
        }
        opencc_convert_utf8_free(converted);
        // A short answer (it should never be) leaves the rest unchanged.
        for (; cp <= kLast; ++cp) to[cp - kFirst] = cp;
        loaded = true;
    }
};

const Table& table() {
    static const Table t;
    return t;
}

}  // namespace

char32_t simplifiedChar(char32_t cp) {
    if (cp < kFirst || cp > kLast) return cp;
    const Table& t = table();
    return t.loaded ? t.to[cp - kFirst] : cp;
}

bool simplifiedTablesLoaded() { return table().loaded; }

}  // namespace orvinex::platform
