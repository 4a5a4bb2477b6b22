#include "app/window_run.hpp"

#include "desktop/window.hpp"

namespace orvinex::app {

Result<> runDesktop(App& app, platform::DesktopShell& shell, DesktopHooks hooks) {
    desktop::Window window(shell, app.operations());
    window.onLoaded = hooks.loaded;

    // The shell outlives the App's threads; once the window is closed it drops what comes.
    setLogSink([&shell, also = hooks.alsoLog](const LogEntry& e) {
        desktop::pushLog(shell, e);
        if (also) also(e);
    });
    setOffiLogSink([&shell, also = hooks.alsoLog](const LogEntry& e) {
        desktop::pushOffiLog(shell, e);
        if (also) also(e);
    });
    app.wsStateSink = [&shell](const onebot::WsState& s) { desktop::pushState(shell, s); };
    auto ran = window.run(
        [&app, started = hooks.started] {
            app.startup();
            if (started) started();
        },
        hooks.view);
    setLogSink(nullptr);
    setOffiLogSink(nullptr);
    return ran;
}

}  // namespace orvinex::app
