#pragma once
// Toneless pinyin readings of Chinese characters, every reading of a character that has
// several ("行" is hang, xing and heng), from libpinyin's tables. The table is read from the
// library once (about 15 ms) and kept as a flat array; looking a character up costs nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvinex::platform {

// A syllable without its tone ("wei"), numbered within the table.
using Syllable = uint16_t;

class PinyinTable {
public:
    // The table of the installed data; nullptr (and the reason in `why`) when the library or
    // its data cannot be read. Loaded on first use, shared afterwards.
    static const PinyinTable* shared(std::string* why = nullptr);

    // The readings of a character; empty for one that has none (not Chinese, or unknown).
    std::span<const Syllable> readings(char32_t cp) const;
    // The syllable's letters, and the number of letters spelled so.
    std::string_view text(Syllable s) const { return names_[s]; }
    std::optional<Syllable> find(std::string_view letters) const;

private:
    PinyinTable() = default;
    struct Span {
        uint32_t first = 0;
        uint16_t count = 0;
    };
    static constexpr char32_t kFirst = 0x3400, kLast = 0x9FFF;
    std::vector<Span> spans_;       // one per code point from kFirst to kLast
    std::vector<Syllable> pool_;
    std::vector<std::string> names_;
    friend struct PinyinLoader;
};

}  // namespace orvinex::platform
