// The OneBot link: events decoded and routed per second (with an empty pipeline), and API
// round trips per second against the fake server on loopback.

#include <benchmark/benchmark.h>

#include "core/group_store.hpp"
#include "onebot/bot.hpp"
#include "support/fake_onebot.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace orvinex;

void BM_ProcessGroupMessage(benchmark::State& state) {
    test::TempDir dir;
    core::SharedConfig cfg(dir / "config.json");
    core::GroupStore store(dir / "群数据", 1h);
    onebot::Bot bot(cfg, store);
    int64_t routed = 0;
    onebot::EventRoutes routes;
    routes.groupMessage = [&](const onebot::Event& e) { routed += e.message_id != 0; };
    bot.setRoutes(routes);
    const std::string frame = dumpCompact(test::FakeOneBot::fixture("event-group-message-array.json"));
    for (auto _ : state) bot.processEvent(frame);
    benchmark::DoNotOptimize(routed);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessGroupMessage);

void BM_ApiRoundTrip(benchmark::State& state) {
    test::TempDir dir;
    test::FakeOneBot server;
    core::SharedConfig cfg(dir / "config.json");
    core::Config c;
    c.ws_url = server.url();
    cfg.set(c);
    core::GroupStore store(dir / "群数据", 1h);
    onebot::Bot bot(cfg, store);
    bot.link().ConnectBot();
    for (int i = 0; i < 1000 && !bot.link().online(); ++i) std::this_thread::sleep_for(5ms);
    server.script("get_group_info", test::Reply::ok(Json{{"group_name", "x"}, {"member_count", 3}}));
    for (auto _ : state) {
        auto r = bot.calls().callAPIData("get_group_info", OrderedJson{{"group_id", 1}}, 5s);
        if (!r) state.SkipWithError(r.error().message().c_str());
    }
    state.SetItemsProcessed(state.iterations());
    bot.Stop();
}
BENCHMARK(BM_ApiRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
