// Time of one QR scan of a chat image (decoding included), on one core: the worst common
// case (a photo without a code: every whole-picture try and every grid tile), a phone
// screenshot with a small code, and pictures strewn with finder-like squares (the reader's
// pathological input, bounded by the candidate guard).

#include <random>

#include <benchmark/benchmark.h>

#include "moderation/qr_scan.hpp"
#include "platform/image.hpp"
#include "support/images.hpp"

namespace {

using namespace orvinex;
using platform::Image;

void runScan(benchmark::State& state, const std::string& file, bool want) {
    for (auto _ : state) {
        const bool found = moderation::ScanQR(file);
        if (found != want) state.SkipWithError("unexpected scan result");
        benchmark::DoNotOptimize(found);
    }
    state.counters["file_kB"] = static_cast<double>(file.size()) / 1024;
}

void BM_ScanQR_PhotoWithoutCode(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    runScan(state, test::encodeJpegFile(test::photoLike(side, side, 21), 85), false);
}
BENCHMARK(BM_ScanQR_PhotoWithoutCode)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanQR_ScreenshotWithSmallCode(benchmark::State& state) {
    Image shot = test::screenshotLike(1080, 1920, 8);
    test::paste(shot, test::qrCode("https://qm.qq.com/q/AdGroup01", 3), 700, 1500);
    runScan(state, test::encodePng(shot), true);
}
BENCHMARK(BM_ScanQR_ScreenshotWithSmallCode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanQR_ScreenshotWithoutCode(benchmark::State& state) {
    runScan(state, test::encodePng(test::screenshotLike(1080, 1920, 8)), false);
}
BENCHMARK(BM_ScanQR_ScreenshotWithoutCode)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 1000 × 1000 page with range(0) finder-like squares of range(1) pixels a module.
void BM_ScanQR_StrewnSquares(benchmark::State& state) {
    std::mt19937 rng(1);
    Image page = test::screenshotLike(1000, 1000, 1);
    const Image square = test::finderPattern(static_cast<int>(state.range(1)));
    for (int i = 0; i < state.range(0); ++i)
        test::paste(page, square, static_cast<int>(rng() % (1000 - square.width)),
                    static_cast<int>(rng() % (1000 - square.height)));
    runScan(state, test::encodePng(page), false);
}
BENCHMARK(BM_ScanQR_StrewnSquares)
    ->ArgsProduct({{100, 300, 1000, 3000}, {1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
