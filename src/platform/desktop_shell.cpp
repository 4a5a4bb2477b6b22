/*
 * Bridges C++ callers to a window module reached through a table of C functions. load() obtains
 * and checks that table; run() copies the spec and handlers into a Host, exposes them as plain C
 * pointers and thunks, and blocks until the module's loop ends. Page calls travel the other way,
 * each wrapped in a CallReply that answers once. Other threads reach the window through live_,
 * which the ready callback sets and the closing callback clears, both under mu_; without it,
 * emit() and resize() do nothing and eval() reports failure.
 */
#include "platform/desktop_shell.hpp"

#include <atomic>
#include <fstream>
#include <sstream>

#include <dlfcn.h>
#include <unistd.h>

#include "platform/desktop_shell_abi.hpp"
#include "platform/tasks.hpp"

namespace orvinex::platform {

// Shared by the copies of one CallReply. The atomic exchange lets the first ok() or fail() through
// and turns later ones, including the destructor's, into no-ops, so the module's call is answered
// once even when threads race.
struct CallReply::State {
    const OrvinexShellApi* api = nullptr;
    OrvinexCall* call = nullptr;
    std::atomic<bool> settled{false};

    void settle(bool ok, const std::string& text) {
        if (settled.exchange(true)) return;
        api->reply(call, ok ? 1 : 0, text.c_str());
    }
    ~State() { settle(false, "窗口已关闭"); }
};

void CallReply::ok(std::string json) const { state_->settle(true, json); }
void CallReply::fail(std::string message) const { state_->settle(false, message); }

// Backing store for the C view in c: its strings point into spec and its user pointer is this
// object, so the Host must stay at one address while the module runs.
struct DesktopShell::Host {
    OrvinexShellHost c{};
    WindowSpec spec;
    ShellHandlers handlers;
    DesktopShell* owner = nullptr;
};

namespace {

DesktopShell::Host& hostOf(void* user) { return *static_cast<DesktopShell::Host*>(user); }

int assetThunk(void* user, const char* path, const char** data, size_t* size, const char** mime) {
    auto& h = hostOf(user);
    std::string_view bytes, type;
    bool found = false;
    runGuarded("desktop-asset", [&] { found = h.handlers.asset && h.handlers.asset(path, bytes, type); });
    if (!found) return 0;
    *data = bytes.data();
    *size = bytes.size();
    *mime = type.data();  // content types are NUL-terminated literals
    return 1;
}

void logThunk(void* user, int level, const char* text) {
    auto& h = hostOf(user);
    if (h.handlers.log) runGuarded("desktop-log", [&] { h.handlers.log(level != 0, text ? text : ""); });
}

}  // namespace

DesktopShell::DesktopShell(void* handle, const OrvinexShellApi* api) : handle_(handle), api_(api) {}

// The toolkit cannot be unloaded safely once initialised: the module stays mapped.
DesktopShell::~DesktopShell() = default;

Result<std::unique_ptr<DesktopShell>> DesktopShell::load(const std::filesystem::path& module) {
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return fail("无法加载窗口模块 {}: {}", module.string(), why ? why : "未知原因");
    }
    auto entry = reinterpret_cast<OrvinexDesktopEntry>(::dlsym(handle, ORVINEX_DESKTOP_ENTRY));
    const OrvinexShellApi* api = entry ? entry() : nullptr;
    // The version is the table's first field, so it is compared before any function pointer behind
    // it is used.
    if (!api || api->abi != ORVINEX_DESKTOP_ABI) {
        ::dlclose(handle);
        return fail("窗口模块 {} 与程序版本不符", module.string());
    }
    return std::unique_ptr<DesktopShell>(new DesktopShell(handle, api));
}

