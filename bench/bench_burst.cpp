// A burst of group messages through a real WebSocket on loopback, measured on the real
// program running as a child process.
//
// The fake OneBot server runs in this process and answers every API call after a fixed
// delay. The child is a copy of the built `orvinex`, started with --headless in a fresh
// folder holding accounts.json, config.json and 20 group files with detection and recall
// on. Once it is connected and its start-up calls are done, 20,000 group messages are pushed
// in one burst (every tenth one holds a listed word, so 2,000 recalls are due), and we wait
// for the 2,000th delete_msg.
//
// Counters of each case:
//   events_per_s  20,000 / (push start → the last due delete_msg received); 0 when not all
//                 of them arrived (see the label)
//   delete_msg    delete_msg calls received (2,000 are due)
//   dropped       "事件队列已满" lines the child printed
//   handled       group messages the child's pipeline logged
//   push_s        push start → every pushed frame written to the socket
//   drain_s       push start → the last delete_msg received
//   idle_rss      the child's VmRSS after start-up (once it has stopped using the CPU),
//                 before the burst
//   peak_rss      the child's VmHWM just before it is stopped
//   cpu_us_per_event  CPU time of all the child's threads during the burst / 20,000
//   switches_per_event  context switches of the child's threads during the burst / 20,000
//   io_us_per_event, worker_us_per_event  the same CPU time of the I/O thread and of the event
//                 worker alone
//   peer_cpu_ms   CPU time of this process (the fake server and the waiting) during the burst:
//                 it runs on the same cores as the child
//   core_wait_ms  time the child's threads were ready to run but waited for a core (a machine
//                 busy with other work shows here, and in the latencies)
// The label also names the three busiest threads with their CPU milliseconds.
// The label repeats the exact counts and says whether every due delete_msg arrived. A wait
// that runs out (120 s), or a child that has accounted for every event and stays quiet, ends
// the case with what arrived so far.
//
// Each case runs five times (a fresh child each time); the mean, median and spread follow.
//
// BM_CommandLatency: an admin's command every 2 ms, idle and during the burst: the time from
// its push to the action it asks for (p50, p99 and the largest of 50 commands), and
// core_wait_ms as above.
//
// BM_PushOnly pushes the same burst to a bare socket reader in this process: the pusher's own
// ceiling, to compare push_s and events_per_s with.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "burst_rig.hpp"
#include "support/engine_harness.hpp"
#include "support/fake_onebot.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace orvinex;
using namespace orvinex::bench;

