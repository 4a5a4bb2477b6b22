#pragma once
// The settings the front-ends read and change in config.json: the connection (OneBot
// address and token, masters, the panel's port and password) and the music settings. A
// change is written before it is answered; a failed write is logged and answered.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "app/account_service.hpp"
#include "base/error.hpp"
#include "core/config.hpp"

namespace orvinex::app {

class ConfigService {
public:
    // `wsMu` guards every change of the config record (the App's connect lock);
    // `restartPanel` restarts the remote panel on the settings current when it runs.
    ConfigService(core::SharedConfig& cfg, std::mutex& wsMu, AccountService& accounts,
                  std::function<void()> restartPanel);

    core::PanelConfig panel();
    // The active account takes the new connection too; a new port or password restarts
    // the panel.
    Result<> savePanel(const core::PanelConfig& p);
    core::SettingsDTO music();
    Result<> saveMusic(const core::SettingsDTO& s);

    // The panel's own port and password, read under the connection lock.
    std::pair<int64_t, std::string> webSettings();
    // The configured OneBot address and token, read under the same lock.
    std::pair<std::string, std::string> wsTarget();

private:
    core::SharedConfig& cfg_;
    std::mutex& wsMu_;
    AccountService& accounts_;
    std::function<void()> restartPanel_;
};

}  // namespace orvinex::app
