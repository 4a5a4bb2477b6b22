#include "core/text_fold.hpp"

#include <cstdint>
#include <vector>

#include <utf8proc.h>

#include "base/strings.hpp"
#include "platform/chinese_convert.hpp"

namespace orvinex::core {

namespace {

// Compatibility decomposition with case folding; invisible (default-ignorable) characters
// give nothing. Marks, which the decomposition splits off, are removed afterwards with the
// other non-letters.
constexpr auto kOptions =
    static_cast<utf8proc_option_t>(UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD | UTF8PROC_IGNORE);

bool kept(char32_t cp) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO: return true;
        default: return false;
    }
}

// The slow way, through the library: used to fill the table and for characters outside it.
void foldSlow(char32_t cp, std::u32string& out) {
    utf8proc_int32_t buf[32];
    int boundclass = 0;
    utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buf, 32, kOptions, &boundclass);
    if (n < 0 || n > 32) return;
    for (utf8proc_ssize_t i = 0; i < n; ++i) {
        auto c = static_cast<char32_t>(buf[i]);
        if (kept(c)) out.push_back(platform::simplifiedChar(c));
    }
}

// The typed form of a character: the same decomposition, with nothing removed but marks and
// invisible characters; what the comparison form drops (spaces, symbols, punctuation) is
// kept in its compatibility form.
void typedSlow(char32_t cp, std::u32string& out) {
    utf8proc_int32_t buf[32];
    int boundclass = 0;
    utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buf, 32, kOptions, &boundclass);
    if (n < 0 || n > 32) return;
    for (utf8proc_ssize_t i = 0; i < n; ++i) {
        auto c = static_cast<char32_t>(buf[i]);
        switch (utf8proc_category(buf[i])) {
            case UTF8PROC_CATEGORY_MN:
            case UTF8PROC_CATEGORY_MC:
            case UTF8PROC_CATEGORY_ME: continue;
            default: out.push_back(kept(c) ? platform::simplifiedChar(c) : c);
        }
    }
}

// The form of every character of the Basic Multilingual Plane. An entry is the single
// character it folds to, 0 for a removed character, or (kSeq | offset << 5 | length) for a
// longer form kept in `seqs` (ligatures, "㈱", Hangul syllables).
constexpr uint32_t kSeq = 0x80000000u;

struct FoldTable {
    std::vector<uint32_t> entry;
    std::vector<char32_t> seqs;

    explicit FoldTable(void (*fold)(char32_t, std::u32string&)) : entry(0x10000, 0), slow(fold) {
        std::u32string one;
        for (char32_t cp = 0; cp < 0x10000; ++cp) {
            if (cp >= 0xD800 && cp < 0xE000) continue;  // surrogates never arrive decoded
            one.clear();
            fold(cp, one);
            if (one.size() == 1) {
                entry[cp] = one[0];
            } else if (!one.empty()) {
                entry[cp] = kSeq | static_cast<uint32_t>(seqs.size()) << 5 | static_cast<uint32_t>(one.size());
                seqs.insert(seqs.end(), one.begin(), one.end());
            }
        }
    }
    void (*slow)(char32_t, std::u32string&);
};

const FoldTable& table() {
    static const FoldTable t(foldSlow);
    return t;
}

const FoldTable& typedTable() {
    static const FoldTable t(typedSlow);
    return t;
}

inline void appendFrom(const FoldTable& t, char32_t cp, std::u32string& out) {
    if (cp >= 0x10000) return t.slow(cp, out);
    uint32_t e = t.entry[cp];
    if (e == 0) return;
    if (!(e & kSeq)) {
        out.push_back(e);
        return;
    }
    uint32_t offset = (e & ~kSeq) >> 5, length = e & 31;
    out.append(t.seqs.data() + offset, length);
}

}  // namespace

void appendFolded(char32_t cp, std::u32string& out) { appendFrom(table(), cp, out); }

void foldTextInto(std::string_view text, std::u32string& out) {
    const FoldTable& t = table();
    out.clear();
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            ++pos;
            if (uint32_t e = t.entry[c]) out.push_back(e);
            continue;
        }
        std::size_t at = pos;
        char32_t cp = decodeUtf8(text, pos);
        if (cp == 0xFFFD && pos - at == 1) continue;  // an invalid byte
        appendFrom(t, cp, out);
    }
}

void foldTextInto(std::string_view text, std::u32string& folded, std::u32string& typed) {
    const FoldTable& t = table();
    const FoldTable& tt = typedTable();
    folded.clear();
    folded.reserve(text.size());
    typed.clear();
    typed.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            ++pos;
            typed.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
            if (uint32_t e = t.entry[c]) folded.push_back(e);
            continue;
        }
        std::size_t at = pos;
        char32_t cp = decodeUtf8(text, pos);
        if (cp == 0xFFFD && pos - at == 1) {  // an invalid byte
            typed.push_back(cp);
            continue;
        }
        appendFrom(tt, cp, typed);
        appendFrom(t, cp, folded);
    }
}

void typedFormInto(std::string_view text, std::u32string& out) {
    const FoldTable& tt = typedTable();
    out.clear();
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            ++pos;
            out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
            continue;
        }
        std::size_t at = pos;
        char32_t cp = decodeUtf8(text, pos);
        if (cp == 0xFFFD && pos - at == 1) out.push_back(cp);
        else appendFrom(tt, cp, out);
    }
}

std::u32string typedForm(std::string_view text) {
    std::u32string out;
    typedFormInto(text, out);
    return out;
}

std::u32string foldText(std::string_view text) {
    std::u32string out;
    foldTextInto(text, out);
    return out;
}

}  // namespace orvinex::core
