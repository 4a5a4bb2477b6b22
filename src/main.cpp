// Orvinex: QQ group management engine and operator panel.
//
// With a display the program opens its window (the window module is loaded only then) and
// ends when the window closes. Without a display, with --headless, or when the window
// cannot be opened, it runs as a service: every log entry is also printed to standard
// output, the remote panel is the operator's front-end. SIGINT/SIGTERM shut either down
// cleanly.
//
// With --demo the program runs against a made-up group served inside itself (see src/demo/):
// its files live in "run-demo", and the terminal is the group's chat; with a display the
// window opens too, on the demo group in its 群组 view.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "app/app.hpp"
#include "app/panel_password.hpp"
#include "app/window_run.hpp"
#include "demo/demo.hpp"
#include "platform/ocr.hpp"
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

void printEntry(const orvinex::core::LogEntry& e) {
    // "time level text", the level padded to five columns.
    constexpr std::string_view kPad = "     ";
    const std::string_view pad = kPad.substr(0, kPad.size() - std::min(kPad.size(), e.level.size()));
    out().write({e.time, " ", e.level, pad, " ", e.text, "\n"});
}

// The demo's log file ("run-demo/demo.log"): the terminal is kept for the conversation.
orvinex::platform::LineWriter* demoLog = nullptr;
// Set once the demo ends: the link's closing errors are no news to the operator.
std::atomic<bool> demoEnding{false};

// The demo shown to the operator, once running: errors go above the line being typed.
std::atomic<const orvinex::demo::Demo*> demoShown{nullptr};

void demoEntry(const orvinex::core::LogEntry& e) {
    const std::string line = fmt::format("{} {:<5} {}\n", e.time, e.level, e.text);
    if (demoLog) demoLog->write(line);
    if (e.level != orvinex::core::kError || demoEnding) return;
    if (const auto* d = demoShown.load()) d->show("（错误）" + e.text);
    else out().write("（错误）" + e.text + "\n");
}

// Points the active account at the demo's peer, with the operator as its only master.
orvinex::Result<> useDemoLink(orvinex::app::App& app, const orvinex::demo::Demo& demo) {
    for (auto dto : app.accounts().list()) {
        if (!dto.active) continue;
        dto.orig = dto.name;
        dto.ws_url = demo.url();
        dto.token = demo.token();
        dto.masters = std::to_string(orvinex::demo::kDemoOwner);
        return app.accounts().save(dto);
    }
    return orvinex::fail("没有当前账号");
}

// Gives the engine the demo group: the account on the demo's peer, the demo's avatars (for
// this run only: config.json keeps its own), the group switched on; problems are shown.
void setUpDemo(orvinex::app::App& app, orvinex::demo::Demo& demo) {
    if (auto linked = useDemoLink(app, demo); !linked)
        demo.show("（无法设置体验账号：" + linked.error().message() + "）");
    app.config().update([&](orvinex::core::Config& c) { c.avatar_base = demo.avatarBase(); });
    if (auto on = demo.switchGroupOn(*app.groups()); !on) demo.show("（无法开启体验群：" + on.error().message() + "）");
}

constexpr std::string_view kUsage =
    "用法：orvinex [--headless | --demo | --reset-password | --help | --version] [--data 文件夹]\n";

