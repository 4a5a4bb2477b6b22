#include "app/panel_password.hpp"

#include "app/accounts.hpp"
#include "platform/crypto.hpp"

namespace orvinex::app {

Result<std::string> randomPanelPassword() {
    // No 0/O, 1/l/I: read off a terminal and typed on a phone.
    static constexpr std::string_view kAlphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    constexpr std::size_t kLength = 16;
    std::string out;
    // Bytes at or above the largest multiple of the alphabet's size are dropped: every
    // character is equally likely.
    const std::size_t limit = 256 - 256 % kAlphabet.size();
    while (out.size() < kLength) {
        auto bytes = platform::randomBytes(kLength * 2);
        if (!bytes) return std::unexpected(bytes.error());
        for (unsigned char b : *bytes)
            if (b < limit && out.size() < kLength) out += kAlphabet[b % kAlphabet.size()];
    }
    return out;
}

Result<std::string> resetPanelPassword(const std::filesystem::path& baseDir) {
    const std::filesystem::path file = baseDir / std::string(kAccountsFile);
    auto list = readAccountsFile(file);
    if (!list) return fail("无法读取 {}：{}", file.string(), list.error().message());
    Account* active = list->find(list->active);
    if (!active) return fail("{} 中没有当前账号", file.string());
    auto password = randomPanelPassword();
    if (!password) return password;
    active->web_pass = *password;
    if (auto saved = saveAccounts(file, *list); !saved) return fail("无法写入 {}：{}", file.string(), saved.error().message());
    return password;
}

}  // namespace orvinex::app
