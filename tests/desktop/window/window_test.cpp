// The real window (GTK + WebKitGTK, loaded from liborvinex-desktop.so like the program
// does) under a virtual X server, with a real App on a temporary folder and a fake OneBot
// server. The window runs on this test's main thread; a driver thread works the page by
// running scripts in it, the way an operator would click, and takes screenshots of the
// screen into the test output folder.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "app/app.hpp"
#include "app/window_run.hpp"
#include "platform/desktop_shell.hpp"
#include "support/child_program.hpp"
#include "support/fake_onebot.hpp"
#include "support/temp_dir.hpp"
#include "support/test_output.hpp"
#include "support/wait.hpp"
#include "desktop/window/window_page.hpp"

namespace orvinex::app {
namespace {

using namespace std::chrono_literals;
using test::FakeOneBot;

bool logged(App& app, std::string_view text) {
    for (const auto& e : app.log().Snapshot())
        if (e.text.find(text) != std::string::npos) return true;
    return false;
}

TEST(DesktopWindow, ThePageWorksTheAppThroughTheRealWindow) {
    auto loaded = platform::DesktopShell::load(ORVINEX_DESKTOP_MODULE);
    ASSERT_TRUE(loaded) << loaded.error().message();
    platform::DesktopShell& shell = **loaded;

    FakeOneBot server("tok");
    FakeOneBot second;
    server.script("get_login_info", test::Reply::ok(Json{{"user_id", 10001}, {"nickname", "雾橙"}}));
    test::TempDir dir;
    dir.write("accounts.json", Json{{"accounts",
                                     Json::array({Json{{"name", "主号"},
                                                       {"ws_url", server.url()},
                                                       {"token", "tok"},
                                                       {"masters", Json::array({10001, 10002})},
                                                       {"web_port", 0},
                                                       {"web_pass", ""}}})},
                                    {"active", "主号"}}
                                   .dump());
    AppOptions o;
    o.baseDir = dir.path();
    o.bot.reconnectDelay = 200ms;
    // Counters reach the disk only through the flush at the close.
    o.storeFlushPeriod = std::chrono::hours(1);
    App app(o);

    driveWindow(app, shell, [&](Page& page) {

        // The page lists the account through the bound operations; start-up ran first.
        ASSERT_TRUE(page.until("document.querySelectorAll('#acc-body tr[data-name]').length==1"));
        EXPECT_EQ(page.text("#acc-body tr td"), "主号  ✦");
        EXPECT_EQ(page.text("#acc-body tr td:nth-child(4)"), "2 人");
        EXPECT_EQ(page.text("#ws-chip"), "○ 未连接");
        EXPECT_TRUE(page.until("document.getElementById('foot-ver').textContent=='v2.6.1'"));
        EXPECT_TRUE(page.until("document.querySelector('#log-main .log-row')!==null"))
            << "the start-up log was not shown";
        EXPECT_TRUE(screenshot(page, "desktop-accounts-940x640.png"));

        // Save a second account through the dialog.
        page.click("#acc-add");
        ASSERT_TRUE(page.until("!document.getElementById('acc-dialog').hidden"));
        page.fill("acc-name", " 副号 ");
        page.fill("acc-ws", second.url());
        page.fill("acc-masters", "1、2,3");
        page.fill("acc-port", "8080");
        EXPECT_TRUE(screenshot(page, "desktop-account-dialog.png"));
        page.click("#acc-save");
        ASSERT_TRUE(page.until("document.querySelectorAll('#acc-body tr[data-name]').length==2"));
        EXPECT_NE(dir.read("accounts.json").find("副号"), std::string::npos);
        EXPECT_TRUE(page.until("document.getElementById('acc-dialog').hidden"));
        EXPECT_EQ(page.text("#acc-body tr[data-name=\"副号\"] td:nth-child(4)"), "3 人");
        EXPECT_EQ(page.text("#acc-body tr[data-name=\"副号\"] td:nth-child(5)"), "端口 8080");

        // Connect the active account: the connected state arrives as a pushed event.
        page.run("window.__states=0; window.orvinex.on('ws:state', function(){ window.__states++; }); 1");
        page.click("#acc-body tr[data-name=\"主号\"]");
        EXPECT_EQ(page.text("#acc-connect"), "连接此账号");
        page.click("#acc-connect");
        ASSERT_TRUE(server.waitForOpenConnections(1, 10s));
        EXPECT_TRUE(page.until("window.__states>0"));
        EXPECT_TRUE(page.until("document.getElementById('ws-chip').textContent=='● 已连接'"))
            << page.text("#ws-chip");
        EXPECT_TRUE(page.until("document.getElementById('acc-connect').textContent=='断开连接'"));

        // A group message from the server becomes a new row of the main log, pushed as it
        // is logged; a line that looks like markup stays text.
        server.pushEvent(FakeOneBot::fixture("event-group-message-array.json"));
        core::logLine("[测试]", "<b>不是粗体</b>\n第二行");
        page.click(".nav-btn[data-view=\"logs\"]");
        EXPECT_TRUE(page.until("Array.prototype.some.call(document.querySelectorAll('#log-main .log-text'),"
                               "function(e){return e.textContent.indexOf('[群消息]')==0;})"));
        EXPECT_TRUE(page.until("Array.prototype.some.call(document.querySelectorAll('#log-main .log-text'),"
                               "function(e){return e.textContent=='[测试] <b>不是粗体</b>\\n第二行';})"));
        EXPECT_EQ(page.run("document.querySelectorAll('#log-main b').length"), 0);
        EXPECT_TRUE(screenshot(page, "desktop-log-940x640.png"));

        // A burst beyond what the view keeps: only the newest 500 rows stay.
        for (int i = 1; i <= 600; ++i) core::logLine("[测试]", "第{}条", i);
        EXPECT_TRUE(page.until("document.querySelectorAll('#log-main .log-row').length==500 && "
                               "document.querySelector('#log-main .log-row:last-child .log-text').textContent"
                               "=='[测试] 第600条'"));

        // The official log fetches its history on the first visit only; later lines come
        // as events, none twice.
        core::logOLine(core::kInfo, "事件", "第一条官机日志");
        auto officialRows = [&](const std::string& text) {
            return page.run("Array.prototype.filter.call(document.querySelectorAll('#log-offi .log-text'),"
                            "function(e){return e.textContent=='[官机·事件] " + text + "';}).length");
        };
        page.click(".nav-btn[data-view=\"offilogs\"]");
        EXPECT_TRUE(test::waitUntil([&] { return officialRows("第一条官机日志") == 1; }, 10s));
        page.click(".nav-btn[data-view=\"logs\"]");
        page.click(".nav-btn[data-view=\"offilogs\"]");
        core::logOLine(core::kInfo, "事件", "第二条官机日志");
        EXPECT_TRUE(test::waitUntil([&] { return officialRows("第二条官机日志") == 1; }, 10s));
        EXPECT_EQ(officialRows("第一条官机日志"), 1);
        page.click(".nav-btn[data-view=\"logs\"]");

        // The page cannot leave its own scheme.
        page.run("location.href='http://127.0.0.1:65533/elsewhere'; 1");
        EXPECT_TRUE(test::waitUntil([&] { return logged(app, "已阻止页面离开面板: http://127.0.0.1:65533/elsewhere"); }, 10s))
            << [&] {
                   std::string all;
                   for (const auto& e : app.log().Snapshot()) all += e.text + "\n";
                   return all;
               }();
        EXPECT_EQ(page.run("location.protocol"), "app:");

        // With the active account connected, another one is switched to and connected.
        dir.write("雾橙数据/副号/群数据/824315907.json", R"({"script_on": true, "stats_on": true})");
        page.click(".nav-btn[data-view=\"accounts\"]");
        page.click("#acc-body tr[data-name=\"副号\"]");
        EXPECT_EQ(page.text("#acc-connect"), "连接此账号");
        page.click("#acc-connect");
        EXPECT_TRUE(second.waitForOpenConnections(1, 15s));
        EXPECT_TRUE(server.waitForOpenConnections(0, 15s));
        EXPECT_TRUE(page.until("document.querySelector('#acc-body tr[data-name=\"副号\"] td').textContent=='副号  ✦'"));
        EXPECT_TRUE(page.until("document.getElementById('ws-chip').textContent=='● 已连接'"));
        EXPECT_TRUE(screenshot(page, "desktop-accounts-connected-940x640.png"));
        // A message counted now is written by the close, not before.
        second.pushEvent(FakeOneBot::fixture("event-group-message-array.json"));
        EXPECT_TRUE(test::waitUntil(
            [&] {
                int n = 0;
                for (const auto& e : app.log().Snapshot()) n += e.text.starts_with("[群消息] 群 824315907");
                return n == 2;
            },
            10s));
        EXPECT_EQ(dir.read("雾橙数据/副号/群数据/824315907_统计.json"), "");

        page.click(".nav-btn[data-view=\"settings\"]");
        EXPECT_TRUE(page.until("document.getElementById('set-music_api_url').value!=''"));
        EXPECT_TRUE(screenshot(page, "desktop-settings-940x640.png"));
        // The settings' fields are labelled; the two log views are named for what they hold.
        EXPECT_EQ(page.text("#view-settings .lbl span"), "点歌接口");
        EXPECT_EQ(page.text(".nav-btn[data-view=\"logs\"] .nav-lbl"), "运行日志");
        EXPECT_EQ(page.text(".nav-btn[data-view=\"offilogs\"] .nav-lbl"), "官机日志");
        page.click(".nav-btn[data-view=\"about\"]");
        // The About view names the real data folder.
        EXPECT_TRUE(page.until("document.getElementById('about-data').textContent==" +
                               Json(std::filesystem::absolute(dir.path()).lexically_normal().string()).dump()));
        EXPECT_TRUE(screenshot(page, "desktop-about-940x640.png"));

        // The smallest window: the sidebar becomes an icon bar.
        shell.resize(760, 540);
        EXPECT_TRUE(page.until("window.innerWidth<=760"));
        page.click(".nav-btn[data-view=\"accounts\"]");
        EXPECT_TRUE(page.until("getComputedStyle(document.querySelector('.sidebar')).width=='76px'"));
        EXPECT_TRUE(screenshot(page, "desktop-accounts-760x540.png"));
        page.click(".nav-btn[data-view=\"offi\"]");
        EXPECT_TRUE(page.until("document.querySelector('#offi-body td.empty')!==null"));
        page.click("#offi-add");
        page.run("document.querySelector('input[name=\"offi-proto\"][value=\"webhook\"]').click(); 1");
        EXPECT_TRUE(page.until("!document.getElementById('offi-hook').hidden"));
        EXPECT_TRUE(screenshot(page, "desktop-offi-dialog-760x540.png"));
    });
    app.shutdown();
    EXPECT_NE(dir.read("雾橙数据/副号/群数据/824315907_统计.json").find("2154433001"), std::string::npos);
}

// The program itself, started from a folder holding it and its window module.
class Program {
public:
    Program(const std::filesystem::path& exe, const std::vector<std::string>& args, const std::filesystem::path& out) {
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        if (posix_spawn(&pid_, exe.c_str(), &files, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
    }
    ~Program() {
        if (pid_ > 0 && !done_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    std::string maps() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/maps");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Sends SIGTERM and waits for the exit; its status, or -1 when it did not end in time.
    int terminate() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        if (!test::waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 20s)) return -1;
        done_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    bool done_ = false;
};

// With a display the program opens its window, which maps the toolkit; headless it never
// loads it. SIGTERM closes the window and ends the program cleanly either way.
TEST(DesktopProgram, OpensItsWindowWithADisplayAndLoadsNoToolkitHeadless) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    test::TempDir dir;
    std::filesystem::copy_file(ORVINEX_BINARY, dir / "orvinex");
    std::filesystem::copy_file(ORVINEX_DESKTOP_MODULE, dir / std::string(platform::kDesktopModule));
    std::filesystem::permissions(dir / "orvinex", std::filesystem::perms(0755));

    {
        Program windowed(dir / "orvinex", {}, dir / "window.out");
        ASSERT_GT(windowed.pid(), 0);
        // Start-up runs once the window exists and writes the first account.
        ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(dir / "accounts.json"); }, 30s))
            << dir.read("window.out");
        EXPECT_NE(windowed.maps().find("libwebkit2gtk-4.1"), std::string::npos);
        EXPECT_EQ(windowed.terminate(), 0) << dir.read("window.out");
    }
    {
        Program headless(dir / "orvinex", {"--headless"}, dir / "headless.out");
        ASSERT_GT(headless.pid(), 0);
        ASSERT_TRUE(test::waitUntil([&] { return dir.read("headless.out").find("全部功能就绪") != std::string::npos; }, 30s))
            << dir.read("headless.out");
        const std::string maps = headless.maps();
        EXPECT_EQ(maps.find("libgtk-3"), std::string::npos);
        EXPECT_EQ(maps.find("webkit"), std::string::npos);
        EXPECT_EQ(maps.find(std::string(platform::kDesktopModule)), std::string::npos);
        EXPECT_EQ(headless.terminate(), 0) << dir.read("headless.out");
    }
}

// The demo with a display: the window opens too, on the demo group, while the terminal stays
// the group's chat; /quit there ends both.
TEST(DesktopProgram, TheDemoOpensTheWindowOnItsGroup) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    test::TempDir dir;
    const std::filesystem::path folder = dir / "run-demo";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(ORVINEX_BINARY, folder / "orvinex");
    std::filesystem::copy_file(ORVINEX_DESKTOP_MODULE, folder / std::string(platform::kDesktopModule));
    std::filesystem::permissions(folder / "orvinex", std::filesystem::perms(0755));
    test::ChildProgram demo(folder / "orvinex", dir / "demo.out", dir / "demo.err", {"--demo"}, true);
    ASSERT_TRUE(demo.started());
    ASSERT_TRUE(test::waitUntil([&] { return dir.read("demo.out").find("已连上体验群") != std::string::npos; }, 30s))
        << dir.read("demo.out") << dir.read("demo.err");
    ASSERT_TRUE(test::waitUntil([&] { return dir.read("run-demo/demo.log").find("成功获取群列表1个") != std::string::npos; }, 30s));
    std::ifstream maps("/proc/" + std::to_string(demo.pid()) + "/maps");
    std::stringstream mapped;
    mapped << maps.rdbuf();
    EXPECT_NE(mapped.str().find("libwebkit2gtk-4.1"), std::string::npos) << "no window";
    // The terminal says the window is there, and stays the chat.
    ASSERT_TRUE(test::waitUntil([&] { return dir.read("demo.out").find("（窗口已打开") != std::string::npos; }, 30s))
        << dir.read("demo.out");
    ASSERT_TRUE(demo.input("开词汇检测\n"));
    ASSERT_TRUE(test::waitUntil([&] { return dir.read("demo.out").find("已开启词汇检测") != std::string::npos; }, 30s))
        << dir.read("demo.out");
    // A screenshot once the screen shows the window (the view itself is checked in
    // test_desktop_groups).
    const auto shot = test::outputDir() / "desktop-demo-window.png";
    const std::string take = "import -window root '" + shot.string() + "'";
    const std::string lit = "convert '" + shot.string() + "' -format '%[fx:mean>0.2?1:0]' info: | grep -q 1";
    EXPECT_TRUE(test::waitUntil([&] { return std::system(take.c_str()) == 0 && std::system(lit.c_str()) == 0; }, 20s));
    ASSERT_TRUE(demo.input("/quit\n"));
    int code = -1;
    ASSERT_TRUE(test::waitUntil([&] { return demo.exited(&code); }, 30s)) << dir.read("demo.out");
    EXPECT_EQ(code, 0) << dir.read("demo.err");
}

}  // namespace
}  // namespace orvinex::app
