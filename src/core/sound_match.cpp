#include "core/sound_match.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "core/text_fold.hpp"

namespace orvinex::core {

namespace {
// Letters that ads put for a syllable.
constexpr std::pair<char32_t, std::string_view> kLetters[] = {
    {U'v', "wei"}, {U'w', "wei"}, {U'q', "qun"}, {U'j', "jia"}, {U'x', "xin"},
};

uint32_t pairKey(platform::Syllable a, platform::Syllable b) { return static_cast<uint32_t>(a) << 16 | b; }

bool shares(std::span<const platform::Syllable> a, std::span<const platform::Syllable> b) {
    for (auto x : a)
        for (auto y : b)
            if (x == y) return true;
    return false;
}
}  // namespace

SoundMatcher::SoundMatcher(const std::vector<std::string>& fuzzy, const std::vector<std::string>& soundWords,
                           const platform::PinyinTable& table)
    : table_(table) {
    for (const auto& [c, letters] : kLetters)
        if (auto s = table.find(letters)) letters_[c] = *s;
    auto add = [&](const std::string& w, bool soundWord) {
        std::u32string f = foldText(w);
        if (f.size() < 2) return;
        std::size_t syllables = 0;
        for (char32_t c : f) syllables += table.readings(c).empty() ? 0 : 1;
        if (!soundWord && syllables < kSoundSyllables) return;
        platform::Syllable l0 = 0, l1 = 0;
        auto first = sounds(f[0], l0), second = sounds(f[1], l1);
        if (first.empty() || second.empty()) return;  // a word must begin with two sounds to be found by them
        const auto index = static_cast<uint32_t>(words_.size());
        for (auto a : first)
            for (auto b : second) {
                auto& list = bySound_[pairKey(a, b)];
                if (list.empty() || list.back() != index) list.push_back(index);
            }
        words_.push_back({w, std::move(f), soundWord});
    };
    for (const auto& w : soundWords) add(w, true);
    for (const auto& w : fuzzy) add(w, false);
}

std::span<const platform::Syllable> SoundMatcher::sounds(char32_t c, platform::Syllable& letter) const {
    auto r = table_.readings(c);
    if (!r.empty()) return r;
    if (auto it = letters_.find(c); it != letters_.end()) {
        letter = it->second;
        return {&letter, 1};
    }
    return {};
}

bool SoundMatcher::spanMatches(std::u32string_view text, std::size_t at, std::size_t w) const {
    const std::u32string& word = words_[w].folded;
    if (at + word.size() > text.size()) return false;
    bool own = false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char32_t t = text[at + i], c = word[i];
        if (t == c) {
            own = true;
            continue;
        }
        platform::Syllable a = 0, b = 0;
        if (!shares(sounds(t, a), sounds(c, b))) return false;
    }
    // Only a span that differs from the word as typed is the sound's to find.
    return own && text.substr(at, word.size()) != word;
}

SoundMatcher::Hit SoundMatcher::match(std::u32string_view text) const {
    std::size_t best = words_.size();
    for (std::size_t at = 0; at + 1 < text.size(); ++at) {
        platform::Syllable l0 = 0, l1 = 0;
        const auto second = sounds(text[at + 1], l1);
        if (second.empty()) continue;
        for (auto a : sounds(text[at], l0))
            for (auto b : second) {
                auto it = bySound_.find(pairKey(a, b));
                if (it == bySound_.end()) continue;
                for (uint32_t w : it->second)
                    if (w < best && spanMatches(text, at, w)) best = w;
            }
        if (best < words_.size()) return {words_[best].text, words_[best].soundWord};
    }
    return {};
}

namespace {
struct SoundPool {
    std::mutex mu;
    std::map<std::pair<std::vector<std::string>, std::vector<std::string>>, std::weak_ptr<const SoundMatcher>> byLists;
};
}  // namespace

std::shared_ptr<const SoundMatcher> sharedSoundMatcher(const std::vector<std::string>& fuzzy,
                                                       const std::vector<std::string>& soundWords, std::string* why) {
    const platform::PinyinTable* table = platform::PinyinTable::shared(why);
    if (!table) return nullptr;
    static SoundPool pool;
    std::lock_guard lock(pool.mu);
    auto key = std::make_pair(fuzzy, soundWords);
    if (auto it = pool.byLists.find(key); it != pool.byLists.end())
        if (auto kept = it->second.lock()) return kept;
    std::erase_if(pool.byLists, [](const auto& e) { return e.second.expired(); });
    auto made = std::make_shared<const SoundMatcher>(fuzzy, soundWords, *table);
    pool.byLists[std::move(key)] = made;
    return made;
}

}  // namespace orvinex::core
