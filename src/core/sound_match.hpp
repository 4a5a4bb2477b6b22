#pragma once
// Words matched by their sound: "薇信", "威信" and "v信" sound like "微信", "佳裙领洪包" like
// "加群领红包". The word and the message are compared in their comparison forms
// (core/text_fold.hpp), character by character through their toneless readings (every
// reading of a character with several; a few letters stand for the syllable ads use them
// for: v and w for wei, q for qun, j for jia, x for xin). A span of the message is a hit when
// every character shares a reading with the word's character there (or is that character)
// and at least one character is the word's own as typed: "大家为新年" sounds like jia-wei-xin
// but shares nothing with "加微信". The cost per message does not grow with the number of
// words beyond those that begin with the same two sounds.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/pinyin.hpp"

namespace orvinex::core {

// Fuzzy words with at least this many syllables are matched by sound; shorter ones only when
// the owner adds them as sound words.
inline constexpr std::size_t kSoundSyllables = 3;

class SoundMatcher {
public:
    // `fuzzy` words of kSoundSyllables syllables or more, and every one of `soundWords`.
    SoundMatcher(const std::vector<std::string>& fuzzy, const std::vector<std::string>& soundWords,
                 const platform::PinyinTable& table);

    struct Hit {
        std::string word;  // empty: none
        bool soundWord = false;  // one of the sound words (else a fuzzy word)
    };
    // The first hit in the comparison form of a message.
    Hit match(std::u32string_view folded) const;

    std::size_t size() const { return words_.size(); }

private:
    // A character's sounds: its readings, or the syllable a letter stands for.
    std::span<const platform::Syllable> sounds(char32_t c, platform::Syllable& letter) const;
    bool spanMatches(std::u32string_view text, std::size_t at, std::size_t w) const;

    struct Word {
        std::string text;
        std::u32string folded;
        bool soundWord;
    };
    const platform::PinyinTable& table_;
    std::vector<Word> words_;
    std::unordered_map<uint32_t, std::vector<uint32_t>> bySound_;  // the first two sounds → words
    std::unordered_map<char32_t, platform::Syllable> letters_;
};

// The matcher of these lists, shared while any holder keeps it; nullptr when the readings
// cannot be loaded (the reason is logged once by the caller through `why`).
std::shared_ptr<const SoundMatcher> sharedSoundMatcher(const std::vector<std::string>& fuzzy,
                                                       const std::vector<std::string>& soundWords,
                                                       std::string* why = nullptr);

}  // namespace orvinex::core
