#pragma once
// Matching a message against a group's word lists: exact words hit when the whole text
// equals them, fuzzy words when they occur anywhere; both ignore letter case. The
// matcher is built once per list change, so its cost per message does not grow with the
// number of words.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvinex::core {

inline constexpr std::string_view kExactKind = "精准词";
inline constexpr std::string_view kFuzzyKind = "模糊词";

struct WordHit {
    std::string word;  // empty: no hit
    std::string_view kind;
};

class WordMatcher {
public:
    WordMatcher(const std::vector<std::string>& precise, const std::vector<std::string>& fuzzy);

    // The first exact word (in list order) equal to the text; otherwise the first fuzzy word
    // (in list order) that occurs in it.
    WordHit match(std::string_view text) const;

private:
    struct Node {
        int32_t fail = 0;
        int32_t best = -1;  // lowest fuzzy index ending here or at any suffix state
        uint32_t edgeBegin = 0;
        uint32_t edgeCount = 0;
    };
    int32_t next(int32_t state, char32_t cp) const;
    int32_t rootNext(char32_t cp) const;

    std::vector<std::string> precise_;
    std::vector<std::string> fuzzy_;
    std::unordered_map<std::u32string, int32_t> exact_;  // lower-cased → lowest index
    std::vector<Node> nodes_;
    std::vector<std::pair<char32_t, int32_t>> edges_;  // sorted per node
    // Root transitions of the Basic Multilingual Plane, direct when the root is wide.
    std::vector<int32_t> rootDense_;
    // Which BMP code points start a word at all: most characters of a message start none.
    std::vector<uint64_t> rootBits_;
};

}  // namespace orvinex::core
