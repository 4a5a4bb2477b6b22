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
//   unconfirmed   actions the child found without effect ("未生效（平台未执行）" lines); 0 is due
//   notices       with notices=1 the fake server acts like a real peer: each recall is followed
//                 by its group_recall notice (2,000 more events), which confirms it
//   handled       group messages the child's pipeline logged
//   push_s        push start → every pushed frame written to the socket
//   drain_s       push start → the last delete_msg received
//   idle_rss      the child's VmRSS after start-up (once it has stopped using the CPU),
//                 before the burst
//   peak_rss      the child's VmHWM just before it is stopped
//   cpu_us_per_event  CPU time of all the child's threads during the burst / 20,000
//   switches_per_event  context switches of the child's threads during the burst / 20,000
//   peer_cpu_ms   CPU time of this process (the fake server and the waiting) during the burst:
//                 it runs on the same cores as the child
// The label also names the three busiest threads with their CPU milliseconds.
// The label repeats the exact counts and says whether every due delete_msg arrived. A wait
// that runs out (120 s), or a child that has accounted for every event and stays quiet, ends
// the case with what arrived so far.
//
// Each case runs five times (a fresh child each time); the mean, median and spread follow.
//
// BM_PushOnly pushes the same burst to a bare socket reader in this process: the pusher's own
// ceiling, to compare push_s and events_per_s with.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "support/engine_harness.hpp"
#include "support/fake_onebot.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace orvinex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEvents = 20'000;
constexpr std::size_t kGroups = 20;
constexpr std::size_t kHitEvery = 10;  // every tenth message holds a listed word
constexpr std::size_t kHits = kEvents / kHitEvery;
constexpr int64_t kFirstGroup = 700'000'001;
constexpr int64_t kFirstMessageId = 1'000'000;
constexpr std::string_view kToken = "tok";
constexpr std::string_view kAccount = "压测";
constexpr auto kStartupBound = 30s;
constexpr auto kBurstBound = 120s;
// Once every event is accounted for (handled or dropped), this long without a new
// delete_msg ends the wait early.
constexpr auto kQuietBound = 1s;

constexpr std::string_view kHandledMark = "[群消息]";
constexpr std::string_view kDroppedMark = "事件队列已满";
constexpr std::string_view kUnconfirmedMark = "未生效（平台未执行）";
constexpr std::string_view kLoginMark = "登录账号";
constexpr std::string_view kListsMark = "成功获取好友列表";

// Listed words are three characters of this alphabet; the rest of every message is made of
// other characters, so a message holds a listed word exactly when one was put in.
constexpr std::string_view kWordAlphabet =
    "甲乙丙丁戊己庚辛壬癸子丑寅卯辰巳午未申酉戌亥金木水火土风雷山泽龙虎凤龟麟琴棋书画梅兰竹菊松柏桃李";
constexpr std::string_view kPhrases[] = {"大家好", "今天一起聊聊", "最近的消息", "明天见", "谢谢你的分享",
                                         "真不错哈哈", "我们出发吧", "晚上好呀"};

std::vector<std::string> codePoints(std::string_view s) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        out.emplace_back(s.substr(i, n));
        i += n;
    }
    return out;
}

// n distinct words, always the same for the same n.
std::vector<std::string> makeWords(std::size_t n) {
    const auto alphabet = codePoints(kWordAlphabet);
    const std::size_t a = alphabet.size();
    const std::size_t space = a * a * a;
    std::vector<std::string> words;
    words.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // 7919 is prime and shares no factor with the alphabet's size: a permutation.
        std::size_t k = (i * 7919 + 13) % space;
        words.push_back(alphabet[k % a] + alphabet[(k / a) % a] + alphabet[(k / a / a) % a]);
    }
    return words;
}

// Whether the filler text can never contain a listed word.
bool fillerIsClean() {
    const auto alphabet = codePoints(kWordAlphabet);
    const std::set<std::string> letters(alphabet.begin(), alphabet.end());
    if (letters.size() != alphabet.size()) return false;
    for (auto p : kPhrases)
        for (const auto& c : codePoints(p))
            if (letters.contains(c)) return false;
    return true;
}

