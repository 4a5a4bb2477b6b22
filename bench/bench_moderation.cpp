// The cost on the event worker of the strike ledger, flood detection and the newcomer
// sandbox, per message, through the whole pipeline.
//
// A group of 2,000 members, 200 of them newcomers in the sandbox, speaks at 200 messages a
// second (each member every 10 s, on a virtual clock moved 5 ms a message), every line a
// different sentence: nothing is a flood, nobody breaks a rule. BM_OrdinaryMessage runs
// the pipeline with the three features off (0) and on (1); the difference of the two is
// what the features cost an ordinary message. BM_FloodCheck and BM_SandboxCheck time the
// two checks alone. The strike ledger costs an ordinary message nothing; BM_StrikeAdd is
// what it adds to a violation.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/group_store.hpp"
#include "core/log.hpp"
#include "core/pending_file.hpp"
#include "group/engine.hpp"
#include "group/pipeline.hpp"
#include "moderation/basic_commands.hpp"
#include "moderation/flood.hpp"
#include "moderation/sandbox.hpp"
#include "moderation/strikes.hpp"
#include "onebot/bot.hpp"
#include "platform/clock.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace orvinex;

constexpr int64_t kGroup = 100;
constexpr int64_t kMembers = 2000;
// With this many members taking turns, each speaks every 100 s: every message is the first
// of its member that flood detection sees (those quiet for a minute are let go).
constexpr int64_t kCrowd = 20000;
constexpr int64_t kNewcomers = 200;
constexpr std::size_t kEvents = 1 << 16;

const char* const kSentences[] = {
    "今天的会议改到下午三点", "有人知道打印机怎么连吗", "我刚到公司楼下了", "中午去吃那家新开的面馆吧",
    "周末的活动报名截止了吗", "这个需求文档我再看一遍", "楼下的咖啡今天打折", "谁借了我的充电器",
    "下周一记得交周报", "刚才的链接打不开", "明天可能要下雨带伞", "版本发布推迟到周五", "晚上有人一起打球吗",
    "会议室的投影坏了", "快递到了放前台", "新同事下午入职", "空调温度能调高一点吗", "报销单已经提交了",
    "这个问题我来跟进", "好久没见大家了", "Has anyone seen the release notes?", "ok, I'll take a look tonight",
    "哈哈哈", "好的", "收到", "+1", "这周的排班表发群里了", "电梯又坏了走楼梯吧", "谁有多的雨伞借一把",
    "门禁卡忘带了能帮开下门吗", "下午茶到了大家来拿",
};

// The engine with the three features (and the recent-message buffer) wired as the App does.
struct Rig {
    test::TempDir dir;
    core::LogBuffer log{800}, offi{800};
    core::SharedConfig cfg{dir / "config.json"};
    core::GroupStore store{dir / "账号" / "群数据", 1h};
    platform::VirtualClock clock;
    onebot::Bot bot{cfg, store, onebot::BotOptions{&clock}};
    group::Engine eng{bot, store, cfg};
    std::vector<std::unique_ptr<group::Feature>> features;
    group::Pipeline* pipeline = nullptr;

    explicit Rig(bool on) {
        core::connectLogs(&log, &offi);
        auto path = std::make_unique<group::Pipeline>(eng);
        pipeline = path.get();
        features.push_back(std::move(path));
        auto basic = std::make_unique<moderation::BasicCommands>(eng);
        auto buffer = basic->buffer();
        features.push_back(std::move(basic));
        auto pending = std::make_shared<core::PendingFile>([this] { return dir / "账号"; });
        features.push_back(std::make_unique<moderation::Strikes>(eng));
        features.push_back(std::make_unique<moderation::FloodGuard>(eng, buffer));
        features.push_back(std::make_unique<moderation::Sandbox>(eng, pending));
        for (auto& f : features) f->wire(eng.registry());
        (void)eng.freeze();
        for (auto& f : features) f->Start();
        (void)store.update(kGroup, [&](core::GroupCfg& g) {
            g.script_on = true;
            g.flood_on = on;
            g.sandbox_on = on;
            g.ladder_on = on;
        });
        if (on)
            for (int64_t m = 0; m < kNewcomers; ++m)
                eng.registry().notices.sandboxJoin(kGroup, 30000 + m * (kMembers / kNewcomers), clock.now());
    }
    ~Rig() {
        for (auto it = features.rbegin(); it != features.rend(); ++it) (*it)->Stop();
        eng.Stop();
        core::disconnectLogs(&log, &offi);
    }
};

