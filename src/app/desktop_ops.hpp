#pragma once
// The App's operations as the desktop page calls them, and the window run around them.

#include "app/action_ops.hpp"
#include "app/app.hpp"
#include "app/group_ops.hpp"
#include "base/error.hpp"
#include "desktop/dispatcher.hpp"
#include "platform/desktop_shell.hpp"

namespace orvinex::app {

class DesktopOperations final : public desktop::Operations {
public:
    explicit DesktopOperations(App& app) : app_(app), groups_(app) {}

    OrderedJson ListAccounts() override;
    Result<> SaveAccount(const Json& account) override;
    Result<> DeleteAccount(const std::string& name) override { return app_.DeleteAccount(name); }
    Result<> UseAccount(const std::string& name) override { return app_.UseAccount(name); }
    PanelConfig GetConfig() override { return app_.GetConfig(); }
    Result<> SaveConfig(const PanelConfig& c) override { return app_.SaveConfig(c); }
    SettingsDTO GetSettings() override { return app_.GetSettings(); }
    Result<> SaveSettings(const SettingsDTO& s) override { return app_.SaveSettings(s); }
    onebot::WsResult ConnectBot() override { return app_.ConnectBot(); }
    onebot::WsResult DisconnectBot() override { return app_.DisconnectBot(); }
    onebot::WsState GetWsState() override { return app_.GetWsState(); }
    OrderedJson TestConnection(const std::string& url, const std::string& token) override;
    std::vector<LogEntry> ReadLogs() override { return app_.ReadLogs(); }
    std::vector<LogEntry> ReadOffiLogs() override { return app_.ReadOffiLogs(); }
    void ClearLogs() override { app_.ClearLogs(); }
    void ClearOffiLogs() override { app_.ClearOffiLogs(); }
    std::string GetVersion() override { return app_.GetVersion(); }
    std::string GetDataFolder() override { return std::filesystem::absolute(app_.baseDir()).lexically_normal().string(); }
    std::vector<offi::OffiItem> OffiList() override { return app_.OffiList(); }
    Result<> OffiAdd(const std::string& appId, const std::string& secret, const std::string& token,
                     const std::string& proto, const std::string& hookHost, int64_t hookPort,
                     const std::string& hookPath) override {
        return app_.OffiAdd(appId, secret, token, proto, hookHost, hookPort, hookPath);
    }
    Result<> OffiDel(const std::string& appId) override { return app_.OffiDel(appId); }
    Result<> OffiToggle(const std::string& appId, bool on) override { return app_.OffiToggle(appId, on); }
    group::GroupAdmin* groupAdmin() override { return &groups_; }
    OrderedJson GroupActions(int64_t group, int64_t before, int64_t limit) override {
        return groupActionsJson(app_.engine(), group, before, limit);
    }
    OrderedJson UndoAction(int64_t group, int64_t n) override { return undoActionJson(app_.engine(), group, n); }

private:
    App& app_;
    GroupOps groups_;
};

// What the window may be given besides the App: the page finished loading (tests wait on
// it), the view the page opens on ("groups/123"), what runs once start-up is done (on the
// start-up task, before the page's calls are taken), and another receiver of the log lines.
struct DesktopHooks {
    std::function<void(const std::string& uri)> loaded;
    std::string view;
    std::function<void()> started;
    std::function<void(const LogEntry&)> alsoLog;
};

// Opens the window on this thread with the App bound to its page, runs start-up once the
// window exists, and returns when the window has closed: the page's calls are finished
// and the App no longer pushes to it. The App is not shut down here. The shell must
// outlive the App: the App's connection-state sink keeps pushing through it (to nothing,
// once the window is closed).
Result<> runDesktop(App& app, platform::DesktopShell& shell, DesktopHooks hooks = {});

}  // namespace orvinex::app
