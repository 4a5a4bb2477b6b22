// Whole-pipeline messages per second: an ordinary member's message in a group with keyword
// detection on (1,000 fuzzy words, no hit), logged and counted like every message.

#include <random>

#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "core/group_store.hpp"
#include "group/engine.hpp"
#include "group/pipeline.hpp"
#include "moderation/recall.hpp"
#include "onebot/bot.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace orvinex;

void BM_MemberMessageWithDetection(benchmark::State& state) {
    test::TempDir dir;
    core::LogBuffer log(800), offi(800);
    core::connectLogs(&log, &offi);
    core::SharedConfig cfg(dir / "config.json");
    core::GroupStore store(dir / "群数据", 1h);
    onebot::Bot bot(cfg, store);
    group::Engine eng(bot, store, cfg);
    group::Pipeline pipeline(eng);
    pipeline.wire(eng.registry());
    (void)eng.freeze();
    std::mt19937 rng(3);
    std::vector<std::string> words;
    for (int i = 0; i < 1000; ++i) {
        std::string w;
        for (int k = 0; k < 3; ++k) {
            char32_t cp = 0x4E00 + rng() % 3000;
            w += static_cast<char>(0xE0 | (cp >> 12));
            w += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            w += static_cast<char>(0x80 | (cp & 0x3F));
        }
        words.push_back(w);
    }
    (void)store.update(100, [&](core::GroupCfg& g) {
        g.script_on = true;
        g.detect_on = true;
        g.fuzzy = words;
    });
    onebot::Event e;
    e.post_type = "message";
    e.message_type = "group";
    e.group_id = 100;
    e.user_id = 20002;
    e.message_id = 1;
    e.sender = {20002, "member", "普通成员", ""};
    e.message = {onebot::textSeg("今天天气不错，大家晚上一起去吃火锅吧？I am bringing some friends along, ok?")};
    for (auto _ : state) pipeline.onGroupMessage(e);
    state.SetItemsProcessed(state.iterations());
    core::disconnectLogs(&log, &offi);
}
BENCHMARK(BM_MemberMessageWithDetection);

// checkRecall on ordinary text messages (no hit) with link and digit detection on.
void BM_CheckRecallText(benchmark::State& state) {
    test::TempDir dir;
    core::SharedConfig cfg(dir / "config.json");
    core::GroupStore store(dir / "群数据", 1h);
    onebot::Bot bot(cfg, store);
    group::Engine eng(bot, store, cfg);
    auto gc = *store.update(100, [](core::GroupCfg& g) {
        g.script_on = true;
        g.recall_link_on = true;
        g.recall_num_on = true;
    });
    onebot::Event e;
    e.group_id = 100;
    e.user_id = 20002;
    e.sender = {20002, "member", "普通成员", ""};
    onebot::Message m = {onebot::textSeg("今天天气不错，版本1.2发布了，大家晚上一起去吃火锅吧？价格 12345 元, see you at 7pm.")};
    for (auto _ : state) benchmark::DoNotOptimize(moderation::checkRecall(eng, e, gc, m, {}));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckRecallText);

}  // namespace

BENCHMARK_MAIN();