void BM_Burst(benchmark::State& state) {
    const auto words = makeWords(static_cast<std::size_t>(state.range(0)));
    const std::chrono::milliseconds delay(state.range(1));
    if (!fillerIsClean()) return state.SkipWithError("filler text shares characters with the words");
    Burst burst = makeBurst(words);
    Rig rig(words, delay);
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    auto& server = rig.server;
    auto& tail = rig.tail;
    auto& child = *rig.child;
    const double idleRss = procStatusBytes(child.pid(), "VmRSS");
    server.clearCalls();
    const auto useBefore = threadUse(child.pid());
    const double peerBefore = totalCpuNs(threadUse(getpid()));

    Clock::time_point pushStart, pushDone;
    std::size_t deletes = 0;
    Clock::time_point lastDelete;
    bool complete = false;
    for (auto _ : state) {
        pushStart = Clock::now();
        server.pushTexts(std::move(burst.frames));
        server.waitForPushesWritten(kBurstBound);
        pushDone = Clock::now();

        const auto deadline = pushStart + kBurstBound;
        auto lastChange = Clock::now();
        // Polled, not waited for: a wait woken by every call would take the CPU the program
        // needs (the time of the last call comes from the server's own record anyway).
        auto nextPoll = Clock::now();
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
            const std::size_t now = server.callCount("delete_msg");
            if (now >= burst.hits) {
                complete = true;
                break;
            }
            if (Clock::now() < nextPoll) continue;
            nextPoll = Clock::now() + 50ms;
            tail.poll();
            if (now != deletes) {
                deletes = now;
                lastChange = Clock::now();
            }
            const bool accounted = tail.count(kHandledMark) + tail.count(kDroppedMark) >= kEvents;
            if ((accounted && Clock::now() - lastChange > kQuietBound) || !child.running()) break;
        }
    }

    const double peerCpuNs = totalCpuNs(threadUse(getpid())) - peerBefore;
    const auto deleteCalls = server.calls("delete_msg");
    deletes = deleteCalls.size();
    for (const auto& c : deleteCalls) lastDelete = std::max(lastDelete, c.at);
    const bool diedEarly = !child.running();
    const double peakRss = diedEarly ? 0.0 : procStatusBytes(child.pid(), "VmHWM");
    const auto useAfter = diedEarly ? std::map<std::string, ThreadUse>{} : threadUse(child.pid());
    double cpuNs = 0, switches = 0, ioNs = 0, workerNs = 0;
    std::vector<std::pair<double, std::string>> busiest;
    for (const auto& [tid, after] : useAfter) {
        ThreadUse before;
        if (auto it = useBefore.find(tid); it != useBefore.end()) before = it->second;
        cpuNs += after.cpuNs - before.cpuNs;
        switches += after.switches - before.switches;
        busiest.emplace_back(after.cpuNs - before.cpuNs, after.name);
        if (after.name == "io") ioNs += after.cpuNs - before.cpuNs;
        if (after.name == "event-worker") workerNs += after.cpuNs - before.cpuNs;
    }
    std::sort(busiest.rbegin(), busiest.rend());
    const bool cleanExit = child.stop();
    tail.poll();

    const double drain = deletes > 0 ? seconds(lastDelete - pushStart) : seconds(Clock::now() - pushStart);
    state.counters["events_per_s"] = complete ? static_cast<double>(kEvents) / drain : 0.0;
    state.counters["delete_msg"] = static_cast<double>(deletes);
    state.counters["dropped"] = static_cast<double>(tail.count(kDroppedMark));
    state.counters["handled"] = static_cast<double>(tail.count(kHandledMark));
    state.counters["push_s"] = seconds(pushDone - pushStart);
    state.counters["drain_s"] = drain;
    state.counters["cpu_us_per_event"] = cpuNs / 1000.0 / kEvents;
    state.counters["switches_per_event"] = switches / kEvents;
    state.counters["io_us_per_event"] = ioNs / 1000.0 / kEvents;
    state.counters["worker_us_per_event"] = workerNs / 1000.0 / kEvents;
    state.counters["peer_cpu_ms"] = peerCpuNs / 1e6;
    state.counters["core_wait_ms"] = coreWaitMs(useBefore, useAfter);
    state.counters["idle_rss"] = benchmark::Counter(idleRss, benchmark::Counter::kDefaults,
                                                    benchmark::Counter::OneK::kIs1024);
    state.counters["peak_rss"] = benchmark::Counter(peakRss, benchmark::Counter::kDefaults,
                                                    benchmark::Counter::OneK::kIs1024);
    std::string label = fmt::format("{}: delete_msg {}/{}, dropped {}, handled {}", complete ? "complete" : "incomplete",
                                    deletes, burst.hits, tail.count(kDroppedMark), tail.count(kHandledMark));
    for (std::size_t i = 0; i < busiest.size() && i < 3; ++i)
        label += fmt::format("{} {} {:.0f} ms", i == 0 ? "; busiest:" : ",", busiest[i].second, busiest[i].first / 1e6);
    if (diedEarly) label += ", the program exited during the burst";
    else if (!cleanExit) label += ", killed after SIGTERM";
    state.SetLabel(label);
}
BENCHMARK(BM_Burst)
    ->ArgNames({"words", "delay_ms"})
    ->ArgsProduct({{100, 10'000}, {0, 2}})
    ->Iterations(1)
    // One burst is short and this machine is shared: the spread of five runs is reported.
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A manager's command during the burst: an admin sends "禁言@x 10" (a new x each time) every
// 2 ms, kCommands times, while the burst arrives in slices of kSliceFrames frames, one before
// each command (so it lands behind a backlog), or with no burst at all (idle). The latency of
// a command runs from its push to the set_group_ban call the server received for its x.
constexpr std::size_t kCommands = 50;
constexpr std::size_t kSliceFrames = 1000;
constexpr auto kCommandEvery = 2ms;
constexpr int64_t kAdmin = 30'001;
constexpr int64_t kFirstTarget = 40'000;

double percentileMs(std::vector<double> ms, double p) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    // Nearest rank: the smallest value with at least p of the values at or below it.
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(ms.size())));
    return ms[std::clamp<std::size_t>(rank, 1, ms.size()) - 1];
}

