// A front-end's change of one group's settings, applied to a record that holds 5,000 words
// (the store applies it to a copy of its record, under its update lock): a switch and a
// number, one word added, and the whole list of 5,000 words sent again.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "core/group_settings.hpp"

namespace {

using orvinex::Json;
using orvinex::core::GroupCfg;

GroupCfg bigRecord() {
    GroupCfg g;
    for (int i = 0; i < 5000; ++i) g.fuzzy.push_back(fmt::format("违禁词{}", i));
    return g;
}

void runPatch(benchmark::State& state, const GroupCfg& g, const Json& patch) {
    for (auto _ : state) {
        GroupCfg copy = g;  // the store changes a copy of its record
        auto out = orvinex::core::applyPatch(copy, patch);
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(copy);
    }
}

void BM_PatchOneSwitch(benchmark::State& state) {
    runPatch(state, bigRecord(), Json{{"detect_on", true}, {"raid_joins", 12}});
}
BENCHMARK(BM_PatchOneSwitch)->Unit(benchmark::kMicrosecond);

void BM_PatchAddWord(benchmark::State& state) { runPatch(state, bigRecord(), Json{{"fuzzy", {{"add", {"新词"}}}}}); }
BENCHMARK(BM_PatchAddWord)->Unit(benchmark::kMicrosecond);

void BM_PatchWholeList(benchmark::State& state) {
    const GroupCfg g = bigRecord();
    Json words = Json::array();
    for (const auto& w : g.fuzzy) words.push_back(w);
    words.push_back("新词");
    runPatch(state, g, Json{{"fuzzy", words}});
}
BENCHMARK(BM_PatchWholeList)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
