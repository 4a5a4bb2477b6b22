// The action scheduler's own cost per action: acts and sends handed to a pacer whose
// budgets never hold anything back and whose link is a counter, on a virtual clock (so no
// timer fires and no thread takes part). The time per iteration is the cost of one action,
// taken in and handed on.
//
// BM_PaceRecalls: distinct recalls (each leaves a mark for repeats).
// BM_PaceMixed: recalls, mutes of 50 members (most collapse), card changes and sends to 20
//   groups, in turn.
// BM_PaceQueued: the same recalls with a budget of 10 a second: each waits in the queue and
//   the clock is moved on so that the budget's timer hands them on (10 actions an
//   iteration, the timer task included).

#include <benchmark/benchmark.h>

#include "group/pace.hpp"
#include "platform/clock.hpp"
#include "platform/task_scope.hpp"

namespace {

using namespace orvinex;
using namespace orvinex::group;
using namespace std::chrono_literals;

core::PaceConfig generous() {
    core::PaceConfig p;
    constexpr int64_t kMany = 1'000'000'000;
    p.recalls_per_second = kMany;
    p.punish_interval_ms = 1;
    p.punish_burst = kMany;
    p.punish_per_day = kMany;
    p.group_sends_per_second = kMany;
    p.group_send_burst = kMany;
    p.sends_per_window = kMany;
    return p;
}

struct Rig {
    explicit Rig(core::PaceConfig p) : pace(p) {}
    platform::VirtualClock clock;
    platform::TaskScope scope{"bench-pace", clock};
    core::PaceConfig pace;
    int64_t issued = 0;
    Pacer pacer{scope, [this] { return pace; },
                [this](const Act&, ApiDone done) {
                    ++issued;
                    done(Json());
                },
                [this](int64_t, onebot::Message, SendDone done) {
                    ++issued;
                    done(int64_t{1});
                }};
    ~Rig() { scope.Stop(); }
};

void BM_PaceRecalls(benchmark::State& state) {
    Rig rig(generous());
    int64_t mid = 0;
    for (auto _ : state) rig.pacer.act(recallAct(100, ++mid, 7, {}), {});
    if (rig.issued != state.iterations()) state.SkipWithError("an action was lost");
}
BENCHMARK(BM_PaceRecalls);

void BM_PaceMixed(benchmark::State& state) {
    Rig rig(generous());
    int64_t i = 0;
    for (auto _ : state) {
        switch (++i % 4) {
            case 0: rig.pacer.act(recallAct(100 + i % 20, i, 7, {}), {}); break;
            case 1: rig.pacer.act(muteAct(100 + i % 20, i % 50, 600, {}), {}); break;
            case 2: rig.pacer.act(cardAct(100 + i % 20, i % 50, "卡片", std::nullopt, {}), {}); break;
            default: rig.pacer.send(100 + i % 20, {}, {}); break;
        }
    }
    if (rig.pacer.queued() != 0) state.SkipWithError("actions were left waiting");
}
BENCHMARK(BM_PaceMixed);

void BM_PaceQueued(benchmark::State& state) {
    core::PaceConfig p = generous();
    p.recalls_per_second = 10;
    Rig rig(p);
    int64_t mid = 0;
    for (auto _ : state) {
        for (int k = 0; k < 10; ++k) rig.pacer.act(recallAct(100, ++mid, 7, {}), {});
        rig.clock.advance(1s);
        rig.scope.waitIdle(5s);
    }
    state.SetItemsProcessed(state.iterations() * 10);
    if (rig.pacer.queued() != 0) state.SkipWithError("recalls were left waiting");
}
BENCHMARK(BM_PaceQueued);

}  // namespace

BENCHMARK_MAIN();