void BM_CommandLatency(benchmark::State& state) {
    const bool withBurst = state.range(0) != 0;
    const auto words = makeWords(100);
    Burst burst = makeBurst(words);
    Rig rig(words, 0ms);
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    auto& server = rig.server;
    server.clearCalls();

    std::vector<std::vector<std::string>> slices;
    for (std::size_t i = 0; i < burst.frames.size(); i += kSliceFrames)
        slices.emplace_back(std::make_move_iterator(burst.frames.begin() + static_cast<std::ptrdiff_t>(i)),
                            std::make_move_iterator(burst.frames.begin() +
                                                    static_cast<std::ptrdiff_t>(std::min(i + kSliceFrames, burst.frames.size()))));
    std::vector<Clock::time_point> sentAt(kCommands);
    std::size_t acted = 0;
    const auto useBefore = threadUse(rig.child->pid());
    for (auto _ : state) {
        auto next = Clock::now();
        for (std::size_t k = 0; k < kCommands; ++k) {
            std::this_thread::sleep_until(next);
            next += kCommandEvery;
            if (withBurst && k < slices.size()) server.pushTexts(std::move(slices[k]));
            const int64_t group = kFirstGroup + static_cast<int64_t>(k % kGroups);
            const std::string text = "禁言@" + std::to_string(kFirstTarget + static_cast<int64_t>(k)) + " 10";
            const std::string frame = dumpCompact(test::EngineHarness::messageEvent(
                group, kAdmin, text, "admin", kFirstMessageId + static_cast<int64_t>(kEvents + k)));
            sentAt[k] = Clock::now();
            server.pushText(frame);
        }
        for (auto until = Clock::now() + kBurstBound; Clock::now() < until;) {
            acted = server.callCount("set_group_ban");
            if (acted >= kCommands || !rig.child->running()) break;
            std::this_thread::sleep_for(5ms);
        }
    }
    std::vector<double> latencies;
    for (const auto& call : server.calls("set_group_ban")) {
        const int64_t k = call.params.value("user_id", int64_t{0}) - kFirstTarget;
        if (k < 0 || k >= static_cast<int64_t>(kCommands)) continue;
        latencies.push_back(std::chrono::duration<double, std::milli>(call.at - sentAt[static_cast<std::size_t>(k)]).count());
    }
    state.counters["acted"] = static_cast<double>(latencies.size());
    state.counters["p50_ms"] = percentileMs(latencies, 0.50);
    state.counters["p99_ms"] = percentileMs(latencies, 0.99);
    state.counters["max_ms"] = percentileMs(latencies, 1.0);
    rig.tail.poll();
    state.counters["dropped"] = static_cast<double>(rig.tail.count(kDroppedMark));
    state.counters["core_wait_ms"] = coreWaitMs(useBefore, threadUse(rig.child->pid()));
    state.SetLabel(fmt::format("{} commands acted on {}/{}", withBurst ? "during the burst:" : "idle:",
                               latencies.size(), kCommands));
}
BENCHMARK(BM_CommandLatency)
    ->ArgName("burst")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A WebSocket reader with no work of its own: a plain socket that takes the upgrade and then