constexpr std::string_view kHelp =
    "Orvinex " ORVINEX_VERSION " —— QQ 群管理程序（OneBot v11 的 WebSocket 客户端）\n"
    "\n"
    "用法：orvinex [--headless | --demo | --reset-password | --help | --version] [--data 文件夹]\n"
    "\n"
    "  （不带选项）  有图形桌面时打开窗口，在窗口中连接与设置；没有桌面时同 --headless\n"
    "  --headless    以服务方式运行：不开窗口，启动即连接当前账号的 OneBot 地址，\n"
    "                日志同时写到标准输出，远程面板（accounts.json 的 web_port/web_pass）为操作入口\n"
    "  --demo        体验群：程序与内置的模拟群对话，终端就是群聊，文件在数据文件夹的 run-demo/ 中；\n"
    "                有图形桌面时同时打开窗口，显示体验群的「群组」页\n"
    "  --data 文件夹 程序的文件都放在这个文件夹（没有就创建）；不给时为可执行文件所在的文件夹，\n"
    "                它不可写（或程序装在 /usr 下）时为 $XDG_DATA_HOME/orvinex（默认 ~/.local/share/orvinex）\n"
    "  --reset-password  给当前账号的远程面板换一个随机密码（写入 accounts.json 并显示），然后结束\n"
    "  --help        显示本说明\n"
    "  --version     显示版本\n"
    "\n"
    "程序的文件都在数据文件夹（--data，启动时会说明所用的文件夹）：accounts.json（账号）、\n"
    "config.json（设置，含 time_zone 时区）、雾橙数据/（各账号的群数据）、违禁词.txt（默认词汇）。\n"
    "SIGINT/SIGTERM 会写完数据后退出。\n";

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The folder given with --data, made absolute, created when missing and checked by writing
// a file into it: a folder the program cannot keep its files in stops it before it starts.
orvinex::Result<std::filesystem::path> dataFolder(std::string_view given) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path dir = fs::absolute(fs::path(given), ec);
    if (ec) return orvinex::fail("{}", ec.message());
    dir = dir.lexically_normal();
    if (!dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();
    if (auto made = orvinex::platform::ensureDir(dir); !made) return orvinex::fail("{}", made.error().message());
    if (auto probe = orvinex::platform::probeWritable(dir); !probe)
        return orvinex::fail("无法写入：{}", probe.error().message());
    return dir;
}

// The data folder when --data gives none: the executable's folder, unless the program cannot
// write there or was installed under /usr (a package's folder is never written, even by
// root): then the user's own $XDG_DATA_HOME/orvinex. `why` says why the executable's folder
// was passed over ("" when it is used).
orvinex::Result<std::filesystem::path> defaultDataFolder(std::string& why) {
    namespace fs = std::filesystem;
    const fs::path exeDir = orvinex::platform::exeDir();
    const bool installed = orvinex::platform::isInside("/usr", exeDir);
    if (!installed) {
        auto probe = orvinex::platform::probeWritable(exeDir);
        if (probe) return exeDir;
        why = fmt::format("程序所在的文件夹 {} 不可写（{}）", exeDir.string(), probe.error().message());
    } else {
        why = fmt::format("程序装在 {}，不在那里写文件", exeDir.string());
    }
    const fs::path user = orvinex::platform::userDataDir("orvinex");
    if (user.empty()) return orvinex::fail("{}，而 HOME 与 XDG_DATA_HOME 都未设置", why);
    return dataFolder(user.string());
}

// The folder everything is kept in (given, or the default); `why` as for defaultDataFolder.
// An exit status when there is none.
std::variant<std::filesystem::path, int> chooseDataFolder(const std::optional<std::string_view>& given, std::string& why) {
    auto chosen = given ? dataFolder(*given) : defaultDataFolder(why);
    if (chosen) return std::move(*chosen);
    if (given)
        writeAll(STDERR_FILENO, fmt::format("orvinex：数据文件夹 {} 不可用：{}\n", *given, chosen.error().message()));
    else
        writeAll(STDERR_FILENO, fmt::format("orvinex：没有可用的数据文件夹：{}；请用 --data 文件夹 指定一个\n",
                                            chosen.error().message()));
    return 1;
}

// For the operator who forgot it: a new random panel password, shown once, like other consoles.
int resetPassword(const std::filesystem::path& base) {
    auto made = orvinex::app::resetPanelPassword(base);
    if (!made) {
        writeAll(STDERR_FILENO, fmt::format("orvinex：无法重设远程面板密码：{}（先启动一次程序，或用 --data 指定数据文件夹）\n",
                                            made.error().message()));
        return 1;
    }
    writeAll(STDOUT_FILENO, fmt::format("远程面板的新密码：{}\n已写入 {}；正在运行的程序需重启后使用新密码。\n", *made,
                                        (base / "accounts.json").string()));
    return 0;
}

// What the command line asks for.
struct CommandLine {
    bool headless = false;
    bool demo = false;
    bool resetPassword = false;
    std::optional<std::string_view> data;  // --data DIR
};

