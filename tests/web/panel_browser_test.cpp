// The remote panel of the real program, driven in Debian's chromium by playwright-core
// (tests/web/panel_browser.mjs): the program runs as a child process against the fake
// OneBot server, and the script logs in, edits an account, disconnects and connects, and
// looks at the log as an operator on a phone would.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "support/free_port.hpp"
#include "support/child_program.hpp"
#include "support/engine_harness.hpp"
#include "support/fake_onebot.hpp"
#include "support/temp_dir.hpp"
#include "support/test_output.hpp"
#include "support/wait.hpp"
#include "web/panel_client.hpp"

#ifndef ORVINEX_BINARY
#error "ORVINEX_BINARY must name the built program"
#endif
#ifndef ORVINEX_WEB_TESTS_DIR
#error "ORVINEX_WEB_TESTS_DIR must name tests/web"
#endif

namespace orvinex::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Reply;

constexpr auto kWait = 20s;
constexpr std::string_view kPassword = "phone-pass-42";

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(PanelBrowser, AnOperatorOnAPhone) {
    const fs::path tests = ORVINEX_WEB_TESTS_DIR;
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing: run scripts/install-deps.sh";
    ASSERT_TRUE(fs::exists(tests / "node_modules/playwright-core/package.json"))
        << "the pinned npm packages are missing: run scripts/install-deps.sh";

    test::FakeOneBot onebot("tok");
    onebot.script("get_login_info", Reply::ok(Json{{"user_id", test::kSelf}, {"nickname", "雾橙"}}));
    test::TempDir dir;
    const fs::path exe = dir / "orvinex";
    ASSERT_TRUE(fs::copy_file(ORVINEX_BINARY, exe, fs::copy_options::overwrite_existing));
    fs::permissions(exe, fs::perms(0755));
    const uint16_t port = test::freePort();
    Json accounts = {{"accounts", Json::array({Json{{"name", "测试"},
                                                    {"ws_url", onebot.url()},
                                                    {"token", "tok"},
                                                    {"masters", {test::kMaster}},
                                                    {"web_port", port},
                                                    {"web_pass", kPassword}}})},
                     {"active", "测试"}};
    dir.write("accounts.json", accounts.dump());

    test::ChildProgram program(exe, dir / "program.out", dir / "program.err");
    ASSERT_TRUE(program.started());
    auto dump = [&] { return "---- program output ----\n" + readFile(dir / "program.out") + readFile(dir / "program.err"); };
    ASSERT_TRUE(onebot.waitForAccepted(1, kWait)) << dump();
    ASSERT_TRUE(onebot.waitForCall("get_login_info", kWait)) << dump();
    test::PanelClient probe(port);
    // The panel listens a moment after the link is up: a refused connection means "not yet".
    ASSERT_TRUE(test::waitUntil(
        [&] {
            try {
                return probe.get("/").status == 200;
            } catch (const std::exception&) {
                return false;
            }
        },
        kWait))
        << dump();

    // A member whose name and message are markup.
    Json event = test::EngineHarness::messageEvent(100, 20002, "<script>window.__xss=1</script>", "member", 7001);
    event["sender"]["card"] = "<img src=x onerror=\"window.__xss=2\">";
    ASSERT_EQ(onebot.pushEvent(event), 1u);
    ASSERT_TRUE(test::waitUntil([&] { return readFile(dir / "program.out").find("window.__xss=1") != std::string::npos; },
                                kWait))
        << dump();

    const fs::path log = dir / "browser.log";
    const std::string command = fmt::format(
        "cd '{}' && PANEL_URL='http://127.0.0.1:{}/' PANEL_PASS='{}' OUT_DIR='{}' MARK='window.__xss=1' "
        "node panel_browser.mjs > '{}' 2>&1",
        tests.string(), port, kPassword, test::outputDir().string(), log.string());
    const int status = std::system(command.c_str());
    std::printf("%s", readFile(log).c_str());
    EXPECT_EQ(status, 0) << dump();

    // The page's disconnect and connect reached the program: a second connection came.
    EXPECT_GE(onebot.acceptedTotal(), 2u);
    // The edit went through the program into accounts.json.
    Json saved = Json::parse(readFile(dir / "accounts.json"));
    EXPECT_EQ(saved["accounts"][0]["masters"], (Json{test::kMaster, 12345})) << saved.dump();
    EXPECT_TRUE(fs::exists(test::outputDir() / "web-panel-main.png"));
}

}  // namespace
}  // namespace orvinex::web
