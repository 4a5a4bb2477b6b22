#pragma once
// The official-bot registry: the configured bots and their sessions, each group's binding,
// the verified group OpenIDs, and offi.json, which it keeps in step with memory.
//
// Lock order: mu_, then saveMu_, then memMu_, then gmu_. A save takes the bot list under
// mu_ and writes under saveMu_, so an older copy never lands after a newer one.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "offi/offi_bot.hpp"
#include "offi/offi_cfg.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::offi {

class OffiHooks;

class OffiMgr {
public:
    OffiMgr(std::filesystem::path dir, OffiOptions options = {});
    ~OffiMgr();
    OffiMgr(const OffiMgr&) = delete;
    OffiMgr& operator=(const OffiMgr&) = delete;

    // Loads offi.json (or migrates the legacy group bindings), starts the enabled bots and
    // the periodic saver. Runs once.
    void Start();
    // Stops every session, deregisters the webhook bots from their hook centre, closes the
    // listeners and ends the tasks. Idempotent.
    void Stop();

    Result<> Add(const std::string& appId, const std::string& secret, const std::string& token,
                 const std::string& proto, const std::string& hookHost, int64_t hookPort, const std::string& hookPath);
    Result<> Del(const std::string& appId);
    Result<> SetOn(const std::string& appId, bool on);
    std::vector<OffiItem> Snapshot() const;
    // A copy of a bot's stored settings; none when there is no bot of that AppID.
    std::optional<OffiCfg> configOf(const std::string& appId) const;

    std::shared_ptr<OffiBot> onlineBot(const std::string& appId) const;
    std::vector<std::shared_ptr<OffiBot>> onlineList() const;
    bool anyOnline() const;
    // The session of a bot, online or not (none when it has none).
    std::shared_ptr<OffiBot> session(const std::string& appId) const;

    // A copy of a group's binding; mode "text" when unset.
    OffiGroupState bindState(const std::string& group) const;
    int64_t bindCountOf(const std::string& appId) const;

    // Writes offi.json. Refused while a file that could not be read is waiting for the
    // operator (see saveBlocked).
    Result<> saveCfg();
    // True after offi.json existed but could not be read or parsed: it was kept aside and
    // nothing is written over it until the operator adds, deletes or switches a bot.
    bool saveBlocked() const { return saveBlocked_.load(); }
    const std::filesystem::path& file() const { return file_; }

    // ---- bindings and their verification ----
    // Changes a group's record under the write lock (created when missing, mode "text"),
    // then saves the registry; the save's result.
    Result<> updateGroup(const std::string& group, const std::function<void(OffiGroupState&)>& change);
    // Binds a group to a bot's group OpenID: another group holding that OpenID for the bot
    // loses it, the OpenID counts as verified for the group, and the registry is saved.
    Result<> bindGroup(const std::string& appId, int64_t group, const std::string& groupOpenID);
    // Whether the OpenID is the one verified for the bot in the group.
    bool verifiedOpen(const std::string& appId, const std::string& group, const std::string& groupOpenID) const;
    // An observation that the bot sees the group under this OpenID. It confirms the group's
    // bound OpenID, or is recorded for a group not bound to the bot; it never replaces a
    // bound OpenID (that takes a new binding). A change is saved in a task of its own.
    void verifyGroup(const std::string& appId, int64_t group, const std::string& groupOpenID);
    // Marks a binding (AppID "|" group) as warned about; true the first time.
    bool gateWarn(const std::string& key);
    void gateClear(const std::string& key);
    // A copy of the configured bots, in order.
    std::vector<OffiCfg> bots() const;
    // Names a bot by command and saves; an error "官机不存在" when there is no such bot.
    Result<> renameBot(const std::string& appId, const std::string& name);

    // Where learning and binding of group messages plug in (a later feature).
    void setGroupMessageHandler(std::function<void(OffiBot&, const OffiGroupMsg&)> handler);

    // For the sessions.
    const OffiOptions& options() const { return opts_; }
    platform::TaskScope& scope() { return scope_; }
    OffiHooks& hooks() { return *hooks_; }
    std::string nameOf(const std::string& appId) const;
    // Stores a looked-up name and saves.
    void setName(const std::string& appId, const std::string& name);
    void onGroupMessage(OffiBot& bot, const OffiGroupMsg& msg);

private:
    void loadCfg();
    int migrateBinds();
    Result<> saveLocked(bool byOperator);
    std::shared_ptr<OffiBot> ensureBotWithOn(OffiCfg& cfg, bool on);
    void stopSession(const std::string& appId);
    OffiCfg* find(const std::string& appId);
    void veriTick();

    std::filesystem::path dir_;
    std::filesystem::path file_;
    OffiOptions opts_;
    platform::TaskScope scope_;
    std::unique_ptr<OffiHooks> hooks_;

    mutable std::mutex mu_;
    std::vector<OffiCfg> list_;
    std::map<std::string, std::shared_ptr<OffiBot>> bots_;

    std::mutex saveMu_;
    std::atomic<bool> saveBlocked_{false};

    mutable std::shared_mutex memMu_;
    VeriMap veri_;
    int64_t veriSaved_ = -1;  // veriTick only
    std::shared_ptr<platform::Loop> saver_;

    mutable std::shared_mutex gmu_;
    std::map<std::string, OffiGroupState> gbinds_;

    std::mutex warnMu_;
    std::set<std::string> gateWarned_;

    std::mutex handlerMu_;
    std::function<void(OffiBot&, const OffiGroupMsg&)> groupHandler_;
    std::atomic<bool> started_{false};
    std::atomic<bool> stopped_{false};
};

}  // namespace orvinex::offi
