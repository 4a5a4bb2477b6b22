#pragma once
// The account operations: the list in accounts.json, adding, editing (renaming moves the
// account's data folder), deleting and switching accounts. The active account's connection
// is the configuration's: every change of it goes into the shared config record and
// config.json, and a write that fails is reported to the caller.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/account_stores.hpp"
#include "app/accounts.hpp"
#include "base/error.hpp"
#include "core/config.hpp"
#include "platform/clock.hpp"

namespace orvinex::app {

// What the account operations ask of the rest of the program.
struct AccountHost {
    // Closes the OneBot link and returns once its work has ended (a switch starts so).
    std::function<void()> stopLink;
    // The active account's data folder (relative to the base folder) changed by a rename.
    std::function<void(const std::filesystem::path&)> setDataDir;
    // The remote panel's port or password changed: restart it on the current settings.
    std::function<void()> restartPanel;
    // The stores have moved to another account: what features keep there is read again.
    std::function<void()> accountSwitched;
    // The bot behind the active account while connected ("雾橙（10001）"), "" otherwise.
    std::function<std::string()> botLabel;
};

struct AccountServiceOptions {
    std::filesystem::path baseDir = ".";
    const platform::Clock* clock = &platform::systemClock();
    // The pause between two tries of renaming an account folder another program holds.
    std::chrono::milliseconds renameRetryPause{200};
};

class AccountService {
public:
    // `wsMu` guards every change of the config record (the App's connect lock).
    AccountService(AccountServiceOptions options, core::SharedConfig& cfg, std::mutex& wsMu, AccountStores& stores,
                   AccountHost host);

    // Start-up: reads accounts.json, or makes the first account of `fromConfig` (and moves
    // the legacy group folder `legacyDataDir` into it); the active account's connection then
    // goes into the config record (in memory only) and its folders are made. The active
    // account's name, or nothing when no account has the name "active" gives.
    std::optional<std::string> load(const core::Connection& fromConfig,
                                              const std::filesystem::path& legacyDataDir);

    std::vector<AccountDTO> list();
    Result<> save(const AccountDTO& dto);
    Result<> remove(const std::string& name);
    Result<> use(const std::string& name);
    // The panel saved connection values into the config: the active account takes them and
    // accounts.json is written (a failed write is logged and returned).
    Result<> takeFromPanel(const core::Connection& values);
    // Gives the active account a random panel password (accounts.json and the config record
    // at once); the password.
    Result<std::string> givePanelPassword();

private:
    std::filesystem::path path(const std::filesystem::path& rel) const { return opts_.baseDir / rel; }
    std::filesystem::path accountsFile() const { return path(std::string(kAccountsFile)); }
    Result<AccountsList> readOrCreate(const core::Connection& fromConfig, const std::filesystem::path& legacyDataDir);
    Result<> useLocked(const std::string& name);
    Result<> rename(Account& acc, const std::string& name);
    Result<> renameFolder(const std::filesystem::path& from, const std::filesystem::path& to);
    Result<> ensureDirs(const std::string& name);
    bool nameStaysInside(const std::string& name) const;
    // Changes the config record under wsMu and writes config.json; a failed write is logged.
    Result<> writeConfig(const std::function<void(core::Config&)>& change);
    Result<> writeAccounts();

    AccountServiceOptions opts_;
    core::SharedConfig& cfg_;
    std::mutex& wsMu_;
    AccountStores& stores_;
    AccountHost host_;
    std::mutex mu_;  // one account operation at a time
    AccountsList accs_;
};

// The typed connection of values typed into a form: the address, token and password
// trimmed, the masters parsed, a port that is negative, not below 65536 or not a number as 0.
core::Connection connectionOfText(std::string_view wsUrl, std::string_view token, std::string_view masters,
                                  std::string_view port, std::string_view pass);

}  // namespace orvinex::app
