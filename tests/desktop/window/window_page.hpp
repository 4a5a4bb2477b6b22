#pragma once
// Works the window's page from a test thread: runs scripts in it and waits on their values,
// and takes screenshots of the virtual screen into the test output folder.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "app/window_run.hpp"
#include "base/json.hpp"
#include "platform/desktop_shell.hpp"
#include "support/test_output.hpp"
#include "support/wait.hpp"

namespace orvinex::app {

using namespace std::chrono_literals;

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
    // Waits until what the page changed last has been drawn.
    bool painted() {
        run("window.__painted=false;requestAnimationFrame(function(){requestAnimationFrame(function(){"
            "window.__painted=true;});});1");
        return until("window.__painted");
    }
    void click(const std::string& selector) { run("document.querySelector('" + selector + "').click()"); }
    void fill(const std::string& id, const std::string& value) {
        run("document.getElementById('" + id + "').value=" + Json(value).dump());
    }

private:
    platform::DesktopShell& shell_;
};

inline bool screenshot(Page& page, const std::string& name) {
    if (!page.painted()) return false;
    const auto file = test::outputDir() / name;
    const std::string cmd = "import -window root '" + file.string() + "'";
    return std::system(cmd.c_str()) == 0;
}

// Runs the window of `app` on this thread while `drive(Page&)` works its page from a driver
// thread, from the moment the app's first page has loaded. The window closes when `drive`
// returns, also when a step in it gave up.
template <class Drive>
void driveWindow(App& app, platform::DesktopShell& shell, Drive drive, DesktopHooks hooks = {}) {
    std::atomic<int> pagesLoaded{0};
    hooks.loaded = [&](const std::string& uri) {
        if (uri.rfind("app://", 0) == 0) ++pagesLoaded;
    };
    std::thread driver([&] {
        Page page(shell);
        if (test::waitUntil([&] { return pagesLoaded.load() > 0; }, 20s)) drive(page);
        else ADD_FAILURE() << "the page never loaded";
        shell.close();
    });
    auto ran = runDesktop(app, shell, hooks);
    driver.join();
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().message());
}

}  // namespace orvinex::app
