// Messages per second through the keyword matcher, with small and large word lists.

#include <random>

#include <benchmark/benchmark.h>

#include "base/strings.hpp"
#include "core/keyword_match.hpp"

namespace {

using orvinex::core::WordMatcher;

std::string randomHan(std::mt19937& rng, int chars) {
    std::string s;
    for (int i = 0; i < chars; ++i) {
        char32_t cp = 0x4E00 + rng() % 3000;
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// Arguments: number of fuzzy words; 0 plain (every word as typed, the matching without the
// comparison form) or 1 folded; 0 or 1 for a list that also holds short words (matched as
// typed beside the folded ones, so the folded matcher makes both passes).
void BM_Match(benchmark::State& state) {
    std::mt19937 rng(7);
    std::vector<std::string> fuzzy;
    for (int i = 0; i < state.range(0); ++i) fuzzy.push_back(randomHan(rng, 2 + rng() % 3));
    if (state.range(2)) fuzzy.insert(fuzzy.end(), {"qq", "vx", "草", "v"});
    std::vector<std::string> precise;
    for (int i = 0; i < 50; ++i) precise.push_back(randomHan(rng, 3));
    WordMatcher m(precise, fuzzy, state.range(1) ? WordMatcher::Compare::Folded : WordMatcher::Compare::AsTyped);
    std::vector<std::string> messages;
    for (int i = 0; i < 64; ++i) {
        // 200 characters, mixed Han and Latin, mostly without a hit.
        std::string msg = randomHan(rng, 150) + "Hello World, this is fifty ascii letters or so..";
        messages.push_back(msg);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        auto hit = m.match(messages[i++ & 63]);
        benchmark::DoNotOptimize(hit);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Match)->ArgNames({"words", "folded", "short"})->ArgsProduct({{100, 20000}, {0, 1}, {0, 1}});

void BM_Lower(benchmark::State& state) {
    std::mt19937 rng(7);
    std::string msg = randomHan(rng, 150) + "Hello World, this is fifty ascii letters or so..";
    for (auto _ : state) {
        auto lower = orvinex::toLower(msg);
        benchmark::DoNotOptimize(lower);
    }
}
BENCHMARK(BM_Lower);

void BM_Build(benchmark::State& state) {
    std::mt19937 rng(7);
    std::vector<std::string> fuzzy;
    for (int i = 0; i < state.range(0); ++i) fuzzy.push_back(randomHan(rng, 2 + rng() % 3));
    for (auto _ : state) {
        WordMatcher m({}, fuzzy);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_Build)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
