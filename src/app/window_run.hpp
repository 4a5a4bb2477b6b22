#pragma once
// The window run around the App: its operations served to the page by name, the logs and
// the connection state pushed to it.

#include <functional>
#include <string>

#include "app/app.hpp"
#include "base/error.hpp"
#include "platform/desktop_shell.hpp"

namespace orvinex::app {

// What the window may be given besides the App: the page finished loading (tests wait on
// it), the view the page opens on ("groups/123"), what runs once start-up is done (on the
// start-up task, before the page's calls are taken), and another receiver of the log lines.
struct DesktopHooks {
    std::function<void(const std::string& uri)> loaded;
    std::string view;
    std::function<void()> started;
    std::function<void(const LogEntry&)> alsoLog;
};

// Opens the window on this thread with the App's operations bound to its page, runs
// start-up once the window exists, and returns when the window has closed: the page's
// calls are finished and the App no longer pushes to it. The App is not shut down here.
// The shell must outlive the App: the App's connection-state sink keeps pushing through it
// (to nothing, once the window is closed).
Result<> runDesktop(App& app, platform::DesktopShell& shell, DesktopHooks hooks = {});

}  // namespace orvinex::app
