// The remote panel of the real program, driven in Debian's chromium by playwright-core
// (tests/web/panel_browser.mjs): the program runs as a child process against the fake
// OneBot server, and the script logs in, edits an account, disconnects and connects, and
// looks at the log as an operator on a phone would.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "support/free_port.hpp"
#include "support/child_program.hpp"
#include "support/program_copy.hpp"
#include "support/engine_harness.hpp"
#include "support/fake_onebot.hpp"
#include "support/temp_dir.hpp"
#include "support/test_output.hpp"
#include "support/wait.hpp"
#include "web/browser_script.hpp"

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

// Upper limit for each wait below. Waits end as soon as their condition holds, so a generous value
// costs time only on failure.
constexpr auto kWait = 20s;
constexpr std::string_view kPassword = "phone-pass-42";

TEST(PanelBrowser, AnOperatorOnAPhone) {
    ASSERT_EQ(test::browserMissing(), "");

    test::FakeOneBot onebot("tok");
    onebot.script("get_login_info", Reply::ok(Json{{"user_id", test::kSelf}, {"nickname", "雾橙"}}));
    test::TempDir dir;
    ASSERT_TRUE(test::copyProgram(ORVINEX_BINARY, dir.path()));
    const uint16_t port = test::freePort();
    dir.write("accounts.json", test::oneAccount(onebot.url(), {{"web_port", port}, {"web_pass", kPassword}}).dump());

    test::ChildProgram program(dir / "orvinex", dir / "program.out", dir / "program.err");
    ASSERT_TRUE(program.started());
    auto dump = [&] { return "---- program output ----\n" + dir.read("program.out") + dir.read("program.err"); };
    ASSERT_TRUE(onebot.waitForAccepted(1, kWait)) << dump();
    ASSERT_TRUE(onebot.waitForCall("get_login_info", kWait)) << dump();
    // The panel listens a moment after the link is up.
    ASSERT_TRUE(test::waitForPanel(port, kWait)) << dump();

    // A member whose name and message are markup.
    Json event = test::EngineHarness::messageEvent(100, 20002, "<script>window.__xss=1</script>", "member", 7001);
    event["sender"]["card"] = "<img src=x onerror=\"window.__xss=2\">";
    ASSERT_EQ(onebot.pushEvent(event), 1u);
    ASSERT_TRUE(test::waitUntil([&] { return dir.read("program.out").find("window.__xss=1") != std::string::npos; },
                                kWait))
        << dump();

    const std::string env = fmt::format("PANEL_URL='http://127.0.0.1:{}/' PANEL_PASS='{}' OUT_DIR='{}' MARK='window.__xss=1'",
                                        port, kPassword, test::outputDir().string());
    EXPECT_TRUE(test::runBrowserScript("panel_browser.mjs", env, dir / "browser.log")) << dump();

    // The page's disconnect and connect reached the program: a second connection came.
    EXPECT_GE(onebot.acceptedTotal(), 2u);
    // The edit went through the program into accounts.json.
    Json saved = Json::parse(dir.read("accounts.json"));
    EXPECT_EQ(saved["accounts"][0]["masters"], (Json{test::kMaster, 12345})) << saved.dump();
    EXPECT_TRUE(fs::exists(test::outputDir() / "web-panel-main.png"));
}

}  // namespace
}  // namespace orvinex::web
