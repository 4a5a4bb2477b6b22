#include "app/desktop_ops.hpp"

#include "desktop/window.hpp"
#include "offi/offi_mgr.hpp"

namespace orvinex::app {

// ---- official bots ----

std::vector<offi::OffiItem> App::OffiList() {
    if (!bot_ || !offi_) return {};
    return offi_->Snapshot();
}

Result<> App::OffiAdd(const std::string& appId, const std::string& secret, const std::string& token,
                      const std::string& proto, const std::string& hookHost, int64_t hookPort,
                      const std::string& hookPath) {
    if (!bot_ || !offi_) return fail("引擎未就绪，请重启面板");
    auto r = offi_->Add(appId, secret, token, proto, hookHost, hookPort, hookPath);
    if (!r) logOLine(kError, "错误", "登录失败: {}", r.error());
    return r;
}

Result<> App::OffiDel(const std::string& appId) {
    if (!bot_ || !offi_) return fail("引擎未就绪，请重启面板");
    return offi_->Del(appId);
}

Result<> App::OffiToggle(const std::string& appId, bool on) {
    if (!bot_ || !offi_) return fail("引擎未就绪，请重启面板");
    return offi_->SetOn(appId, on);
}

// ---- the page's view of the App ----

OrderedJson DesktopOperations::ListAccounts() {
    OrderedJson out = OrderedJson::array();
    for (const auto& a : app_.ListAccounts()) out.push_back(toJson(a));
    return out;
}

Result<> DesktopOperations::SaveAccount(const Json& account) {
    AccountDTO dto = accountDtoFromJson(account);
    dto.active = false;
    return app_.SaveAccount(dto);
}

OrderedJson DesktopOperations::TestConnection(const std::string& url, const std::string& token) {
    return toJson(app_.TestConnection(url, token));
}

Result<> runDesktop(App& app, platform::DesktopShell& shell, DesktopHooks hooks) {
    DesktopOperations ops(app);
    desktop::Dispatcher dispatcher;
    desktop::bindOperations(dispatcher, ops);
    desktop::Window window(shell, dispatcher);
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
