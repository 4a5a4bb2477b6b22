#pragma once
// A multi-word search over code points (Aho-Corasick): built once from a word list, it
// finds in one pass over a text the word of lowest list index that occurs in it, so its
// cost per text does not grow with the number of words.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvinex::core {

class WordAutomaton {
public:
    struct Word {
        std::u32string text;  // empty words are skipped
        int32_t index;        // position in the caller's list; the lowest found wins
    };
    struct Found {
        int32_t index = -1;   // -1: nothing found
        std::size_t end = 0;  // position just after the word's first occurrence
    };

    WordAutomaton() : nodes_(1) {}
    explicit WordAutomaton(const std::vector<Word>& words);

    bool empty() const { return nodes_.size() <= 1; }
    // The lowest-index word occurring in the text, among the occurrences that end at or
    // after `endFrom` (0: anywhere).
    Found find(std::u32string_view text, std::size_t endFrom = 0) const;

private:
    struct Node {
        int32_t fail = 0;
        int32_t best = -1;  // lowest index ending here or at any suffix state
        uint32_t edgeBegin = 0;
        uint32_t edgeCount = 0;
    };
    int32_t next(int32_t state, char32_t cp) const;
    int32_t rootNext(char32_t cp) const;

    std::vector<Node> nodes_;
    std::vector<std::pair<char32_t, int32_t>> edges_;  // sorted per node
    // Root transitions of the Basic Multilingual Plane, direct when the root is wide.
    std::vector<int32_t> rootDense_;
    // Which BMP code points start a word at all: most characters of a text start none.
    std::vector<uint64_t> rootBits_;
};

}  // namespace orvinex::core
