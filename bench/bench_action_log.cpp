// What recording an action costs the thread that takes it: one entry line and one result
// line appended (and flushed) to the action record, with the numbering and the in-memory
// index; and the reading of a full record (three files of 10 MiB) at start-up.

#include <filesystem>

#include <benchmark/benchmark.h>

#include "group/action_log.hpp"
#include "platform/clock.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace orvinex;

group::Act mute(int64_t i) {
    return group::muteAct(100 + i % 50, 10000 + i, 600, {"模糊词", "广告位出租", 0});
}

void BM_TrackAndFinish(benchmark::State& state) {
    test::TempDir dir;
    platform::VirtualClock clock;
    group::ActionLog log([&] { return dir.path(); }, clock);
    int64_t i = 0;
    for (auto _ : state) {
        auto done = log.track(mute(i++), "小美", {});
        done(Json::object());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrackAndFinish);

void BM_LoadFullRecord(benchmark::State& state) {
    test::TempDir dir;
    platform::VirtualClock clock;
    {
        group::ActionLog log([&] { return dir.path(); }, clock);
        // Until the third file exists: the record at its largest.
        for (int64_t i = 0; !std::filesystem::exists(dir / (std::string(group::kActionLogFile) + ".2")); ++i)
            log.track(mute(i), "小美", {})(Json::object());
    }
    std::size_t entries = 0;
    for (auto _ : state) {
        group::ActionLog log([&] { return dir.path(); }, clock);
        entries = 0;
        for (int64_t g = 100; g < 150; ++g) entries += log.page(g, std::nullopt, 0, 1).total;
        benchmark::DoNotOptimize(entries);
    }
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_LoadFullRecord)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
