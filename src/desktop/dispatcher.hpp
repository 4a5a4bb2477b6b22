#pragma once
// The operations the desktop page calls by name: each takes its arguments as a JSON array
// and answers a JSON value or an error whose text the page shows.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "group/group_admin.hpp"
#include "offi/offi_cfg.hpp"
#include "onebot/bot.hpp"

namespace orvinex::desktop {

// What the application offers the page. Records the page edits (accounts) and results
// defined above this layer (connection tests) travel as JSON.
class Operations {
public:
    virtual ~Operations() = default;

    virtual OrderedJson ListAccounts() = 0;
    virtual Result<> SaveAccount(const Json& account) = 0;
    virtual Result<> DeleteAccount(const std::string& name) = 0;
    virtual Result<> UseAccount(const std::string& name) = 0;

    virtual core::PanelConfig GetConfig() = 0;
    virtual Result<> SaveConfig(const core::PanelConfig& config) = 0;
    virtual core::SettingsDTO GetSettings() = 0;
    virtual Result<> SaveSettings(const core::SettingsDTO& settings) = 0;

    virtual onebot::WsResult ConnectBot() = 0;
    virtual onebot::WsResult DisconnectBot() = 0;
    virtual onebot::WsState GetWsState() = 0;
    virtual OrderedJson TestConnection(const std::string& url, const std::string& token) = 0;

    virtual std::vector<core::LogEntry> ReadLogs() = 0;
    virtual std::vector<core::LogEntry> ReadOffiLogs() = 0;
    virtual void ClearLogs() = 0;
    virtual void ClearOffiLogs() = 0;
    virtual std::string GetVersion() = 0;
    // The folder the program keeps its files in (the About view names it).
    virtual std::string GetDataFolder() { return {}; }

    virtual std::vector<offi::OffiItem> OffiList() = 0;
    virtual Result<> OffiAdd(const std::string& appId, const std::string& secret, const std::string& token,
                             const std::string& proto, const std::string& hookHost, int64_t hookPort,
                             const std::string& hookPath) = 0;
    virtual Result<> OffiDel(const std::string& appId) = 0;
    virtual Result<> OffiToggle(const std::string& appId, bool on) = 0;

    // The groups' settings (ListGroups, GetGroup, SetGroup, GroupStats, CopyGroup answer
    // the panel's JSON form); none while the engine is not up.
    virtual group::GroupAdmin* groupAdmin() { return nullptr; }
    // The action record of a group (newest first, numbered below `before`, 0: from the
    // newest) and the undo of one entry, as the panel's calls answer them.
    virtual OrderedJson GroupActions(int64_t group, int64_t before, int64_t limit) {
        (void)group, (void)before, (void)limit;
        return OrderedJson{{"ok", false}, {"message", "引擎未就绪，请重启面板"}};
    }
    virtual OrderedJson UndoAction(int64_t group, int64_t n) {
        (void)group, (void)n;
        return OrderedJson{{"ok", false}, {"message", "引擎未就绪，请重启面板"}};
    }
};

// Operations by name. A call with a wrong number or kind of arguments, or of an unknown
// name, fails with a message instead of reaching the operation; a fault inside one is
// caught, logged and answered as a failure.
class Dispatcher {
public:
    using Handler = std::function<Result<OrderedJson>(const Json& args)>;

    void add(std::string name, std::size_t arity, Handler handler);
    Result<OrderedJson> call(std::string_view name, const Json& args) const;
    // A page message {"name": …, "args": […]}.
    Result<OrderedJson> callMessage(std::string_view message) const;
    std::vector<std::string> names() const;

private:
    struct Entry {
        std::size_t arity = 0;
        Handler handler;
    };
    std::map<std::string, Entry, std::less<>> ops_;
};

// Binds every operation of the page to `ops`, which must outlive the dispatcher.
void bindOperations(Dispatcher& dispatcher, Operations& ops);

}  // namespace orvinex::desktop
