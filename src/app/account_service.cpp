#include "app/account_service.hpp"

#include <future>

#include "app/file_checks.hpp"
#include "app/panel_password.hpp"
#include "base/strings.hpp"
#include "core/log.hpp"
#include "platform/files.hpp"

namespace orvinex::app {

namespace fs = std::filesystem;
using core::Config;
using core::Connection;
using core::logErr;
using core::logLine;

Connection connectionOfText(std::string_view wsUrl, std::string_view token, std::string_view masters,
                            std::string_view port, std::string_view pass) {
    Connection c;
    c.ws_url = trim(wsUrl);
    c.access_token = trim(token);
    c.masters = parseMastersField(masters);
    c.web_port = core::parsePort(port);
    c.web_pass = trim(pass);
    return c;
}

namespace {
// Waits until the clock has moved on by `pause` (a virtual clock when a test moves it).
void waitOnClock(const platform::Clock& clock, std::chrono::milliseconds pause) {
    auto due = std::make_shared<std::promise<void>>();
    auto done = due->get_future();
    auto timer = clock.startTimer(pause, [due] { due->set_value(); });
    done.wait();
}
}  // namespace

AccountService::AccountService(AccountServiceOptions options, core::SharedConfig& cfg, std::mutex& wsMu,
                               AccountStores& stores, AccountHost host)
    : opts_(std::move(options)), cfg_(cfg), wsMu_(wsMu), stores_(stores), host_(std::move(host)) {}

bool AccountService::nameStaysInside(const std::string& name) const {
    fs::path root = path(std::string(kAccountsRoot));
    return platform::isInside(root, root / name) && (root / name).parent_path() == root;
}

Result<> AccountService::ensureDirs(const std::string& name) { return platform::ensureDir(path(accountDataDir(name))); }

Result<> AccountService::writeAccounts() { return saveAccounts(accountsFile(), accs_); }

Result<> AccountService::writeConfig(const std::function<void(Config&)>& change) {
    std::lock_guard ws(wsMu_);
    cfg_.update(change);
    auto saved = cfg_.save();
    if (!saved) logErr("[配置]", "保存失败: {}", saved.error());
    return saved;
}

// ---- start-up ----

std::optional<std::string> AccountService::load(const Connection& fromConfig, const fs::path& legacyDataDir) {
    std::lock_guard lock(mu_);
    if (auto read = readOrCreate(fromConfig, legacyDataDir)) accs_ = std::move(*read);
    const Account* a = accs_.find(accs_.active);
    if (!a) return std::nullopt;
    {
        std::lock_guard ws(wsMu_);
        cfg_.update([&](Config& c) { c.connection() = a->connection(); });
    }
    (void)ensureDirs(a->name);
    return a->name;
}

Result<AccountsList> AccountService::readOrCreate(const Connection& fromConfig, const fs::path& legacyDataDir) {
    const fs::path file = accountsFile();
    auto read = readAccountsFile(file);
    if (read && !read->accounts.empty()) return read;
    std::error_code missing;
    const bool damaged = !read && fs::exists(file, missing);

    Account first;
    first.name = std::string(kDefaultAccountName);
    first.connection() = fromConfig;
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
    const fs::path legacy = path(legacyDataDir);
    std::error_code ec;
    bool migrated = false;
    if (!legacyDataDir.empty() && fs::is_directory(legacy, ec)) {
        const fs::path target = accountDataDir(first.name);
        if (platform::ensureDir(path(target).parent_path())) {
            fs::rename(legacy, path(target), ec);
            migrated = !ec;
            if (migrated) logLine("[配置]", "已迁移群数据至账号目录: {}", target.string());
        }
    }
    AccountsList list;
    list.accounts.push_back(first);
    list.active = first.name;
    auto saved = saveAccounts(file, list);
    // Only what was there is said to be taken in: an empty folder has nothing of old.
    const Connection fresh;
    const bool taken = migrated || fromConfig.ws_url != fresh.ws_url || !fromConfig.access_token.empty() ||
                       !fromConfig.masters.empty();
    logLine("[配置]", "首次运行: 已创建默认账号「{}」{}", first.name, taken ? "(原配置与群数据已归入)" : "");
    if (!saved) logErr("[配置]", "保存失败: {}", saved.error());
    return list;
}

// ---- operations ----

std::vector<AccountDTO> AccountService::list() {
    std::lock_guard lock(mu_);
    std::vector<AccountDTO> out;
    for (const auto& a : accs_.accounts) {
        out.push_back(dtoOf(a, a.name == accs_.active));
        // The bot behind the active account, once the peer has said who it is.
        if (out.back().active && host_.botLabel) out.back().bot = host_.botLabel();
    }
    return out;
}

Result<> AccountService::save(const AccountDTO& dto) {
    std::lock_guard lock(mu_);
    const std::string name = sanitizeAccountName(dto.name);
    if (name.empty()) return fail("账号名不能为空");
    if (!nameStaysInside(name)) return fail("账号名不能为空");
    Connection typed = connectionOfText(dto.ws_url, dto.token, dto.masters, dto.web_port, dto.web_pass);
    // The listening address is set in the file only: an edit keeps it, and an account that
    // waits for its implementation to dial in needs no address of its own.
    if (const Account* before = dto.orig.empty() ? nullptr : accs_.find(dto.orig)) typed.ws_listen = before->ws_listen;
    if (typed.ws_url.empty() && typed.ws_listen.empty()) return fail("WS 地址不能为空");

    if (dto.orig.empty()) {
        if (accs_.find(name)) return fail("账号名已存在");
        (void)ensureDirs(name);
        Account added;
        added.connection() = typed;
        added.name = name;
        accs_.accounts.push_back(std::move(added));
        logLine("[配置]", "已添加账号「{}」", name);
        return writeAccounts();
    }

    Account* acc = accs_.find(dto.orig);
    if (!acc) return fail("账号不存在");
    if (name != dto.orig) {
        if (accs_.find(name)) return fail("新账号名已存在");
        if (auto r = rename(*acc, name); !r) return r;
    }
    const bool panelChanged = acc->web_port != typed.web_port || acc->web_pass != typed.web_pass;
    acc->connection() = typed;

    Result<> configWritten;
    if (accs_.active == acc->name) {
        configWritten = writeConfig([&](Config& c) { c.connection() = typed; });
        if (panelChanged && host_.restartPanel) host_.restartPanel();
    }
    if (auto r = writeAccounts(); !r) return r;
    return configWritten;
}

// Renames an account and its data folder. The active account's stores are held while the
// folder moves and resume on the new folder, or on the old one when the folder stays.
Result<> AccountService::rename(Account& acc, const std::string& name) {
    const std::string orig = acc.name;
    const bool active = accs_.active == orig;
    if (active) stores_.hold();
    const fs::path from = path(accountDir(orig));
    std::error_code ec;
    if (fs::exists(from, ec)) {
        if (auto moved = renameFolder(from, path(accountDir(name))); !moved) {
            if (active) stores_.resume(accountDataDir(orig));
            return wrap(moved.error(), "重命名数据文件夹失败: {}");
        }
    }
    acc.name = name;
    if (active) {
        accs_.active = name;
        if (host_.setDataDir) host_.setDataDir(accountDataDir(name));
        stores_.resume(accountDataDir(name));
    }
    return {};
}

// Up to five tries: another program may hold the folder for a moment.
Result<> AccountService::renameFolder(const fs::path& from, const fs::path& to) {
    constexpr int kTries = 5;
    std::error_code err;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        err.clear();
        fs::rename(from, to, err);
        if (!err) return {};
        waitOnClock(*opts_.clock, opts_.renameRetryPause);
    }
    return fail("{}", err.message());
}