// counts frames in 1 MiB reads, so the pusher's ceiling, not a client's, is what it sees.
class RawReader {
public:
    explicit RawReader(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval bound{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (::write(fd_, head.data(), head.size()) != static_cast<ssize_t>(head.size())) return;
        while (buf_.find("\r\n\r\n") == std::string::npos)
            if (!fill()) return;
        upgraded_ = buf_.starts_with("HTTP/1.1 101");
        buf_.erase(0, buf_.find("\r\n\r\n") + 4);
    }
    ~RawReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool upgraded() const { return upgraded_; }

    // Reads until n frames arrived (or the socket failed or stayed quiet too long).
    std::size_t readFrames(std::size_t n) {
        std::size_t frames = 0, pos = 0;
        while (frames < n) {
            if (buf_.size() - pos < 10) {
                buf_.erase(0, pos);
                pos = 0;
                if (!fill()) break;
                continue;
            }
            const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos);
            std::size_t len = p[1] & 0x7f, headLen = 2;
            if (len == 126) {
                len = (std::size_t(p[2]) << 8) | p[3];
                headLen = 4;
            } else if (len == 127) {
                len = 0;
                for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
                headLen = 10;
            }
            if (buf_.size() - pos < headLen + len) {
                buf_.erase(0, pos);
                pos = 0;
                if (!fill()) break;
                continue;
            }
            pos += headLen + len;
            ++frames;
        }
        return frames;
    }

private:
    bool fill() {
        chunk_.resize(1 << 20);
        ssize_t got = ::read(fd_, chunk_.data(), chunk_.size());
        if (got <= 0) return false;
        buf_.append(chunk_.data(), static_cast<std::size_t>(got));
        return true;
    }

    int fd_ = -1;
    bool upgraded_ = false;
    std::string buf_;
    std::vector<char> chunk_;
};

// The pusher alone: the same burst to a reader that only counts frames.
void BM_PushOnly(benchmark::State& state) {
    Burst burst = makeBurst(makeWords(100));
    test::FakeOneBot server;
    RawReader reader(server.port());
    if (!reader.upgraded() || !server.waitForOpenConnections(1)) return state.SkipWithError("could not connect");

    Clock::time_point pushStart, pushDone, lastRead;
    std::size_t read = 0;
    for (auto _ : state) {
        std::thread counter([&] {
            read = reader.readFrames(kEvents);
            lastRead = Clock::now();
        });
        pushStart = Clock::now();
        server.pushTexts(std::move(burst.frames));
        server.waitForPushesWritten(kBurstBound);
        pushDone = Clock::now();
        counter.join();
    }
    state.counters["events_per_s"] =
        read == kEvents ? static_cast<double>(kEvents) / seconds(lastRead - pushStart) : 0.0;
    state.counters["read"] = static_cast<double>(read);
    state.counters["push_s"] = seconds(pushDone - pushStart);
}
// The worker's own share, in this process and without the socket: the same frames decoded
// and run through the whole pipeline (every feature plugged in) on the calling thread, as
// the event worker runs them. Recalls still go out to a fake server. Steadier than the
// burst, so two versions of the worker's code compare well on it.
void BM_WorkerOnly(benchmark::State& state) {
    const auto words = makeWords(static_cast<std::size_t>(state.range(0)));
    const Burst burst = makeBurst(words);
    test::EngineHarness h;
    for (std::size_t g = 0; g < kGroups; ++g)
        h.switchOn(kFirstGroup + static_cast<int64_t>(g), [&](core::GroupCfg& c) {
            c.detect_on = true;
            c.mode = "recall";
            c.fuzzy = words;
        });
    // The program builds the matchers at start-up; so does this, outside the timing.
    for (std::size_t g = 0; g < kGroups; ++g)
        if (auto cfg = h.groups().find(kFirstGroup + static_cast<int64_t>(g))) cfg->warmMatcher();
    onebot::Event reused;
    std::size_t done = 0;
    for (auto _ : state) {
        for (const auto& frame : burst.frames) h.bot().processEvent(frame, reused);
        done += burst.frames.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(done));
}
BENCHMARK(BM_WorkerOnly)->ArgName("words")->Arg(100)->Arg(10'000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_PushOnly)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
