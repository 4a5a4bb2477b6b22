#pragma once
// The bot accounts ("accounts.json"): one OneBot endpoint each, one of them active.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/connection.hpp"

namespace orvinex::app {

inline constexpr std::string_view kAccountsFile = "accounts.json";
inline constexpr std::string_view kAccountsRoot = "雾橙数据";
inline constexpr std::string_view kGroupDataDir = "群数据";
inline constexpr std::string_view kDefaultAccountName = "默认账号";

// An account: a name and its connection (in accounts.json the token's key is "token").
struct Account : core::Connection {
    std::string name;
};

struct AccountsList {
    std::vector<Account> accounts;
    std::string active;

    Account* find(std::string_view name);
    const Account* find(std::string_view name) const;
};

// An account as the front-end sees it.
struct AccountDTO {
    std::string orig;
    std::string name;
    std::string ws_url;
    std::string token;
    std::string masters;
    std::string web_port;
    std::string web_pass;
    bool active = false;
    // The active account's bot while connected: "雾橙（10001）"; empty otherwise (not stored).
    std::string bot;
};

OrderedJson toJson(const AccountsList& list);
Result<AccountsList> accountsFromJson(const Json& j);
OrderedJson toJson(const AccountDTO& dto);
AccountDTO accountDtoFromJson(const Json& j);
// An account as the front-end lists it (`bot` left empty).
AccountDTO dtoOf(const Account& a, bool active);

// Cleans a typed account name so it can serve as a folder name.
std::string sanitizeAccountName(std::string_view s);
// Masters typed as text: numbers separated by white space, commas, semicolons or "、".
std::vector<int64_t> parseMastersField(std::string_view s);

// "雾橙数据" / name, and its group data folder "雾橙数据" / name / "群数据", relative to the base folder.
std::filesystem::path accountDir(std::string_view name);
std::filesystem::path accountDataDir(std::string_view name);

// Reads accounts.json; the error covers a missing file as well as a malformed one.
Result<AccountsList> readAccountsFile(const std::filesystem::path& file);
// Writes accounts.json (0600: it holds tokens and passwords).
Result<> saveAccounts(const std::filesystem::path& file, const AccountsList& list);

}  // namespace orvinex::app