Result<> AccountService::remove(const std::string& name) {
    std::lock_guard lock(mu_);
    if (accs_.accounts.size() < 2) return fail("至少保留一个账号");
    if (!accs_.find(name)) return fail("账号不存在");
    if (accs_.active == name) {
        const std::string& next = accs_.accounts[0].name == name ? accs_.accounts[1].name : accs_.accounts[0].name;
        if (auto r = useLocked(next); !r) return r;
    }
    std::erase_if(accs_.accounts, [&](const Account& a) { return a.name == name; });
    if (auto r = writeAccounts(); !r) return r;
    logLine("[配置]", "已删除账号「{}」（数据文件夹 雾橙数据/{} 已保留）", name, name);
    return {};
}

Result<> AccountService::use(const std::string& name) {
    std::lock_guard lock(mu_);
    return useLocked(name);
}

// The switch, step by step: the link is closed and its work has ended (no event handler
// still writes into the stores), the stores stop and write what they hold, they move to the
// new folder and start again, then the new account's connection becomes the config's.
Result<> AccountService::useLocked(const std::string& name) {
    const Account* acc = accs_.find(name);
    if (!acc) return fail("账号不存在");
    if (accs_.active == name) return {};
    if (host_.stopLink) host_.stopLink();
    const fs::path dir = accountDataDir(name);
    if (!stores_.empty()) {
        stores_.moveTo(dir);
        if (host_.accountSwitched) host_.accountSwitched();
    }
    (void)ensureDirs(name);
    // The panel keeps its port and password until the next start.
    Result<> configWritten = writeConfig([&](Config& c) { c.takeLink(*acc); });
    accs_.active = name;
    if (auto r = writeAccounts(); !r) return r;
    logLine("[配置]", "已切换账号 →「{}」（数据目录 {}）", name, dir.string());
    return configWritten;
}

Result<std::string> AccountService::givePanelPassword() {
    auto password = randomPanelPassword();
    if (!password) return password;
    std::lock_guard lock(mu_);
    Account* a = accs_.find(accs_.active);
    if (!a) return fail("没有当前账号");
    a->web_pass = *password;
    if (auto saved = writeAccounts(); !saved) return std::unexpected(saved.error());
    std::lock_guard ws(wsMu_);
    cfg_.update([&](Config& c) { c.web_pass = *password; });
    return password;
}

Result<> AccountService::takeFromPanel(const Connection& values) {
    std::lock_guard lock(mu_);
    Account* a = accs_.find(accs_.active);
    if (!a) return {};
    a->connection() = values;
    auto saved = writeAccounts();
    if (!saved) logErr("[配置]", "保存失败: {}", saved.error());
    return saved;
}

}  // namespace orvinex::app