struct Burst {
    std::vector<std::string> frames;
    std::size_t hits = 0;
};

Burst makeBurst(const std::vector<std::string>& words) {
    Burst b;
    b.frames.reserve(kEvents);
    constexpr std::size_t kPhraseCount = std::size(kPhrases);
    for (std::size_t i = 0; i < kEvents; ++i) {
        const int64_t group = kFirstGroup + static_cast<int64_t>(i % kGroups);
        const int64_t user = 20'000 + static_cast<int64_t>((i * 31) % 997);
        std::string text = std::string(kPhrases[i % kPhraseCount]);
        if (i % kHitEvery == 0) {
            text += words[(i / kHitEvery * 37) % words.size()];
            ++b.hits;
        }
        text += kPhrases[(i / kPhraseCount) % kPhraseCount];
        text += std::to_string(i % 1000);
        b.frames.push_back(dumpCompact(test::EngineHarness::messageEvent(
            group, user, text, "member", kFirstMessageId + static_cast<int64_t>(i))));
    }
    return b;
}

void writeFile(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// Per thread of a process: its name, CPU time so far (ns) and context switches so far.
struct ThreadUse {
    std::string name;
    double cpuNs = 0;
    double switches = 0;
};

std::map<std::string, ThreadUse> threadUse(pid_t pid) {
    std::map<std::string, ThreadUse> out;
    std::error_code ec;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& t : fs::directory_iterator(tasks, ec)) {
        ThreadUse u;
        std::ifstream comm(t.path() / "comm");
        std::getline(comm, u.name);
        std::ifstream sched(t.path() / "schedstat");
        sched >> u.cpuNs;
        std::ifstream status(t.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                u.switches += std::stod(line.substr(line.find(':') + 1));
        out[t.path().filename().string()] = u;
    }
    return out;
}

double totalCpuNs(const std::map<std::string, ThreadUse>& use) {
    double sum = 0;
    for (const auto& [tid, u] : use) sum += u.cpuNs;
    return sum;
}

// One value of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); 0 when unreadable.
double procStatusBytes(pid_t pid, std::string_view key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::stod(line.substr(key.size() + 1)) * 1024.0;  // the kernel writes kB
    return 0;
}

// The program under test, started from its own folder with stdout and stderr in files.
class Child {
public:
    Child(const fs::path& binary, const fs::path& out, const fs::path& err) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The fake server's sockets stay in this process.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        std::string path = binary.string();
        std::string flag = "--headless";
        char* argv[] = {path.data(), flag.data(), nullptr};
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    bool running() {
        if (pid_ <= 0 || exited_) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
        return !exited_;
    }

    // SIGTERM, then a bounded wait for a clean exit; SIGKILL if it does not come.
    // Returns whether the child ended by itself.
    bool stop(std::chrono::milliseconds bound = 20s) {
        if (!running()) return exited_;
        kill(pid_, SIGTERM);
        for (auto until = Clock::now() + bound; Clock::now() < until;) {
            if (!running()) return true;
            std::this_thread::sleep_for(5ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        exited_ = true;
        return false;
    }

private:
    pid_t pid_ = 0;
    bool exited_ = false;
};

// Follows the child's stdout and counts the lines holding each mark.
class LogTail {
public:
    explicit LogTail(fs::path file) : file_(std::move(file)) {}

    void poll() {
        std::ifstream in(file_, std::ios::binary);
        if (!in) return;
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset_ += chunk.size();
        partial_ += chunk;
        std::size_t start = 0;
        for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line(partial_.data() + start, nl - start);
            for (auto mark : {kHandledMark, kDroppedMark, kLoginMark, kListsMark, kUnconfirmedMark})
                if (line.find(mark) != std::string_view::npos) ++counts_[std::string(mark)];
            last_ = std::string(line);
        }
        partial_.erase(0, start);
    }
    std::size_t count(std::string_view mark) const {
        auto it = counts_.find(std::string(mark));
        return it == counts_.end() ? 0 : it->second;
    }
    const std::string& lastLine() const { return last_; }

private:
    fs::path file_;
    std::size_t offset_ = 0;
    std::string partial_;
    std::string last_;
    std::map<std::string, std::size_t> counts_;
};

void scriptServer(test::FakeOneBot& server, std::chrono::milliseconds delay) {
    Json groups = Json::array();
    for (std::size_t g = 0; g < kGroups; ++g)
        groups.push_back({{"group_id", kFirstGroup + static_cast<int64_t>(g)},
                          {"group_name", "压测群" + std::to_string(g + 1)},
                          {"member_count", 500},
                          {"max_member_count", 2000}});
    server.script("get_version_info",
                  test::Reply::ok({{"app_name", "FakeOneBot"}, {"app_version", "1.0"}, {"protocol_version", "v11"}})
                      .after(delay));
    server.script("get_login_info", test::Reply::ok({{"user_id", test::kSelf}, {"nickname", "雾橙"}}).after(delay));
    server.script("get_group_list", test::Reply::ok(groups).after(delay));
    server.script("get_friend_list", test::Reply::ok(Json::array()).after(delay));
    // delete_msg and anything else: success, after the same delay.
    server.setDefaultReply([delay](const test::ApiCall&) { return test::Reply::ok().after(delay); });
}

// The folder the child runs in: the binary, its two settings files and the group files.
void prepareFolder(const test::TempDir& dir, const test::FakeOneBot& server, const std::vector<std::string>& words) {
    const fs::path binary = dir / "orvinex";
    // ORVINEX_BENCH_BINARY runs another build of the program instead (to compare two builds).
    const char* other = std::getenv("ORVINEX_BENCH_BINARY");
    fs::copy_file(other != nullptr && *other != '\0' ? other : ORVINEX_BINARY, binary,
                  fs::copy_options::overwrite_existing);
    fs::permissions(binary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    Json accounts = {{"accounts", Json::array({Json{{"name", kAccount},
                                                    {"ws_url", server.url()},
                                                    {"token", kToken},
                                                    {"masters", {test::kMaster}}}})},
                     {"active", kAccount}};
    writeFile(dir / "accounts.json", accounts.dump(2));
    // Budgets that hold nothing back: the case measures the engine, not the pacing (2,000
    // recalls at the default 10 a second would take 200 s); the pacer is still on the path.
    const Json pace = {{"recalls_per_second", 1000000}, {"punish_burst", 1000000}, {"punish_per_day", 1000000},
                       {"group_sends_per_second", 1000000}, {"group_send_burst", 1000000},
                       {"sends_per_window", 1000000}, {"failures_to_pause", 1000000}};
    writeFile(dir / "config.json",
              Json{{"ws_url", server.url()}, {"access_token", kToken}, {"pace", pace}}.dump(2));
    const std::string group =
        Json{{"script_on", true}, {"detect_on", true}, {"mode", "recall"}, {"fuzzy", words}}.dump(2);
    const fs::path groupDir = dir.path() / "雾橙数据" / std::string(kAccount) / "群数据";
    for (std::size_t g = 0; g < kGroups; ++g)
        writeFile(groupDir / (std::to_string(kFirstGroup + static_cast<int64_t>(g)) + ".json"), group);
}

double cpuNsOf(pid_t pid) {
    double ns = 0;
    for (const auto& [tid, use] : threadUse(pid)) ns += use.cpuNs;
    return ns;
}

// Waits until the child used under 1 ms of CPU in 100 ms, within kStartupBound.
bool waitUntilIdle(pid_t pid) {
    double before = cpuNsOf(pid);
    for (auto until = Clock::now() + kStartupBound; Clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
        const double now = cpuNsOf(pid);
        if (now - before < 1e6) return true;
        before = now;
    }
    return false;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_Burst(benchmark::State& state) {
    const auto words = makeWords(static_cast<std::size_t>(state.range(0)));
    const std::chrono::milliseconds delay(state.range(1));
    const bool notices = state.range(2) != 0;
    if (!fillerIsClean()) return state.SkipWithError("filler text shares characters with the words");
    Burst burst = makeBurst(words);

    test::FakeOneBot server{std::string(kToken)};
    scriptServer(server, delay);
    if (notices) {
        // Like a real peer, each recall is followed by its notice, which confirms it. The
        // peer learns the messages' senders here, outside the measured window.
        server.actLikePeer(true);
        server.peer().setSelf(test::kSelf);
        server.peer().trackPushes(false);
        for (const auto& f : burst.frames) server.peer().sawPushed(Json::parse(f));
    }
    test::TempDir dir;
    prepareFolder(dir, server, words);
    LogTail tail(dir / "stdout.log");
    Child child(dir / "orvinex", dir / "stdout.log", dir / "stderr.log");
    if (!child.started()) return state.SkipWithError("could not start the program");

    // Start-up: connected, identified, lists fetched.
    bool ready = server.waitForOpenConnections(1, kStartupBound);
    for (auto until = Clock::now() + kStartupBound; ready && Clock::now() < until;) {
        tail.poll();
        if (tail.count(kLoginMark) > 0 && tail.count(kListsMark) > 0) break;
        if (!child.running()) break;
        std::this_thread::sleep_for(10ms);
    }
    ready = ready && tail.count(kLoginMark) > 0 && tail.count(kListsMark) > 0;
    if (!ready) {
        const std::string why = "start-up did not finish; last line: " + tail.lastLine();
        return state.SkipWithError(why.c_str());
    }
    // Start-up work that goes on after the lists (the word matchers built on the task pool)
    // is done before the burst: idle means the child has stopped using the CPU.
    if (!waitUntilIdle(child.pid())) return state.SkipWithError("the program stayed busy after start-up");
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
    // Past the wait for a missing notice (3 s), outside the measured window: a recall whose
    // notice never came would be reported by now.
    if (notices && complete) std::this_thread::sleep_for(4s);
    const auto deleteCalls = server.calls("delete_msg");
    deletes = deleteCalls.size();
    for (const auto& c : deleteCalls) lastDelete = std::max(lastDelete, c.at);
    const bool diedEarly = !child.running();
    const double peakRss = diedEarly ? 0.0 : procStatusBytes(child.pid(), "VmHWM");
    const auto useAfter = diedEarly ? std::map<std::string, ThreadUse>{} : threadUse(child.pid());
    double cpuNs = 0, switches = 0;
    std::vector<std::pair<double, std::string>> busiest;
    for (const auto& [tid, after] : useAfter) {
        ThreadUse before;
        if (auto it = useBefore.find(tid); it != useBefore.end()) before = it->second;
        cpuNs += after.cpuNs - before.cpuNs;
        switches += after.switches - before.switches;
        busiest.emplace_back(after.cpuNs - before.cpuNs, after.name);
    }
    std::sort(busiest.rbegin(), busiest.rend());
    const bool cleanExit = child.stop();
    tail.poll();

    const double drain = deletes > 0 ? seconds(lastDelete - pushStart) : seconds(Clock::now() - pushStart);
    state.counters["events_per_s"] = complete ? static_cast<double>(kEvents) / drain : 0.0;
    state.counters["delete_msg"] = static_cast<double>(deletes);
    state.counters["dropped"] = static_cast<double>(tail.count(kDroppedMark));
    state.counters["unconfirmed"] = static_cast<double>(tail.count(kUnconfirmedMark));
    state.counters["notices"] = static_cast<double>(server.peerNotices());
    state.counters["handled"] = static_cast<double>(tail.count(kHandledMark));
    state.counters["push_s"] = seconds(pushDone - pushStart);
    state.counters["drain_s"] = drain;
    state.counters["cpu_us_per_event"] = cpuNs / 1000.0 / kEvents;
    state.counters["switches_per_event"] = switches / kEvents;
    state.counters["peer_cpu_ms"] = peerCpuNs / 1e6;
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
    ->ArgNames({"words", "delay_ms", "notices"})
    ->ArgsProduct({{100, 10'000}, {0, 2}, {0, 1}})
    ->Iterations(1)
    // One burst is short and this machine is shared: the spread of five runs is reported.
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