// Reads the options before anything else: --help, --version and a wrong option touch no
// file. An exit status when the program ends here.
std::variant<CommandLine, int> readCommandLine(int argc, char** argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--headless") line.headless = true;
        else if (arg == "--data" || arg.starts_with("--data=")) {
            if (arg == "--data" && i + 1 < argc) line.data = argv[++i];
            else if (arg != "--data") line.data = arg.substr(std::string_view("--data=").size());
            if (!line.data || line.data->empty()) {
                writeAll(STDERR_FILENO, "orvinex：--data 需要一个文件夹\n");
                writeAll(STDERR_FILENO, kUsage);
                return 2;
            }
        }
        else if (arg == "--demo") line.demo = true;
        else if (arg == "--reset-password") line.resetPassword = true;
        else if (arg == "--help" || arg == "-h") {
            writeAll(STDOUT_FILENO, kHelp);
            return 0;
        } else if (arg == "--version" || arg == "-V") {
            writeAll(STDOUT_FILENO, "orvinex " ORVINEX_VERSION "\n");
            return 0;
        } else {
            writeAll(STDERR_FILENO, fmt::format("orvinex：未知选项 {}\n", arg));
            writeAll(STDERR_FILENO, kUsage);
            writeAll(STDERR_FILENO, "（orvinex --help 显示说明）\n");
            return 2;
        }
    }
    if (line.resetPassword && line.demo) {
        writeAll(STDERR_FILENO, "orvinex：--reset-password 不能与 --demo 同用\n");
        writeAll(STDERR_FILENO, kUsage);
        return 2;
    }
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) line.headless = true;
    return line;
}

// The demo group in its folder, with its log file; an error text when it cannot start.
orvinex::Result<std::unique_ptr<orvinex::demo::Demo>> startDemo(const std::filesystem::path& base,
                                                                 std::unique_ptr<orvinex::platform::LineWriter>& logWriter) {
    using namespace orvinex;
    if (auto made = platform::ensureDir(base); !made)
        return fail("orvinex：无法创建 {}：{}（可用 --data 文件夹 指定别处）", base.string(), made.error().message());
    const int logFd = ::open((base / std::string(demo::kDemoLog)).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd >= 0) {
        logWriter = std::make_unique<platform::LineWriter>(logFd);
        demoLog = logWriter.get();
    }
    demo::DemoOptions demoOptions;
    demoOptions.dir = base;
    demoOptions.input = STDIN_FILENO;
    demoOptions.output = STDOUT_FILENO;
    demoOptions.show = [](const std::string& line) { out().write(line + "\n"); };
    demoOptions.onQuit = [] { ::kill(::getpid(), SIGTERM); };
    auto demoGroup = std::make_unique<demo::Demo>(std::move(demoOptions));
    if (auto started = demoGroup->start(); !started) return std::unexpected(started.error());
    return demoGroup;
}

// Runs the window on this thread until it closes (a signal closes it like its close
// button). False when the window could not run; `noWindow` then says why.
bool runWindow(orvinex::app::App& application, orvinex::platform::DesktopShell& shell, const sigset_t& signals,
               std::string& noWindow, orvinex::app::DesktopHooks hooks) {
    using namespace orvinex;
    std::atomic<bool> closed{false};
    std::thread watcher([&] {
        int received = 0;
        sigwait(&signals, &received);
        if (closed.load()) return;
        core::logLine("[系统]", "收到退出信号（{}），正在关闭", received == SIGINT ? "SIGINT" : "SIGTERM");
        shell.close();
    });
    auto ran = app::runDesktop(application, shell, std::move(hooks));
    closed.store(true);
    pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
    if (!ran) {
        noWindow = ran.error().message();
        return false;
    }
    core::logLine("[系统]", "窗口已关闭，正在退出");
    return true;
}

// Runs as a service (or the demo) until SIGINT or SIGTERM.
void runHeadless(orvinex::app::App& application, orvinex::demo::Demo* demoGroup, const std::string& noWindow,
                 const sigset_t& signals) {
    using namespace orvinex;
    core::setLogSink(demoGroup ? demoEntry : printEntry);
    core::setOffiLogSink(demoGroup ? demoEntry : printEntry);
    if (!noWindow.empty()) std::fprintf(stderr, "应用启动失败: %s（改为无窗口运行）\n", noWindow.c_str());
    application.startup();
    if (!noWindow.empty()) core::logErr("[系统]", "无法打开窗口（{}），以无窗口方式运行", noWindow);
    if (demoGroup) setUpDemo(application, *demoGroup);
    // A service has no operator to press "connect": the link comes up at once.
    if (application.bot()) application.bot()->link().ConnectBot();
    if (demoGroup) {
        demoShown = demoGroup;
        demoGroup->begin();
    }
    int received = 0;
    sigwait(&signals, &received);
    demoEnding = true;
    core::logLine("[系统]", "收到退出信号（{}），正在关闭", received == SIGINT ? "SIGINT" : "SIGTERM");
}