std::vector<onebot::Event> chat(int64_t members = kMembers) {
    std::vector<onebot::Event> out(kEvents);
    for (std::size_t k = 0; k < kEvents; ++k) {
        onebot::Event& e = out[k];
        e.post_type = "message";
        e.message_type = "group";
        e.group_id = kGroup;
        e.user_id = 30000 + static_cast<int64_t>((k * 7919) % static_cast<std::size_t>(members));
        e.message_id = static_cast<int64_t>(k) + 1;
        e.sender = {e.user_id, "member", "成员" + std::to_string(e.user_id), ""};
        e.message = {onebot::textSeg(std::string(kSentences[k % std::size(kSentences)]) + std::to_string(k))};
    }
    return out;
}

void BM_OrdinaryMessage(benchmark::State& state) {
    Rig rig(state.range(0) != 0);
    const auto events = chat(state.range(1));
    group::Pipeline& pipeline = *rig.pipeline;
    std::size_t i = 0;
    for (auto _ : state) {
        rig.clock.advance(5ms);
        pipeline.onGroupMessage(events[i++ % kEvents]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OrdinaryMessage)->ArgNames({"features", "members"})->ArgsProduct({{0, 1}, {kMembers, kCrowd}});

// As a burst meets a program just started: 20,000 messages of 20,000 members, none seen
// before, within a second.
void BM_FirstBurst(benchmark::State& state) {
    const auto events = chat(kCrowd);
    for (auto _ : state) {
        state.PauseTiming();
        auto rig = std::make_unique<Rig>(state.range(0) != 0);
        group::Pipeline& pipeline = *rig->pipeline;
        state.ResumeTiming();
        for (std::size_t i = 0; i < static_cast<std::size_t>(kCrowd); ++i) {
            if (i % 20 == 0) rig->clock.advance(1ms);
            pipeline.onGroupMessage(events[i]);
        }
        state.PauseTiming();
        rig.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kCrowd);
}
BENCHMARK(BM_FirstBurst)->ArgName("features")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FloodCheck(benchmark::State& state) {
    Rig rig(true);
    const auto events = chat(state.range(0));
    auto* flood = static_cast<moderation::FloodGuard*>(rig.features[3].get());
    core::GroupCfgPtr gc = rig.store.find(kGroup);
    const auto cfg = rig.cfg.get();
    std::size_t i = 0, caught = 0;
    for (auto _ : state) {
        rig.clock.advance(5ms);
        const auto& e = events[i++ % kEvents];
        caught += flood->check(e, gc, e.message, *cfg);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["caught"] = static_cast<double>(caught);
}
BENCHMARK(BM_FloodCheck)->ArgName("members")->Arg(kMembers)->Arg(kCrowd);

void BM_SandboxCheck(benchmark::State& state) {
    Rig rig(true);
    const auto events = chat();
    auto* sandbox = static_cast<moderation::Sandbox*>(rig.features[4].get());
    core::GroupCfgPtr gc = rig.store.find(kGroup);
    std::size_t i = 0, recalled = 0;
    for (auto _ : state) {
        const auto& e = events[i++ % kEvents];
        recalled += sandbox->check(e, gc, e.message);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["recalled"] = static_cast<double>(recalled);
}
BENCHMARK(BM_SandboxCheck);

// What a violation adds on the worker: counting the strike (the ledger in memory, its file
// written in a task), for 2,000 members taking turns.
void BM_StrikeAdd(benchmark::State& state) {
    Rig rig(true);
    auto* strikes = static_cast<moderation::Strikes*>(rig.features[2].get());
    const auto& add = rig.eng.registry().services.addStrike;
    std::size_t i = 0;
    for (auto _ : state) {
        rig.clock.advance(5ms);
        benchmark::DoNotOptimize(add(kGroup, 30000 + static_cast<int64_t>((i++ * 7919) % kMembers), "模糊词「广*」"));
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["members"] = static_cast<double>(strikes->ledger().members());
}
BENCHMARK(BM_StrikeAdd);

}  // namespace

BENCHMARK_MAIN();
