#pragma once
// The burst benchmark's rig: the program under test as a child process in a folder of its own
// (accounts, settings, 20 group files with detection and recall on), the fake OneBot server it
// connects to, the burst's frames, and what is read of the child from /proc.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "support/engine_harness.hpp"
#include "support/fake_onebot.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace orvinex::bench {

using namespace std::chrono_literals;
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
    double waitNs = 0;  // runnable, waiting for a core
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
        sched >> u.cpuNs >> u.waitNs;
        std::ifstream status(t.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                u.switches += std::stod(line.substr(line.find(':') + 1));
        out[t.path().filename().string()] = u;
    }
    return out;
}

// What the threads spent runnable but waiting for a core between two readings (a machine
// busy with other work makes latencies longer than the program's own).
inline double coreWaitMs(const std::map<std::string, ThreadUse>& before, const std::map<std::string, ThreadUse>& after) {
    double ns = 0;
    for (const auto& [tid, u] : after) {
        auto it = before.find(tid);
        ns += u.waitNs - (it != before.end() ? it->second.waitNs : 0);
    }
    return ns / 1e6;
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
            for (auto mark : {kHandledMark, kDroppedMark, kLoginMark, kListsMark})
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

// The child started against the server and ready for a burst: connected, identified, its
// lists fetched and its start-up work done. `error` says what failed, else it is empty.
struct Rig {
    test::FakeOneBot server{std::string(kToken)};
    test::TempDir dir;
    LogTail tail{dir / "stdout.log"};
    std::unique_ptr<Child> child;
    std::string error;

    Rig(const std::vector<std::string>& words, std::chrono::milliseconds delay) {
        scriptServer(server, delay);
        prepareFolder(dir, server, words);
        child = std::make_unique<Child>(dir / "orvinex", dir / "stdout.log", dir / "stderr.log");
        if (!child->started()) {
            error = "could not start the program";
            return;
        }
        bool ready = server.waitForOpenConnections(1, kStartupBound);
        for (auto until = Clock::now() + kStartupBound; ready && Clock::now() < until;) {
            tail.poll();
            if (tail.count(kLoginMark) > 0 && tail.count(kListsMark) > 0) break;
            if (!child->running()) break;
            std::this_thread::sleep_for(10ms);
        }
        ready = ready && tail.count(kLoginMark) > 0 && tail.count(kListsMark) > 0;
        if (!ready) {
            error = "start-up did not finish; last line: " + tail.lastLine();
            return;
        }
        // Start-up work that goes on after the lists (the word matchers built on the task
        // pool) is done before the burst: idle means the child has stopped using the CPU.
        if (!waitUntilIdle(child->pid())) error = "the program stayed busy after start-up";
    }
};

}  // namespace orvinex::bench
