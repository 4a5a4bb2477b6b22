// Rendering and JPEG-encoding each of the four cards, with the avatars already in the cache
// (aim: under 15 ms a card on one core), and the avatar cache's memory with 512 entries.
//
//   BM_ReplyCard     the reply card of a 200-character text, the bot's large avatar
//   BM_CheckinCard   the check-in card with the member's small avatar
//   BM_RankCard      a ten-row ranking card with ten small avatars
//   BM_ChimeCard     the chime card with the bot's large avatar
//   BM_AvatarCache   512 small avatars made from 100-pixel PNGs and put into a cache;
//                    counters: bytes (the pixels and keys the cache holds), per_entry

#include <benchmark/benchmark.h>

#include <map>

#include "engage/render/avatars.hpp"
#include "engage/render/cards.hpp"
#include "support/images.hpp"

namespace {

using namespace orvinex;
using namespace orvinex::engage::render;

std::tm benchTime() {
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 15;
    t.tm_hour = 9;
    t.tm_min = 0;
    t.tm_sec = 2;
    t.tm_wday = 2;
    return t;
}

const Font& font() {
    static auto f = loadReplyAssets();
    if (!f) std::abort();
    return *f;
}

// The cached forms, as the loaders would have left them.
const Avatar& smallAvatar(uint32_t seed) {
    static std::map<uint32_t, Avatar> cache;
    auto it = cache.find(seed);
    if (it == cache.end())
        it = cache.emplace(seed, *makeAvatar(test::encodePng(test::photoLike(100, 100, seed)), kSmallAvatarSide,
                                             640 * 640))
                 .first;
    return it->second;
}
const Avatar& largeAvatar() {
    static Avatar a = *makeAvatar(test::encodePng(test::photoLike(640, 640, 99)), kLargeAvatarSide, 1280 * 1280);
    return a;
}

std::string text200() {
    std::string line = "Lumeris · 本次内容\n-\n";
    const std::string phrase = "群管机器人正在为你整理今天的内容，请稍候查看。";  // 23 characters
    std::string body;
    for (int i = 0; i < 9; ++i) body += phrase;
    return line + body.substr(0, 200 * 3);  // 200 CJK characters (3 bytes each)
}

void BM_ReplyCard(benchmark::State& state) {
    const std::string text = text200();
    std::size_t bytes = 0;
    for (auto _ : state) {
        Image face = largeAvatar().image();  // what the service does with a cached avatar
        auto jpeg = renderReplyImage(&font(), ReplyCardInput{text, Persona{}, &face, benchTime()});
        bytes = jpeg->size();
        benchmark::DoNotOptimize(jpeg);
    }
    state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReplyCard)->Unit(benchmark::kMillisecond);

void BM_CheckinCard(benchmark::State& state) {
    for (auto _ : state) {
        Image face = smallAvatar(1).image();
        auto jpeg = renderCheckinImage(&font(), CheckinCardInput{Persona{}, &face, 3, 12, 40, "09:05:33", 3, benchTime()});
        benchmark::DoNotOptimize(jpeg);
    }
}
BENCHMARK(BM_CheckinCard)->Unit(benchmark::kMillisecond);

void BM_RankCard(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<Image> faces;
        faces.reserve(10);
        RankCardInput in{"发言日榜（12/15）", " 条", {}};
        for (uint32_t i = 0; i < 10; ++i) {
            faces.push_back(smallAvatar(i + 1).image());
            in.entries.push_back({20000 + i, 500 - i * 13, "群成员名字" + std::to_string(i + 1), &faces.back()});
        }
        auto jpeg = renderRankImage(&font(), in);
        benchmark::DoNotOptimize(jpeg);
    }
}
BENCHMARK(BM_RankCard)->Unit(benchmark::kMillisecond);

void BM_ChimeCard(benchmark::State& state) {
    for (auto _ : state) {
        Image face = largeAvatar().image();
        auto jpeg = renderChimeImage(&font(), ChimeCardInput{Persona{}, &face, benchTime()});
        benchmark::DoNotOptimize(jpeg);
    }
}
BENCHMARK(BM_ChimeCard)->Unit(benchmark::kMillisecond);

void BM_AvatarCache(benchmark::State& state) {
    const std::string png = test::encodePng(test::photoLike(100, 100, 5));
    std::size_t bytes = 0;
    for (auto _ : state) {
        AvatarCache cache;
        for (int i = 0; i < 512; ++i)
            cache.put(std::to_string(10000 + i), std::make_shared<const Avatar>(*makeAvatar(png, kSmallAvatarSide, 640 * 640)));
        bytes = cache.bytes();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["per_entry"] = static_cast<double>(bytes) / 512;
}
BENCHMARK(BM_AvatarCache)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
