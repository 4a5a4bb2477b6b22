// The sound-alike matching: its cost per message with 100 and 10,000 words, and what it
// catches and wrongly catches. The ads are the advertising words of bench/data/ad_words.txt
// written with other characters of the same sound (all but one character replaced, so each
// still shares one with the word); the ordinary messages are bench/data/chat_corpus.txt.

#include <filesystem>
#include <fstream>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>

#include <benchmark/benchmark.h>

#include "base/strings.hpp"
#include "core/sound_match.hpp"
#include "core/text_fold.hpp"
#include "platform/pinyin.hpp"

namespace {

using namespace orvinex;
namespace fs = std::filesystem;

fs::path dataDir() { return fs::path(__FILE__).parent_path() / "data"; }

std::vector<std::string> readLines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

const platform::PinyinTable& table() { return *platform::PinyinTable::shared(); }

// Characters of everyday chat by their only reading, for writing a word with others of the
// same sound as spammers do (with common characters, not rare ones).
const std::map<platform::Syllable, std::vector<char32_t>>& homophones() {
    static const auto byReading = [] {
        std::set<char32_t> common;
        for (const auto& line : readLines(dataDir() / "chat_corpus.txt"))
            for (char32_t c : codePoints(line)) common.insert(c);
        std::map<platform::Syllable, std::vector<char32_t>> m;
        for (char32_t c : common)
            if (auto r = table().readings(c); r.size() == 1) m[r[0]].push_back(c);
        return m;
    }();
    return byReading;
}

std::size_t syllables(const std::string& w) {
    std::size_t n = 0;
    for (char32_t c : core::foldText(w)) n += table().readings(c).empty() ? 0 : 1;
    return n;
}

std::string disguise(const std::string& word, std::mt19937& rng) {
    const std::vector<char32_t> cps = codePoints(word);
    const std::size_t keep = rng() % cps.size();
    std::string out;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        char32_t c = cps[i];
        auto r = table().readings(c);
        if (i != keep && !r.empty()) {
            auto found = homophones().find(r[0]);
            if (found == homophones().end()) {
                appendUtf8(out, c);
                continue;
            }
            const auto& same = found->second;
            for (int tries = 0; tries < 8 && same.size() > 1; ++tries)
                if (char32_t other = same[rng() % same.size()]; other != cps[i]) {
                    c = other;
                    break;
                }
        }
        appendUtf8(out, c);
    }
    return out;
}

std::string randomHan(std::mt19937& rng, int chars) {
    std::string s;
    for (int i = 0; i < chars; ++i) appendUtf8(s, 0x4E00 + rng() % 3000);
    return s;
}

void BM_SoundMatch(benchmark::State& state) {
    std::mt19937 rng(7);
    std::vector<std::string> fuzzy = readLines(dataDir() / "ad_words.txt");
    while (static_cast<int64_t>(fuzzy.size()) < state.range(0)) fuzzy.push_back(randomHan(rng, 3 + rng() % 3));
    core::SoundMatcher m(fuzzy, {"微信"}, table());
    std::vector<std::u32string> messages;
    for (const auto& line : readLines(dataDir() / "chat_corpus.txt")) messages.push_back(core::foldText(line));
    std::size_t i = 0, hits = 0;
    for (auto _ : state) {
        hits += !m.match(messages[i++ % messages.size()]).word.empty();
        benchmark::DoNotOptimize(hits);
    }
    state.counters["words"] = static_cast<double>(m.size());
}
BENCHMARK(BM_SoundMatch)->Arg(100)->Arg(10000);

// Not a timing: the share of disguised ads caught and of ordinary messages caught.
void BM_SoundQuality(benchmark::State& state) {
    std::mt19937 rng(11);
    const auto words = readLines(dataDir() / "ad_words.txt");
    core::SoundMatcher m(words, {}, table());
    std::size_t ads = 0, caught = 0, plain = 0, wrong = 0;
    for (auto _ : state) {
        for (const auto& w : words) {
            if (syllables(w) < core::kSoundSyllables) continue;
            for (int k = 0; k < 3; ++k) {
                const std::string written = disguise(w, rng);
                if (written == w) continue;  // no everyday homophone: the plain matching's case
                const std::string ad = "快来" + written + "吧";
                ++ads;
                const bool hit = !m.match(core::foldText(ad)).word.empty();
                caught += hit;
                if (!hit && std::getenv("SHOW_MISSES")) std::fprintf(stderr, "missed %s (%s)\n", ad.c_str(), w.c_str());
            }
        }
        for (const auto& line : readLines(dataDir() / "chat_corpus.txt")) {
            ++plain;
            wrong += !m.match(core::foldText(line)).word.empty();
        }
    }
    state.counters["ads"] = static_cast<double>(ads);
    state.counters["ads_caught_pct"] = 100.0 * caught / std::max<std::size_t>(ads, 1);
    state.counters["plain"] = static_cast<double>(plain);
    state.counters["plain_caught_pct"] = 100.0 * wrong / std::max<std::size_t>(plain, 1);
}
BENCHMARK(BM_SoundQuality)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
