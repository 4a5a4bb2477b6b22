// What the action record costs.
//
// BM_TrackAndFinish     one entry and its result recorded, as the thread that takes the action
//                       pays for it (the event worker, in the program).
// BM_RecordWhileRunning 1,000,000 actions recorded by one running record (50 groups, 2,000
//                       members), in a child process of its own, waiting for the writer after
//                       every 10,000 (the program's actions come far slower than it writes):
//                       rss_growth is its RSS after the last one is written minus its RSS
//                       after the first 10,000; per_s the entries recorded and written a second.
// BM_OpenRecord/N       a record of N entries made by a child process, then opened (the
//                       start-up read) and paged through: open_ms, the time to the first
//                       page; rss_delta, RSS after opening and 2,000 pages (of groups and of
//                       members) minus RSS before. N = 0 gives the empty record's cost.
// BM_PageGroup          "查操作记录": the 10 newest entries of a group below a random number,
//                       on the record of 1,000,000 entries.
// BM_PageMember         "查操作记录@x": the 10 newest of a member, on the same record.
// BM_ImportOldFiles     the record of an earlier version at its largest (three JSON-lines
//                       files of 10 MiB, each entry followed by its result line) imported at
//                       the first start: import_ms, and entries (all of them must arrive).
//
// Every RSS is read from /proc/self/status after malloc_trim, so memory freed earlier in the
// process is not counted.

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "group/action_log.hpp"
#include "platform/clock.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace orvinex;
namespace fs = std::filesystem;

constexpr int64_t kGroups = 50;
constexpr int64_t kMembers = 2'000;  // member m is in group 100 + m % 50
constexpr int64_t kFull = 1'000'000;

group::Act mute(int64_t i) {
    return group::muteAct(100 + i % kGroups, 10000 + i % kMembers, 600, {"模糊词", "广告位出租", 0});
}

double rssBytes() {
    malloc_trim(0);
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
    return 0;
}

// Runs fn in a child process and returns what it wrote (a number), so the memory it used
// stays out of this process.
double inChild(const std::function<double()>& fn) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const double v = fn();
        if (write(fds[1], &v, sizeof v) != static_cast<ssize_t>(sizeof v)) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    double v = -1;
    if (read(fds[0], &v, sizeof v) != static_cast<ssize_t>(sizeof v)) v = -1;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return v;
}

void fill(const fs::path& dir, int64_t from, int64_t to, const platform::Clock& clock) {
    group::ActionLog log([&] { return dir; }, clock);
    for (int64_t i = from; i < to; ++i) {
        log.track(mute(i), "小美", {})(Json::object());
        if ((i + 1) % 10'000 == 0) log.flush();
    }
}

// A record of n entries in `dir`, made once per process and folder.
void makeRecord(const fs::path& dir, int64_t n) {
    inChild([&] {
        platform::VirtualClock clock;
        fill(dir, 0, n, clock);
        return 0.0;
    });
}

const fs::path& fullRecord() {
    static test::TempDir dir;
    static bool made = (makeRecord(dir.path(), kFull), true);
    (void)made;
    return dir.path();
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

void BM_RecordWhileRunning(benchmark::State& state) {
    for (auto _ : state) {
        test::TempDir dir;
        const double growth = inChild([&] {
            platform::VirtualClock clock;
            group::ActionLog log([&] { return dir.path(); }, clock);
            double early = 0;
            for (int64_t i = 0; i < kFull; ++i) {
                log.track(mute(i), "小美", {})(Json::object());
                if ((i + 1) % 10'000 == 0) log.flush();
                if (i + 1 == 10'000) early = rssBytes();
            }
            return rssBytes() - early;
        });
        state.counters["rss_growth"] =
            benchmark::Counter(growth, benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
        state.counters["per_s"] = benchmark::Counter(static_cast<double>(kFull), benchmark::Counter::kIsRate);
    }
}
BENCHMARK(BM_RecordWhileRunning)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_OpenRecord(benchmark::State& state) {
    const int64_t n = state.range(0);
    test::TempDir empty;
    const fs::path dir = n == 0 ? empty.path() : fullRecord();
    for (auto _ : state) {
        const double before = rssBytes();
        platform::VirtualClock clock;
        auto started = std::chrono::steady_clock::now();
        auto log = std::make_unique<group::ActionLog>([&] { return dir; }, clock);
        std::size_t total = log->page(100, std::nullopt, 0, 10).total;
        const double openMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        std::mt19937 rng(7);
        for (int i = 0; i < 1000; ++i) {
            benchmark::DoNotOptimize(log->page(100 + rng() % kGroups, std::nullopt, 1 + rng() % 20'000, 10));
            benchmark::DoNotOptimize(log->page(100 + rng() % kGroups, 10000 + rng() % kMembers, 0, 10));
        }
        for (int64_t g = 101; g < 100 + kGroups; ++g) total += log->page(g, std::nullopt, 0, 1).total;
        state.counters["open_ms"] = openMs;
        state.counters["entries"] = static_cast<double>(total);
        state.counters["rss_delta"] = benchmark::Counter(rssBytes() - before, benchmark::Counter::kDefaults,
                                                         benchmark::Counter::OneK::kIs1024);
    }
}
BENCHMARK(BM_OpenRecord)->Arg(0)->Arg(kFull)->Unit(benchmark::kMillisecond)->Iterations(1);

struct Opened {
    platform::VirtualClock clock;
    group::ActionLog log{[] { return fullRecord(); }, clock};
};

Opened& opened() {
    static Opened o;
    return o;
}

void BM_PageGroup(benchmark::State& state) {
    auto& log = opened().log;
    std::mt19937 rng(11);
    for (auto _ : state) {
        auto p = log.page(100 + rng() % kGroups, std::nullopt, 1 + rng() % 20'000, 10);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_PageGroup)->Unit(benchmark::kMicrosecond);

void BM_PageMember(benchmark::State& state) {
    auto& log = opened().log;
    std::mt19937 rng(13);
    for (auto _ : state) {
        const int64_t member = rng() % kMembers;
        auto p = log.page(100 + member % kGroups, 10000 + member, 0, 10);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_PageMember)->Unit(benchmark::kMicrosecond);

void BM_ImportOldFiles(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir dir;
        int64_t written = 0;
        for (int file = 2; file >= 0; --file) {
            const std::string name =
                std::string(group::kActionLogFile) + (file == 0 ? "" : "." + std::to_string(file));
            std::ofstream out(dir / name, std::ios::binary);
            for (std::size_t bytes = 0; bytes < (10u << 20);) {
                group::LogEntry e;
                e.group = 100 + written % kGroups;
                e.n = 1 + written / kGroups;
                e.at = 1797294600;
                e.time = "2026-12-15 08:30:00";
                e.kind = "mute";
                e.target = 10000 + written % kMembers;
                e.targetName = "小美";
                e.value = "600";
                e.reason = "模糊词「广告位出租」";
                const std::string line = toJson(e).dump() + "\n" +
                                         OrderedJson{{"n", e.n}, {"group", e.group}, {"result", "ok"}}.dump() + "\n";
                out << line;
                bytes += line.size();
                ++written;
            }
        }
        platform::VirtualClock clock;
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        group::ActionLog log([&] { return dir.path(); }, clock);
        log.preload();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        std::size_t total = 0;
        for (int64_t g = 100; g < 100 + kGroups; ++g) total += log.page(g, std::nullopt, 0, 1).total;
        state.counters["import_ms"] = ms;
        state.counters["entries"] = static_cast<double>(total);
        state.counters["lines_entries"] = static_cast<double>(written);
    }
}
BENCHMARK(BM_ImportOldFiles)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
