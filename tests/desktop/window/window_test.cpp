// The real window (GTK + WebKitGTK, loaded from liborvinex-desktop.so like the program
// does) under a virtual X server, with a real App on a temporary folder and a fake OneBot
// server. The window runs on this test's main thread; a driver thread works the page by
// running scripts in it, the way an operator would click, and takes screenshots of the
// screen into the test output folder.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/app.hpp"
#include "app/desktop_ops.hpp"
#include "platform/desktop_shell.hpp"
#include "support/fake_onebot.hpp"
#include "support/temp_dir.hpp"
#include "support/test_output.hpp"
#include "support/wait.hpp"

namespace orvinex::app {
namespace {

using namespace std::chrono_literals;
using test::FakeOneBot;

class Page {
public:
    explicit Page(platform::DesktopShell& shell) : shell_(shell) {}

    // The value of a script as JSON; null when it failed.
    Json run(const std::string& script) {
        auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto result = done->get_future();
        shell_.eval(script, [done](bool ok, std::string text) { done->set_value({ok, std::move(text)}); });
        if (result.wait_for(10s) != std::future_status::ready) return nullptr;
        auto [ok, text] = result.get();
        if (!ok) return nullptr;
        auto parsed = parseJson(text);
        return parsed ? *parsed : Json(nullptr);
    }
    // Waits until a script's value is true.
    bool until(const std::string& condition, std::chrono::milliseconds timeout = 10s) {
        return test::waitUntil([&] { return run("!!(" + condition + ")") == true; }, timeout);
    }
    std::string text(const std::string& selector) {
        Json v = run("(function(){var e=document.querySelector('" + selector + "');return e?e.textContent:null;})()");
        return v.is_string() ? v.get<std::string>() : "(none)";
    }
    void click(const std::string& selector) { run("document.querySelector('" + selector + "').click()"); }
    void fill(const std::string& id, const std::string& value) {
        run("document.getElementById('" + id + "').value=" + Json(value).dump());
    }

private:
    platform::DesktopShell& shell_;
};

bool screenshot(const std::string& name) {
    const auto file = test::outputDir() / name;
    const std::string cmd = "import -window root '" + file.string() + "'";
    return std::system(cmd.c_str()) == 0;
}

bool logged(App& app, std::string_view text) {
    for (const auto& e : app.ReadLogs())
        if (e.text.find(text) != std::string::npos) return true;
    return false;
}

TEST(DesktopWindow, ThePageWorksTheAppThroughTheRealWindow) {
    auto loaded = platform::DesktopShell::load(ORVINEX_DESKTOP_MODULE);
    ASSERT_TRUE(loaded) << loaded.error().message();
    platform::DesktopShell& shell = **loaded;

    FakeOneBot server("tok");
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
    App app(o);

    std::atomic<int> pagesLoaded{0};
    DesktopHooks hooks;
    hooks.loaded = [&](const std::string& uri) {
        if (uri.rfind("app://", 0) == 0) ++pagesLoaded;
    };

    auto drive = [&] {
        Page page(shell);
        ASSERT_TRUE(test::waitUntil([&] { return pagesLoaded.load() > 0; }, 20s)) << "the page never loaded";

        // The page lists the account through the bound operations; start-up ran first.
        ASSERT_TRUE(page.until("document.querySelectorAll('#acc-body tr[data-name]').length==1"));
        EXPECT_EQ(page.text("#acc-body tr td"), "主号  ✦");
        EXPECT_EQ(page.text("#acc-body tr td:nth-child(4)"), "2 人");
        EXPECT_EQ(page.text("#ws-chip"), "○ 未连接");
        EXPECT_TRUE(page.until("document.getElementById('foot-ver').textContent=='v2.6.1'"));
        EXPECT_TRUE(page.until("document.querySelector('#log-main .log-row')!==null"))
            << "the start-up log was not shown";
        EXPECT_TRUE(screenshot("desktop-accounts-940x640.png"));

        // Save a second account through the dialog.
        page.click("#acc-add");
        ASSERT_TRUE(page.until("!document.getElementById('acc-dialog').hidden"));
        page.fill("acc-name", " 副号 ");
        page.fill("acc-ws", "ws://127.0.0.1:3999");
        page.fill("acc-masters", "1、2,3");
        page.fill("acc-port", "8080");
        EXPECT_TRUE(screenshot("desktop-account-dialog.png"));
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
        EXPECT_TRUE(screenshot("desktop-log-940x640.png"));

        // The page cannot leave its own scheme.
        page.run("location.href='http://127.0.0.1:1/elsewhere'; 1");
        EXPECT_TRUE(test::waitUntil([&] { return logged(app, "已阻止页面离开面板: http://127.0.0.1:1/elsewhere"); }, 10s));
        EXPECT_EQ(page.run("location.protocol"), "app:");

        // The smallest window: the sidebar becomes an icon bar.
        shell.resize(760, 540);
        EXPECT_TRUE(page.until("window.innerWidth<=760"));
        page.click(".nav-btn[data-view=\"accounts\"]");
        EXPECT_TRUE(page.until("getComputedStyle(document.querySelector('.sidebar')).width=='76px'"));
        EXPECT_TRUE(screenshot("desktop-accounts-760x540.png"));
        page.click(".nav-btn[data-view=\"offi\"]");
        EXPECT_TRUE(page.until("document.querySelector('#offi-body td.empty')!==null"));
        page.click("#offi-add");
        page.run("document.querySelector('input[name=\"offi-proto\"][value=\"webhook\"]').click(); 1");
        EXPECT_TRUE(page.until("!document.getElementById('offi-hook').hidden"));
        EXPECT_TRUE(screenshot("desktop-offi-dialog-760x540.png"));
    };
    std::thread driver([&] {
        drive();
        shell.close();  // also when a step above gave up
    });

    auto ran = runDesktop(app, shell, hooks);
    driver.join();
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().message());
    app.shutdown();
}

}  // namespace
}  // namespace orvinex::app
