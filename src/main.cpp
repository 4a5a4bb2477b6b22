// Orvinex: QQ group management engine and operator panel.
//
// With a display the program opens its window (the window module is loaded only then) and
// ends when the window closes. Without a display, with --headless, or when the window
// cannot be opened, it runs as a service: every log entry is also printed to standard
// output, the remote panel is the operator's front-end. SIGINT/SIGTERM shut either down
// cleanly.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "app/app.hpp"
#include "app/desktop_ops.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/files.hpp"
#include "platform/line_writer.hpp"
#include "platform/runtime.hpp"
#include "update/handover.hpp"

namespace {

// Log lines go to standard output from a writer thread of their own, so the event worker
// never waits for the terminal or the disk.
orvinex::platform::LineWriter& out() {
    static orvinex::platform::LineWriter writer(STDOUT_FILENO);
    return writer;
}

void printEntry(const orvinex::core::LogEntry& e) { out().write(fmt::format("{} {:<5} {}\n", e.time, e.level, e.text)); }

}  // namespace

int main(int argc, char** argv) {
    using namespace orvinex;
    bool headless = false;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--headless") headless = true;
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) headless = true;

    // Signals are taken by this thread only: block them before any other thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const std::filesystem::path base = platform::exeDir();
    std::error_code ec;
    std::filesystem::current_path(base, ec);

    // Declared before the App: the App's threads push to the window through it until the end.
    std::unique_ptr<platform::DesktopShell> shell;
    std::string noWindow;  // why a wanted window is not there
    if (!headless) {
        auto loaded = platform::DesktopShell::load(base / std::string(platform::kDesktopModule));
        if (loaded)
            shell = std::move(*loaded);
        else
            noWindow = loaded.error().message();
    }

    app::AppOptions options;
    options.baseDir = base;
    options.exe = platform::exePath();
    // An update ends like SIGTERM does; the new program then takes this one's place.
    options.handOver = [](const std::filesystem::path& newFile) {
        update::requestHandOver(newFile);
        ::kill(::getpid(), SIGTERM);
    };
    app::App application(options);

    bool windowRan = false;
    if (shell) {
        // The window runs on this thread; a signal closes it like its close button.
        std::atomic<bool> closed{false};
        std::thread watcher([&] {
            int received = 0;
            sigwait(&signals, &received);
            if (closed.load()) return;
            core::logLine("[系统]", "收到退出信号（{}），正在关闭", received == SIGINT ? "SIGINT" : "SIGTERM");
            shell->close();
        });
        auto ran = app::runDesktop(application, *shell);
        closed.store(true);
        pthread_kill(watcher.native_handle(), SIGTERM);
        watcher.join();
        if (ran) {
            windowRan = true;
            core::logLine("[系统]", "窗口已关闭，正在退出");
        } else {
            noWindow = ran.error().message();
        }
    }
    if (!windowRan) {
        headless = true;
        core::setLogSink(printEntry);
        core::setOffiLogSink(printEntry);
        if (!noWindow.empty()) std::fprintf(stderr, "应用启动失败: %s（改为无窗口运行）\n", noWindow.c_str());
        application.startup();
        if (!noWindow.empty()) core::logErr("[系统]", "无法打开窗口（{}），以无窗口方式运行", noWindow);
        // A service has no operator to press "connect": the link comes up at once.
        application.ConnectBot();

        int received = 0;
        sigwait(&signals, &received);
        core::logLine("[系统]", "收到退出信号（{}），正在关闭", received == SIGINT ? "SIGINT" : "SIGTERM");
    }
    application.shutdown();
    if (headless) out().flush();
    platform::shutdownRuntime();
    if (auto newFile = update::handOverRequested()) {
        core::logLine("[更新]", "正在启动新版本");
        if (headless) out().flush();
        // From here on log lines are written at once: an exec would lose what waits.
        auto direct = [](const core::LogEntry& e) {
            std::fprintf(stdout, "%s %-5s %s\n", e.time.c_str(), e.level.c_str(), e.text.c_str());
            std::fflush(stdout);
        };
        core::setLogSink(direct);
        core::setOffiLogSink(direct);
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        const Error failed = update::replaceAndExec(options.exe, *newFile, argv);
        std::fprintf(stderr, "%s\n", failed.message().c_str());
        return 1;
    }
    return 0;
}