// After an update: the new program takes this one's place. Returns only when that fails.
int handOver(const std::filesystem::path& exe, const std::filesystem::path& newFile, bool headless,
             const sigset_t& signals, char** argv) {
    using namespace orvinex;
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
    const Error failed = update::replaceAndExec(exe, newFile, argv);
    std::fprintf(stderr, "%s\n", failed.message().c_str());
    return 1;
}

// The demo in the window: its group's view open, the terminal still its chat.
orvinex::app::DesktopHooks demoWindow(orvinex::app::App& application, orvinex::demo::Demo& demoGroup) {
    using namespace orvinex;
    app::DesktopHooks hooks;
    hooks.view = fmt::format("groups/{}", demo::kDemoGroup);
    hooks.alsoLog = demoEntry;
    hooks.loaded = [&demoGroup, told = false](const std::string& uri) mutable {
        if (told || !uri.starts_with("app://")) return;
        told = true;
        demoGroup.show("（窗口已打开：「群组」页显示体验群，可在那里查看和修改设置）");
    };
    hooks.started = [&application, &demoGroup] {
        setUpDemo(application, demoGroup);
        if (application.bot()) application.bot()->link().ConnectBot();
        demoShown = &demoGroup;
        demoGroup.begin();
    };
    return hooks;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvinex;
    platform::limitReaderThreads(argv);
    auto read = readCommandLine(argc, argv);
    if (const int* status = std::get_if<int>(&read)) return *status;
    const CommandLine line = std::get<CommandLine>(read);
    bool headless = line.headless;

    // Signals are taken by this thread only: block them before any other thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // The data folder: everything the program keeps is in it, and it is the working folder.
    std::string passedOver;  // why the executable's folder is not the data folder
    auto folder = chooseDataFolder(line.data, passedOver);
    if (const int* status = std::get_if<int>(&folder)) return *status;
    std::filesystem::path base = std::get<std::filesystem::path>(folder);
    if (line.resetPassword) return resetPassword(base);
    std::unique_ptr<demo::Demo> demoGroup;
    std::unique_ptr<platform::LineWriter> demoLogWriter;
    if (line.demo) {
        if (!line.data) base = demo::demoFolder(base);
        auto started = startDemo(base, demoLogWriter);
        if (!started) {
            std::fprintf(stderr, "%s\n", started.error().message().c_str());
            return 1;
        }
        demoGroup = std::move(*started);
    }
    std::error_code ec;
    std::filesystem::current_path(base, ec);
    // Where the files went when not beside the executable, said before anything else.
    const std::string whereNote =
        passedOver.empty() ? std::string() : fmt::format("{}，文件保存在 {}", passedOver, base.string());
    if (!whereNote.empty()) writeAll(STDERR_FILENO, "orvinex：" + whereNote + "\n");

    // Declared before the App: the App's threads push to the window through it until the end.
    std::unique_ptr<platform::DesktopShell> shell;
    std::string noWindow;  // why a wanted window is not there
    if (!headless) {
        auto loaded = platform::DesktopShell::load(platform::exeDir() / std::string(platform::kDesktopModule));
        if (loaded) shell = std::move(*loaded);
        else noWindow = loaded.error().message();
    }

    app::AppOptions options;
    options.baseDir = base;
    options.exe = platform::exePath();
    // An update ends like SIGTERM does; the new program then takes this one's place.
    options.handOver = [](const std::filesystem::path& newFile) {
        update::requestHandOver(newFile);
        ::kill(::getpid(), SIGTERM);
    };
    options.startNote = whereNote;
    app::App application(options);

    const bool windowRan =
        shell && runWindow(application, *shell, signals, noWindow,
                           demoGroup ? demoWindow(application, *demoGroup) : app::DesktopHooks{});
    if (!windowRan) {
        headless = true;
        runHeadless(application, demoGroup.get(), noWindow, signals);
    }
    application.shutdown();
    if (demoGroup) {
        demoGroup->stop();
        core::logLine("[系统]", "体验群已关闭");
    }
    if (demoLogWriter) demoLogWriter->flush();
    if (headless) out().flush();
    platform::shutdownRuntime();
    if (auto newFile = update::handOverRequested()) return handOver(options.exe, *newFile, headless, signals, argv);
    return 0;
}
