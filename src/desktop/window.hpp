#pragma once
// The operator's window: the page served from the embedded files, its calls of the
// operations by name run on the task pool (never on the window's thread), and the
// engine's events pushed to it.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/log.hpp"
#include "core/op_table.hpp"
#include "onebot/bot.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::desktop {

// Title, sizes, background, the page's address and the bridge script of the window. `view`
// names the view the page opens on ("groups/123": the 群组 view on that group); empty: the
// accounts view.
platform::WindowSpec panelWindowSpec(std::string_view view = {});

// Events for the page ("log:new", "offi-log:new", "ws:state"); any thread, dropped while no
// window is open.
void pushLog(platform::DesktopShell& shell, const core::LogEntry& e);
void pushOffiLog(platform::DesktopShell& shell, const core::LogEntry& e);
void pushState(platform::DesktopShell& shell, const onebot::WsState& s);

class Window {
public:
    Window(platform::DesktopShell& shell, const core::OpTable& ops);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Opens the window and returns once it has closed. `startup` runs once, as a task,
    // as soon as the window exists; the page's calls wait for it to finish. When the
    // window closes no call is taken any more and those running are waited for.
    Result<> run(std::function<void()> startup, std::string_view view = {});

    // Called on the window's thread when the page finished loading (tests wait on it).
    std::function<void(const std::string& uri)> onLoaded;

private:
    void handleCall(std::string message, platform::CallReply reply);
    void waitStarted();
    void markStarted();

    platform::DesktopShell& shell_;
    const core::OpTable& ops_;
    platform::TaskScope scope_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool started_ = false;                               // guarded by mu_
    std::vector<std::pair<bool, std::string>> early_;    // guarded by mu_
};

}  // namespace orvinex::desktop
