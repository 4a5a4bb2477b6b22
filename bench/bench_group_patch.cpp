// A front-end's change of one group's settings, applied to a record that holds 5,000 words.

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

void BM_PatchOneSwitch(benchmark::State& state) {
    const GroupCfg g = bigRecord();
    const Json patch = Json{{"detect_on", true}, {"raid_joins", 12}};
    for (auto _ : state) {
        GroupCfg copy = g;  // the store changes a copy of its record
        auto out = orvinex::core::applyPatch(copy, patch);
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_PatchOneSwitch)->Unit(benchmark::kMicrosecond);

void BM_PatchAddWord(benchmark::State& state) {
    const GroupCfg g = bigRecord();
    const Json patch = Json{{"fuzzy", {{"add", {"新词"}}}}};
    for (auto _ : state) {
        GroupCfg copy = g;  // the store changes a copy of its record
        auto out = orvinex::core::applyPatch(copy, patch);
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_PatchAddWord)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
