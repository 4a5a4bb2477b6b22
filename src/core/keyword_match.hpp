#pragma once
// Matching a message against a group's word lists: exact words hit when the whole text
// equals them, fuzzy words when they occur anywhere; both ignore letter case. Words are
// compared in the comparison form of core/text_fold.hpp as well, so spaces, symbols,
// full-width or traditional characters put into a word do not hide it; words too short to
// compare safely that way (one character, or two ASCII letters or digits) and words made only
// of removed characters are matched as typed only (in the typed form: width, compatibility
// forms and case still fold). The matcher is built once per word list
// and shared by every group with the same lists; its cost per message does not grow with
// the number of words.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/word_automaton.hpp"

namespace orvinex::core {

inline constexpr std::string_view kExactKind = "精准词";
inline constexpr std::string_view kFuzzyKind = "模糊词";

struct WordHit {
    std::string word;  // empty: no hit
    std::string_view kind;
};

// Of an earlier message only the last this many code points of its comparison form need be
// kept for matchSpread: a fuzzy word continued in the next message starts there. Exact
// words are matched over messages up to this length.
inline constexpr std::size_t kSpreadTail = 64;

// A hit of words spread over a sender's last messages.
struct SpreadHit {
    std::string word;  // empty: no hit
    std::string_view kind;
    std::size_t firstPart = 0;  // index in `earlier` of the oldest message holding part of it
};

class WordMatcher {
public:
    // How words are compared: in the comparison form where they are long enough (the
    // matcher of the groups); for measurements, every word only as typed, or every word in
    // the comparison form however short.
    enum class Compare { Folded, AsTyped, FoldedAll };

    WordMatcher(const std::vector<std::string>& precise, const std::vector<std::string>& fuzzy,
                Compare compare = Compare::Folded);

    // The first exact word (in list order) equal to the text; otherwise the first fuzzy word
    // (in list order) that occurs in it.
    WordHit match(std::string_view text) const;
    // The same, leaving the text's comparison form in `folded`.
    WordHit match(std::string_view text, std::u32string& folded) const;

    // Words spread over messages: `earlier` are the comparison forms of the sender's recent
    // messages (oldest first), `current` that of the new message, which hit nothing alone.
    // A fuzzy word hits when it occurs in the joined forms and ends in the current message;
    // an exact word when it equals the joined forms of the last few messages. Only words
    // compared in the comparison form take part.
    SpreadHit matchSpread(std::span<const std::u32string_view> earlier, std::u32string_view current) const;

    // Whether any word is compared in the comparison form (else matchSpread finds nothing).
    bool folds() const { return !foldedFuzzy_.empty() || !foldedExact_.empty(); }

    const std::vector<std::string>& precise() const { return precise_; }
    const std::vector<std::string>& fuzzy() const { return fuzzy_; }

private:
    std::vector<std::string> precise_;
    std::vector<std::string> fuzzy_;
    std::unordered_map<std::u32string, int32_t> typedExact_;   // typed form → lowest index
    std::unordered_map<std::u32string, int32_t> foldedExact_;  // comparison form → lowest index
    WordAutomaton typedFuzzy_;                                 // typed forms of the short words
    WordAutomaton foldedFuzzy_;                                // comparison forms
    std::vector<uint32_t> foldedLength_;                       // per fuzzy index, in code points
    bool foldText_;
};

// Whether a word is compared only as typed: its comparison form is empty, one character, or
// at most two ASCII characters.
bool matchedAsTyped(std::u32string_view folded);

// The matcher of these lists, shared with every other holder of equal lists while any of
// them keeps it.
std::shared_ptr<const WordMatcher> sharedMatcher(const std::vector<std::string>& precise,
                                                 const std::vector<std::string>& fuzzy);

// A caught word as the bot may quote it: its first character and, from five characters on,
// its middle one are shown, every other character is "*" ("加群领红包" → "加*领**").
std::string maskWord(std::string_view word);

}  // namespace orvinex::core
