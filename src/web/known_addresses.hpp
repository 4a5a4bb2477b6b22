#pragma once
// The addresses the panel's password was given from lately: an address that logged in
// within the session lifetime keeps a small allowance of its own when a flood of guesses
// from elsewhere fills the failed-login limit, so the owner is not locked out of the panel.
// Kept in the account folder ("web_logins.json", 0600), so a restart remembers them; at
// most `max` addresses, the oldest dropped first, and none older than the lifetime.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/clock.hpp"

namespace orvinex::web {

inline constexpr std::string_view kKnownAddressesFile = "web_logins.json";

class KnownAddresses {
public:
    // `file` names the file at each use (it follows the active account); empty: kept in
    // memory only.
    KnownAddresses(std::function<std::filesystem::path()> file, std::chrono::hours life, std::size_t max);

    // Whether `address` logged in within the lifetime before `now`.
    bool known(const std::string& address, platform::TimePoint now);
    // A successful login from `address`: remembered and written (a failed write is logged).
    void remember(const std::string& address, platform::TimePoint now);
    std::size_t size();

private:
    // Reads the file when it is another one than the last (a damaged one counts as empty).
    void loadLocked();
    void pruneLocked(platform::TimePoint now);

    std::function<std::filesystem::path()> file_;
    const std::chrono::hours life_;
    const std::size_t max_;
    std::mutex mu_;
    std::filesystem::path loaded_;
    bool loadedOnce_ = false;
    std::map<std::string, int64_t> last_;  // address → unix seconds of its last login
};

}  // namespace orvinex::web
