#pragma once
// The window run around the App: its operations served to the page by name, the logs and
// the connection state pushed to it.

#include <functional>
#include <string>

#include "app/app.hpp"
#include "base/error.hpp"
#include "platform/desktop_shell.hpp"

namespace orvinex::app {

// Hooks for the window tests: the page finished loading.
struct DesktopHooks {
    std::function<void(const std::string& uri)> loaded;
};

// Opens the window on this thread with the App's operations bound to its page, runs
// start-up once the window exists, and returns when the window has closed: the page's
// calls are finished and the App no longer pushes to it. The App is not shut down here.
// The shell must outlive the App: the App's connection-state sink keeps pushing through it
// (to nothing, once the window is closed).
Result<> runDesktop(App& app, platform::DesktopShell& shell, DesktopHooks hooks = {});

}  // namespace orvinex::app
