#pragma once
// The process-wide application object: start-up and shutdown, and the parts the
// front-ends' operations work on (accounts, settings, the link, the logs, the engine).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/account_service.hpp"
#include "app/account_stores.hpp"
#include "app/accounts.hpp"
#include "app/config_service.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "core/op_table.hpp"
#include "core/stores.hpp"
#include "engage/chime.hpp"
#include "engage/music.hpp"
#include "offi/offi_bot.hpp"
#include "onebot/bot.hpp"
#include "platform/clock.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::core {
class GroupStore;
class WriteRetry;
}
namespace orvinex::group {
class Engine;
class Feature;
}
namespace orvinex::engage {
struct EngageContext;
}
namespace orvinex::offi {
class OffiMgr;
}
namespace orvinex::web {
class WebServer;
}

namespace orvinex::app {

using namespace core;

struct AppOptions {
    // The folder every file is addressed from (the executable's folder in production).
    std::filesystem::path baseDir = ".";
    const platform::Clock* clock = &platform::systemClock();
    // The pause between two tries of renaming an account folder, and the delays before
    // the panel restarts after a change of its port or password; tests shorten them.
    std::chrono::milliseconds renameRetryPause{200};
    std::chrono::milliseconds webRestartDelay{200};
    std::chrono::milliseconds webConfigRestartDelay{300};
    std::chrono::milliseconds storeFlushPeriod{10'000};
    // Timing of the OneBot link; tests shorten it.
    onebot::BotOptions bot;
    // Time-out and limits of the song requests; tests shorten them.
    engage::MusicOptions music;
    // Timing of the official bots; the clock and the addresses are filled in by the App.
    offi::OffiOptions offi;
    // The running executable, which "更新程序" replaces; empty: found from the system.
    std::filesystem::path exe;
    // Called once an update is downloaded and checked: shut down as on SIGTERM, then start
    // the new file in the executable's place. Unset: the update stops after the download.
    std::function<void(const std::filesystem::path& newFile)> handOver;
    // Timing of the hourly chime.
    engage::ChimeOptions chime;
    // Features added after the built-in ones (tests plug theirs in here).
    std::vector<std::function<std::unique_ptr<group::Feature>(group::Engine&)>> extraFeatures;
    // Built-in features left out by name (a test that stands in for one).
    std::vector<std::string> withoutFeatures;
    // Where the remote panel listens; empty: every interface of the machine.
    std::string webHost;
    // A line logged first at start-up under "[系统]" (where the data folder is, when it is
    // not beside the executable); empty: none.
    std::string startNote;
    // Shows the operator a secret the program made (a first panel password) outside the
    // log; unset: it goes to standard error.
    std::function<void(const std::string& text)> tellOperator;
};

class App {
public:
    explicit App(AppOptions options = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Builds the engine on the active account's data folder. Runs once.
    void startup();
    // Stops loops, flushes every store, closes connections. Idempotent.
    void shutdown();

    // The operations both front-ends call by name (operations.cpp), bound to this App.
    const core::OpTable& operations() const { return *ops_; }

    // The accounts (a failed write of config.json or accounts.json is logged and returned).
    AccountService& accounts() { return accounts_; }
    // The connection and music settings of config.json.
    ConfigService& settings() { return settings_; }
    // Adds an untagged entry to the main log and hands it to the page.
    template <typename... Args>
    void emitLog(std::string_view level, fmt::format_string<Args...> format, Args&&... args) {
        emitToSink(log_.Add(level, fmt::format(format, std::forward<Args>(args)...)));
    }
    const platform::Clock& clock() const { return *opts_.clock; }
    // The engine (absent until start-up).
    onebot::Bot* bot() const { return bot_.get(); }
    group::Engine* engine() const { return engine_.get(); }
    // The official-bot registry (absent until start-up).
    offi::OffiMgr* offi() const { return offi_; }
    // Receives every connection state change, for the front-ends.
    std::function<void(const onebot::WsState&)> wsStateSink;

    LogBuffer& log() { return log_; }
    LogBuffer& offiLog() { return offiLog_; }
    SharedConfig& config() { return cfg_; }
    const std::filesystem::path& baseDir() const { return opts_.baseDir; }
    // The active account's data folder, relative to the base folder.
    std::filesystem::path dataDir() const;

    // The group configuration store (absent until start-up).
    core::GroupStore* groups() const { return groups_.get(); }
    // The counter stores and avatar cache of the engagement features (absent until start-up).
    engage::EngageContext* engage() const { return engage_.get(); }

    // The stores that move with the active account (installed by start-up; tests may add).
    void addStore(std::shared_ptr<ManagedStore> store) { stores_.add(std::move(store)); }

    // Restarts the remote panel with a new port and password (0 or an empty password: off).
    std::function<void(int64_t port, const std::string& password)> webRestart;
    // The remote panel: started on a port with a password (replacing a running one), stopped.
    Result<> webStart(int64_t port, const std::string& password);
    void webStop();
    // The port the panel listens on; 0 when it is off.
    uint16_t webPort();
    // Closes the OneBot link and returns once the link's work (the event being handled,
    // the calls in flight) has ended: account switches start so.
    std::function<void()> disconnectLink;

private:
    // Sets the clock to the `time_zone` setting (the default zone when it names none) and says so.
    void applyTimeZone(const std::string& name);
    // A panel port without a password: a random one, shown once to the operator, never logged.
    void givePanelPassword();
    std::filesystem::path path(const std::filesystem::path& rel) const { return opts_.baseDir / rel; }
    // What the account service asks of the App.
    AccountHost accountHost();
    // Disconnects the link, then waits until its tasks have ended.
    void stopLink();
    void scheduleWebRestart(std::chrono::milliseconds delay);
    void setDataDir(std::filesystem::path rel);
    // Creates the speech, invite and check-in stores on the data folder and starts them.
    void startCounterStores();
    // Creates the features, wires them into the registry and freezes it.
    void wireEngine();

    AppOptions opts_;
    LogBuffer log_;
    LogBuffer offiLog_;
    SharedConfig cfg_;
    std::mutex wsMu_;
    mutable std::mutex dirMu_;
    std::filesystem::path dataDir_;
    AccountStores stores_;
    AccountService accounts_;
    ConfigService settings_;
    std::unique_ptr<core::OpTable> ops_;
    std::shared_ptr<core::GroupStore> groups_;
    // Writes again config.json and pending.json when a write of theirs failed.
    std::shared_ptr<core::WriteRetry> writeRetry_;
    platform::TaskScope scope_;
    std::unique_ptr<onebot::Bot> bot_;
    std::unique_ptr<group::Engine> engine_;
    // The counter stores, the avatar cache and the font the engagement features share.
    std::unique_ptr<engage::EngageContext> engage_;
    // Started in order, stopped in reverse.
    std::vector<std::unique_ptr<group::Feature>> features_;
    offi::OffiMgr* offi_ = nullptr;
    // The remote panel (app_web.cpp).
    void restartWeb(int64_t port, const std::string& password);
    Result<> webStartLocked(int64_t port, const std::string& password);
    std::mutex webMu_;
    std::shared_ptr<web::WebServer> webSrv_;
    std::atomic<bool> started_{false};
    std::atomic<bool> stopped_{false};
};

}  // namespace orvinex::app
