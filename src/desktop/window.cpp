#include "desktop/window.hpp"

#include "desktop/assets.hpp"
#include "platform/desktop_shell.hpp"

namespace orvinex::desktop {

namespace {

// Gives the page `window.orvinex`: call(name, ...args) returns a promise settled by the
// program; on(event, fn) subscribes to its events and returns the unsubscribe function.
constexpr std::string_view kRuntimeScript = R"JS((function () {
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvinex;
  if (!mh || window.orvinex) return;
  var subs = Object.create(null);
  var rt = {
    call: function (name) {
      var args = Array.prototype.slice.call(arguments, 1);
      return mh.postMessage(JSON.stringify({ name: String(name), args: args }));
    },
    on: function (event, fn) {
      (subs[event] = subs[event] || []).push(fn);
      return function () { subs[event] = (subs[event] || []).filter(function (f) { return f !== fn; }); };
    }
  };
  Object.defineProperty(rt, '__push', { value: function (batch) {
    batch.forEach(function (ev) {
      (subs[ev[0]] || []).slice().forEach(function (fn) {
        try { fn(ev[1]); } catch (e) { console.error(e); }
      });
    });
  } });
  Object.defineProperty(window, 'orvinex', { value: Object.freeze(rt) });
})();)JS";

}  // namespace

platform::WindowSpec panelWindowSpec(std::string_view view) {
    platform::WindowSpec s;
    s.title = "雾橙面板";
    s.width = 940;
    s.height = 640;
    s.minWidth = 760;
    s.minHeight = 540;
    s.background = {243, 238, 255, 255};
    s.scheme = "app";
    s.start = "app://panel/index.html";
    if (!view.empty()) s.start += "#" + std::string(view);
    s.runtimeScript = std::string(kRuntimeScript);
    s.channel = "orvinex";
    return s;
}

Window::Window(platform::DesktopShell& shell, const core::OpTable& ops)
    : shell_(shell), ops_(ops), scope_("desktop") {}

Window::~Window() { scope_.Stop(); }

Result<> Window::run(std::function<void()> startup, std::string_view view) {
    platform::WindowSpec spec = panelWindowSpec(view);
    const std::string sandboxObstacle = platform::webSandboxObstacle();
    spec.disableSandbox = !sandboxObstacle.empty();
    platform::ShellHandlers h;
    h.asset = [](std::string_view path, std::string_view& data, std::string_view& mime) {
        auto a = findAsset(path);
        if (!a) return false;
        data = a->data;
        mime = a->mime;
        return true;
    };
    h.call = [this](std::string message, platform::CallReply reply) { handleCall(std::move(message), reply); };
    h.ready = [this, startup = std::move(startup), sandboxObstacle] {
        scope_.spawn("desktop-startup", [this, startup, sandboxObstacle] {
            try {
                if (startup) startup();
                // Said once the log is connected, so the operator sees it.
                if (!sandboxObstacle.empty())
                    core::logLine("[系统]",
                                  "{}：网页进程无法建立沙箱，已关闭其沙箱（WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1）",
                                  sandboxObstacle);
            } catch (...) {
                markStarted();
                throw;
            }
            markStarted();
        });
    };
    h.loaded = [this](std::string uri) {
        if (onLoaded) onLoaded(uri);
    };
    h.closing = [this] { scope_.Stop(std::chrono::seconds(15)); };
    h.log = [this](bool error, std::string text) {
        {
            // Lines of the window before start-up connected the log wait for it.
            std::lock_guard lock(mu_);
            if (!started_) {
                early_.emplace_back(error, std::move(text));
                return;
            }
        }
        core::addMainLine(error ? core::kError : core::kInfo, "", text);
    };
    return shell_.run(spec, std::move(h));
}

void Window::markStarted() {
    std::vector<std::pair<bool, std::string>> early;
    {
        std::lock_guard lock(mu_);
        started_ = true;
        early.swap(early_);
        cv_.notify_all();
    }
    for (auto& [error, text] : early) core::addMainLine(error ? core::kError : core::kInfo, "", text);
}

void Window::waitStarted() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return started_; });
}

void Window::handleCall(std::string message, platform::CallReply reply) {
    const bool taken = scope_.spawn("desktop-call", [this, message = std::move(message), reply] {
        waitStarted();
        auto r = ops_.callMessage(message, core::Caller::Window);
        if (r)
            reply.ok(dumpCompact(*r));
        else
            reply.fail(r.error().message());
    });
    if (!taken) reply.fail("窗口正在关闭");
}

void pushLog(platform::DesktopShell& shell, const core::LogEntry& e) {
    if (shell.open()) shell.emit("log:new", dumpCompact(core::toJson(e)));
}
void pushOffiLog(platform::DesktopShell& shell, const core::LogEntry& e) {
    if (shell.open()) shell.emit("offi-log:new", dumpCompact(core::toJson(e)));
}
void pushState(platform::DesktopShell& shell, const onebot::WsState& s) {
    if (shell.open()) shell.emit("ws:state", dumpCompact(onebot::toJson(s)));
}

}  // namespace orvinex::desktop