Result<> DesktopShell::run(const WindowSpec& spec, ShellHandlers handlers) {
    host_ = std::make_unique<Host>();
    Host& h = *host_;
    // The copy has to come before the c_str() calls below, since those pointers must refer to the
    // Host's strings and not to the caller's.
    h.spec = spec;
    h.handlers = std::move(handlers);
    h.owner = this;
    OrvinexShellHost& c = h.c;
    c.abi = ORVINEX_DESKTOP_ABI;
    c.user = &h;
    c.title = h.spec.title.c_str();
    c.width = h.spec.width;
    c.height = h.spec.height;
    c.min_width = h.spec.minWidth;
    c.min_height = h.spec.minHeight;
    for (int i = 0; i < 4; ++i) c.background[i] = h.spec.background[i];
    c.scheme = h.spec.scheme.c_str();
    c.start_uri = h.spec.start.c_str();
    c.disable_sandbox = h.spec.disableSandbox ? 1 : 0;
    c.runtime_script = h.spec.runtimeScript.c_str();
    c.channel = h.spec.channel.c_str();
    c.asset = assetThunk;
    c.log = logThunk;
    c.call = [](void* user, OrvinexCall* call, const char* message) {
        auto& host = hostOf(user);
        auto state = std::make_shared<CallReply::State>();
        state->api = host.owner->api_;
        state->call = call;
        // The local reply holds the state: if the handler returns without answering or keeping a
        // copy, leaving this callback drops the last reference and the page gets the failure from
        // ~State.
        CallReply reply(std::move(state));
        if (!host.handlers.call) {
            reply.fail("未绑定任何操作");
            return;
        }
        // Nothing may unwind into the toolkit's C frames.
        runGuarded("desktop-call", [&] { host.handlers.call(message ? message : "", reply); });
    };
    c.ready = [](void* user, OrvinexShell* shell) {
        auto& host = hostOf(user);
        bool closeNow = false;
        {
            // Publishing live_ and reading closeAsked_ under one lock leaves no gap: a close()
            // that ran earlier is seen here, and a later one finds live_ and closes the window
            // itself.
            std::lock_guard lock(host.owner->mu_);
            host.owner->live_ = shell;
            closeNow = host.owner->closeAsked_;
        }
        if (closeNow) host.owner->api_->close(shell);
        if (host.handlers.ready) runGuarded("desktop-ready", host.handlers.ready);
    };
    c.loaded = [](void* user, const char* uri) {
        auto& host = hostOf(user);
        if (host.handlers.loaded) runGuarded("desktop-loaded", [&] { host.handlers.loaded(uri ? uri : ""); });
    };
    c.closing = [](void* user) {
        auto& host = hostOf(user);
        {
            // Taking mu_ waits for an emit(), eval() or resize() already inside the module; once
            // live_ is null no new one gets in. Replies don't pass through live_, so running calls
            // can still answer while the closing handler waits.
            std::lock_guard lock(host.owner->mu_);
            host.owner->live_ = nullptr;
        }
        if (host.handlers.closing) runGuarded("desktop-closing", host.handlers.closing);
    };

    char error[512] = {0};
    const int rc = api_->run(&c, error, sizeof error);
    {
        std::lock_guard lock(mu_);
        live_ = nullptr;
    }
    if (rc != 0) return fail("{}", error[0] ? error : "窗口无法打开");
    return {};
}

void DesktopShell::emit(std::string_view event, std::string_view json) {
    std::lock_guard lock(mu_);
    if (!live_) return;
    api_->emit(live_, std::string(event).c_str(), std::string(json).c_str());
}

void DesktopShell::eval(std::string script, std::function<void(bool ok, std::string text)> done) {
    using Done = std::function<void(bool, std::string)>;
    std::lock_guard lock(mu_);
    if (!live_) {
        done(false, "窗口未打开");
        return;
    }
    // The C interface carries one void pointer, so the callback moves to the heap and the lambda's
    // unique_ptr frees it after the single call.
    auto* boxed = new Done(std::move(done));
    api_->eval(
        live_, script.c_str(),
        [](void* ctx, int ok, const char* text) {
            std::unique_ptr<Done> fn(static_cast<Done*>(ctx));
            (*fn)(ok != 0, text ? text : "");
        },
        boxed);
}

void DesktopShell::resize(int width, int height) {
    std::lock_guard lock(mu_);
    if (live_) api_->resize(live_, width, height);
}

void DesktopShell::close() {
    std::lock_guard lock(mu_);
    closeAsked_ = true;
    if (live_) api_->close(live_);
}

bool DesktopShell::open() const {
    std::lock_guard lock(mu_);
    return live_ != nullptr;
}

std::string webSandboxObstacle() {
    // A process that isn't root gets the empty answer at once. For root, the first clue wins: the
    // container variable, then the marker files, then the cgroup text of process 1. An unreadable
    // cgroup file gives empty text and so no obstacle.
    if (::geteuid() != 0) return {};
    std::error_code ec;
    const char* env = std::getenv("container");
    std::string where;
    if (env && *env) where = env;
    else if (std::filesystem::exists("/.dockerenv", ec)) where = "docker";
    else if (std::filesystem::exists("/run/.containerenv", ec)) where = "podman";
    else {
        std::ifstream cgroup("/proc/1/cgroup");
        std::stringstream text;
        text << cgroup.rdbuf();
        // List order decides the name reported: text holding both "kubepods" and "containerd"
        // yields "kubepods".
        for (const char* mark : {"docker", "kubepods", "containerd", "lxc", "libpod"})
            if (text.str().find(mark) != std::string::npos) {
                where = mark;
                break;
            }
    }
    if (where.empty()) return {};
    return "以 root 身份在容器（" + where + "）中运行";
}

}  // namespace orvinex::platform
