// The App's account operations: the list from accounts.json, saving, deleting and
// switching accounts (which repoints every store to the account's data folder).

#include "app/app.hpp"

#include <algorithm>

#include "app/file_checks.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "platform/files.hpp"

namespace orvinex::app {

namespace fs = std::filesystem;

bool App::nameStaysInside(const std::string& name) const {
    fs::path root = path(std::string(kAccountsRoot));
    return platform::isInside(root, root / name) && (root / name).parent_path() == root;
}

Result<> App::ensureAccountDirs(const std::string& name) { return platform::ensureDir(path(accountDataDir(name))); }

Result<AccountsList> App::loadAccounts() {
    const fs::path file = path(std::string(kAccountsFile));
    auto read = readAccountsFile(file);
    if (read && !read->accounts.empty()) return read;
    std::error_code missing;
    const bool damaged = !read && fs::exists(file, missing);

    Account first{std::string(kDefaultAccountName), std::string(kDefaultWsUrl), "", {}, 0, ""};
    if (auto c = loadConfig(cfg_.file(), path(dataDir()))) {
        first.ws_url = c->ws_url;
        first.token = c->access_token;
        first.masters = c->masters;
        first.web_port = c->web_port;
        first.web_pass = c->web_pass;
    }
    if (damaged) {
        // Every account, token and password is in that file: it is kept as it is, and this
        // run uses one account in memory, on the only account folder when there is one.
        reportDamaged(file, "[配置]", read.error().message(), "修改账号", *opts_.clock);
        if (auto only = onlySubfolder(path(std::string(kAccountsRoot))); only && nameStaysInside(*only))
            first.name = *only;
        AccountsList list;
        list.accounts.push_back(first);
        list.active = first.name;
        logErr("[配置]", "本次以账号「{}」运行（accounts.json 未被改写）", first.name);
        return list;
    }
    const fs::path legacy = path(dataDir());
    std::error_code ec;
    if (!dataDir().empty() && fs::is_directory(legacy, ec)) {
        const fs::path target = accountDataDir(first.name);
        if (platform::ensureDir(path(target).parent_path())) {
            fs::rename(legacy, path(target), ec);
            if (!ec) logLine("[配置]", "已迁移群数据至账号目录: {}", target.string());
        }
    }
    AccountsList list;
    list.accounts.push_back(first);
    list.active = first.name;
    auto saved = saveAccounts(file, list);
    logLine("[配置]", "首次运行: 已创建默认账号「{}」(原配置与群数据已归入)", first.name);
    if (!saved) logErr("[配置]", "保存失败: {}", saved.error());
    return list;
}

std::vector<AccountDTO> App::ListAccounts() {
    std::lock_guard lock(accMu_);
    std::vector<AccountDTO> out;
    for (const auto& a : accs_.accounts) {
        out.push_back(AccountDTO{"", a.name, a.ws_url, a.token, joinMasters(a.masters), portText(a.web_port),
                                 a.web_pass, a.name == accs_.active, {}});
        // The bot behind the active account, once the peer has said who it is.
        if (out.back().active && bot_ && bot_->link().online() && bot_->link().selfID() != 0) {
            const std::string nick = bot_->link().selfNickname();
            out.back().bot = nick.empty() ? std::to_string(bot_->link().selfID()) : fmt::format("{}（{}）", nick, bot_->link().selfID());
        }
    }
    return out;
}

Result<> App::SaveAccount(const AccountDTO& dto) {
    std::lock_guard lock(accMu_);
    const std::string name = sanitizeAccountName(dto.name);
    if (name.empty()) return fail("账号名不能为空");
    if (!nameStaysInside(name)) return fail("账号名不能为空");
    const std::string wsUrl = trim(dto.ws_url);
    if (wsUrl.empty()) return fail("WS 地址不能为空");
    const std::vector<int64_t> masters = parseMastersField(dto.masters);
    const int64_t port = parsePort(dto.web_port);
    const std::string pass = trim(dto.web_pass);
    const std::string token = trim(dto.token);
    const fs::path accountsFile = path(std::string(kAccountsFile));

    if (dto.orig.empty()) {
        if (accs_.find(name)) return fail("账号名已存在");
        (void)ensureAccountDirs(name);
        accs_.accounts.push_back(Account{name, wsUrl, token, masters, port, pass});
        logLine("[配置]", "已添加账号「{}」", name);
        return saveAccounts(accountsFile, accs_);
    }

    Account* acc = accs_.find(dto.orig);
    if (!acc) return fail("账号不存在");
    const std::string orig = dto.orig;
    if (name != orig) {
        if (accs_.find(name)) return fail("新账号名已存在");
        const bool active = accs_.active == orig;
        if (active) {
            storesStop();
            std::this_thread::sleep_for(opts_.renameFlushWait);
            storesFlush();
        }
        const fs::path from = path(accountDir(orig));
        const fs::path to = path(accountDir(name));
        std::error_code ec;
        if (fs::exists(from, ec)) {
            std::error_code renameErr;
            for (int attempt = 0; attempt < 5; ++attempt) {
                renameErr.clear();
                fs::rename(from, to, renameErr);
                if (!renameErr) break;
                std::this_thread::sleep_for(opts_.renameRetryPause);
            }
            if (renameErr) {
                if (active) {
                    storesRepoint(accountDataDir(orig));
                    storesStart();
                }
                return wrap(Error(renameErr.message()), "重命名数据文件夹失败: {}");
            }
        }
        acc->name = name;
        if (active) {
            accs_.active = name;
            setDataDir(accountDataDir(name));
            storesRepoint(accountDataDir(name));
            storesStart();
        }
    }
    const int64_t oldPort = acc->web_port;
    const std::string oldPass = acc->web_pass;
    acc->ws_url = wsUrl;
    acc->token = token;
    acc->masters = masters;
    acc->web_port = port;
    acc->web_pass = pass;

    if (accs_.active == acc->name) {
        {
            std::lock_guard ws(wsMu_);
            cfg_.update([&](Config& c) {
                c.ws_url = wsUrl;
                c.access_token = token;
                c.masters = masters;
                c.web_port = port;
                c.web_pass = pass;
            });
            (void)cfg_.save();
        }
        if (oldPort != port || oldPass != pass) scheduleWebRestart(opts_.webRestartDelay);
    }
    return saveAccounts(accountsFile, accs_);
}

Result<> App::DeleteAccount(const std::string& name) {
    std::lock_guard lock(accMu_);
    if (accs_.accounts.size() < 2) return fail("至少保留一个账号");
    if (!accs_.find(name)) return fail("账号不存在");
    if (accs_.active == name) {
        const std::string& next =
            accs_.accounts[0].name == name ? accs_.accounts[1].name : accs_.accounts[0].name;
        if (auto r = useAccountLocked(next); !r) return r;
    }
    std::erase_if(accs_.accounts, [&](const Account& a) { return a.name == name; });
    if (auto r = saveAccounts(path(std::string(kAccountsFile)), accs_); !r) return r;
    logLine("[配置]", "已删除账号「{}」（数据文件夹 雾橙数据/{} 已保留）", name, name);
    return {};
}

Result<> App::UseAccount(const std::string& name) {
    std::lock_guard lock(accMu_);
    return useAccountLocked(name);
}

Result<> App::useAccountLocked(const std::string& name) {
    const Account* acc = accs_.find(name);
    if (!acc) return fail("账号不存在");
    if (accs_.active == name) return {};
    if (disconnectLink) disconnectLink();
    const fs::path dir = accountDataDir(name);
    switchStoreDir(dir);
    (void)ensureAccountDirs(name);
    {
        std::lock_guard ws(wsMu_);
        cfg_.update([&](Config& c) {
            c.ws_url = acc->ws_url;
            c.access_token = acc->token;
            c.masters = acc->masters;
        });
        (void)cfg_.save();
    }
    accs_.active = name;
    if (auto r = saveAccounts(path(std::string(kAccountsFile)), accs_); !r) return r;
    logLine("[配置]", "已切换账号 →「{}」（数据目录 {}）", name, dir.string());
    return {};
}

}  // namespace orvinex::app
