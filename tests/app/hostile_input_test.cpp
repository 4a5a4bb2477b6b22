// The real program, run as a child process with its remote panel and a webhook listener
// open, under a burst of hostile requests from outside: bodies nested as deep as they fit
// and bodies far beyond the limits, many at once. Its memory must stay small and it must
// go on answering.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "support/free_port.hpp"
#include "support/child_program.hpp"
#include "support/program_copy.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

#ifndef ORVINEX_BINARY
#error "ORVINEX_BINARY must name the built program"
#endif

namespace orvinex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSecret = "naOC0ocQE3shWLAfffVLB1rhYPG7";
// Under AddressSanitizer the program's memory is mostly the sanitizer's: only the answers count.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

// Resident memory of a process in KiB; 0 when it cannot be read.
long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

class HostileInput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::copyProgram(ORVINEX_BINARY, dir_.path()));
        // No OneBot server listens: the account has no token and no master.
        dir_.write("accounts.json", test::oneAccount("ws://127.0.0.1:1", {{"token", ""},
                                                                           {"masters", Json::array()},
                                                                           {"web_port", webPort_},
                                                                           {"web_pass", "pw"}})
                                        .dump());
        dir_.write("config.json", Json{{"offi_listen_host", "127.0.0.1"}, {"offi_hook_scheme", "http"}}.dump());
        Json offi = {{"bots", Json::array({Json{{"app_id", "1020304050"},
                                                {"client_secret", kSecret},
                                                {"token", ""},
                                                {"proto", "webhook"},
                                                {"hook_port", hookPort_},
                                                {"hook_host", "127.0.0.1:1"},
                                                {"on", true}}})}};
        dir_.write("雾橙数据/测试/群数据/offi.json", offi.dump());
        child_ = std::make_unique<test::ChildProgram>(dir_ / "orvinex", dir_ / "run.out", dir_ / "run.err");
        ASSERT_TRUE(child_->started());
        ASSERT_TRUE(test::waitUntil([&] { return answers(panel("/")) == 200; }, 20s)) << "the panel never opened";
        ASSERT_TRUE(test::waitUntil([&] { return answers(hook()) == 405; }, 20s)) << "the webhook never opened";
    }
    void TearDown() override {
        child_.reset();
        if (HasFailure()) std::printf("---- out ----\n%s\n---- err ----\n%s\n", dir_.read("run.out").c_str(),
                                      dir_.read("run.err").c_str());
    }
    std::string panel(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", webPort_, path); }
    std::string hook() const { return fmt::format("http://127.0.0.1:{}/qq/event", hookPort_); }
    static long answers(const std::string& url) {
        auto r = platform::httpGet(url, 2s, 1 << 20);
        return r ? r->status : 0;
    }
    static long post(const std::string& url, const std::string& body, std::chrono::seconds timeout = 20s) {
        platform::HttpRequest r;
        r.method = "POST";
        r.url = url;
        r.body = body;
        r.timeout = timeout;
        r.headers = {{"Content-Type", "application/json"}, {"X-Requested-With", "XMLHttpRequest"}};
        auto res = platform::httpRequest(r);
        return res ? res->status : 0;
    }

    uint16_t webPort_ = test::freePort();
    uint16_t hookPort_ = test::freePort();
    test::TempDir dir_;
    std::unique_ptr<test::ChildProgram> child_;
};

TEST_F(HostileInput, ABurstOfDeepAndHugeBodiesLeavesMemorySmallAndTheProgramAnswering) {
    const long before = residentKiB(child_->pid());
    // Each body as deep as the limit lets it be; the hook's also carry its secret.
    const std::string deepLogin = R"({"password":)" + std::string(60'000, '[');
    const std::string deepEvent = std::string(R"({"appid":"1020304050","secret":")") + kSecret +
                                  R"(","payload":{"t":"GROUP_AT_MESSAGE_CREATE","d":)" + std::string(60'000, '[');
    const std::string huge(1u << 20, '[');
    long peak = before;
    int refused = 0, sent = 0;
    std::mutex mu;
    for (int round = 0; round < 4; ++round) {
        std::vector<std::thread> burst;
        // Eight at once on each port: as many as one address may open.
        for (int i = 0; i < 16; ++i)
            burst.emplace_back([&, i] {
                long status = 0;
                if (i % 4 == 0) status = post(panel("/api/login"), deepLogin);
                else if (i % 4 == 1) status = post(hook(), deepEvent);
                else status = post(i % 4 == 2 ? panel("/api/login") : hook(), huge);
                std::lock_guard lock(mu);
                ++sent;
                if (status == 400 || status == 413) ++refused;
            });
        for (auto& t : burst) t.join();
        peak = std::max(peak, residentKiB(child_->pid()));
    }
    const long after = residentKiB(child_->pid());
    std::printf("resident memory: %ld KiB before, %ld KiB at the highest, %ld KiB after %d refused of %d\n", before,
                peak, after, refused, sent);
    RecordProperty("rss_before_kib", std::to_string(before));
    RecordProperty("rss_peak_kib", std::to_string(peak));
    RecordProperty("rss_after_kib", std::to_string(after));
    EXPECT_GE(refused, sent / 2);
    if (kMemoryMeasured) {
        EXPECT_LT(peak, 64 * 1024);
        EXPECT_LT(after, 64 * 1024);
    }
    // And it answers afterwards.
    EXPECT_EQ(answers(panel("/")), 200);
    Json event = {{"appid", "1020304050"}, {"secret", kSecret}, {"resp_id", "ok-1"},
                  {"payload", {{"op", 0}, {"t", "READY"}, {"d", Json::object()}}}};
    EXPECT_EQ(post(hook(), event.dump()), 200);
}

}  // namespace
}  // namespace orvinex::app
