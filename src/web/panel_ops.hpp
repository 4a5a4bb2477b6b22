#pragma once
// What the remote panel asks of the application: the same operations the desktop page
// calls. The App implements it; tests put a recording stand-in in its place.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "group/group_admin.hpp"
#include "onebot/bot.hpp"
#include "platform/clock.hpp"

namespace orvinex::offi {
class OffiMgr;
}

namespace orvinex::web {

// The panel's own port and password as configured now.
struct WebSettings {
    int64_t port = 0;
    std::string pass;
};

class PanelOps {
public:
    virtual ~PanelOps() = default;

    virtual onebot::WsState wsState() = 0;
    // When the OneBot link object was created; none before start-up.
    virtual std::optional<platform::TimePoint> botCreatedAt() = 0;
    virtual std::string version() = 0;
    // Read under the application's connection-settings lock.
    virtual WebSettings webSettings() = 0;
    // The configured OneBot address and token, read under the same lock.
    virtual std::pair<std::string, std::string> wsTarget() = 0;

    virtual core::PanelConfig getConfig() = 0;
    virtual Result<> saveConfig(const core::PanelConfig& config) = 0;

    // The accounts as the front-ends see them (a list of account records).
    virtual OrderedJson listAccounts() = 0;
    // `item` is an account record as the page sends it.
    virtual Result<> saveAccount(const Json& item) = 0;
    virtual Result<> deleteAccount(const std::string& name) = 0;
    virtual Result<> useAccount(const std::string& name) = 0;

    virtual onebot::WsResult connect() = 0;
    virtual onebot::WsResult disconnect() = 0;
    virtual std::pair<bool, std::string> testConnection(const std::string& url, const std::string& token) = 0;

    virtual core::LogBuffer* mainLog() = 0;
    virtual core::LogBuffer* offiLog() = 0;
    // Clears the main log (which notes that it was cleared).
    virtual void clearLogs() = 0;

    // The official-bot registry; none while the engine is not up.
    virtual offi::OffiMgr* offi() = 0;

    // Actions answered "ok" since start: confirmed, and found without effect.
    virtual std::pair<int64_t, int64_t> actionChecks() { return {0, 0}; }
    // The groups' settings; none while the engine is not up.
    virtual group::GroupAdmin* groupAdmin() { return nullptr; }
    // The action record of a group, newest first: {"ok","entries":[…],"more"} (entries
    // numbered below `before`, 0: from the newest; at most `limit`).
    virtual OrderedJson groupActions(int64_t group, int64_t before, int64_t limit) {
        (void)group, (void)before, (void)limit;
        return OrderedJson{{"ok", false}, {"message", "引擎未就绪，请重启面板"}};
    }
    // Undoes entry `n` of a group: {"ok","message"}.
    virtual OrderedJson undoAction(int64_t group, int64_t n) {
        (void)group, (void)n;
        return OrderedJson{{"ok", false}, {"message", "引擎未就绪，请重启面板"}};
    }
};

}  // namespace orvinex::web
