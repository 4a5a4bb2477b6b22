#pragma once
// The desktop window as the program sees it: loads the window module
// (liborvinex-desktop.so) with dlopen when a window is wanted, runs the window on the
// calling thread, and lets any thread push events to the page, settle its calls, run a
// script in it, resize or close it. Nothing here links the toolkit.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct OrvinexShell;
struct OrvinexShellApi;

namespace orvinex::platform {

inline constexpr std::string_view kDesktopModule = "liborvinex-desktop.so";

struct WindowSpec {
    std::string title;
    int width = 0, height = 0, minWidth = 0, minHeight = 0;
    std::array<uint8_t, 4> background{255, 255, 255, 255};
    // Pages are served from "<scheme>://…"; start is the first address loaded.
    std::string scheme = "app";
    std::string start;
    bool disableSandbox = false;
    // Script run before the page's own, and the name of the page's message channel.
    std::string runtimeScript;
    std::string channel;
};

// Settles one page call. The first settle counts; one never settled fails the call with
// "窗口已关闭" when the last copy goes away.
class CallReply {
public:
    void ok(std::string json) const;
    void fail(std::string message) const;

    struct State;
    explicit CallReply(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

struct ShellHandlers {
    // An embedded file by path: its bytes and content type. False when there is none.
    std::function<bool(std::string_view path, std::string_view& data, std::string_view& mime)> asset;
    // A call from the page (its message text); must return at once.
    std::function<void(std::string message, CallReply reply)> call;
    std::function<void()> ready;
    std::function<void(std::string uri)> loaded;
    // The window is closing: stop taking calls and wait for the ones still running.
    std::function<void()> closing;
    std::function<void(bool error, std::string text)> log;
};

class DesktopShell {
public:
    // Loads the module; the error says why it could not be used.
    static Result<std::unique_ptr<DesktopShell>> load(const std::filesystem::path& module);
    ~DesktopShell();
    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    // Opens the window and returns when it has closed; an error when it could not open.
    Result<> run(const WindowSpec& spec, ShellHandlers handlers);

    // Any thread; dropped while no window is open.
    void emit(std::string_view event, std::string_view json);
    void eval(std::string script, std::function<void(bool ok, std::string text)> done);
    void resize(int width, int height);
    void close();
    bool open() const;

    struct Host;

private:
    DesktopShell(void* handle, const OrvinexShellApi* api);
    void* handle_;
    const OrvinexShellApi* api_;
    mutable std::mutex mu_;
    OrvinexShell* live_ = nullptr;  // guarded by mu_
    bool closeAsked_ = false;       // guarded by mu_
    std::unique_ptr<Host> host_;
};

// Why the web view's sandbox cannot work here (running as root inside a container), or
// empty when it can.
std::string webSandboxObstacle();

}  // namespace orvinex::platform
