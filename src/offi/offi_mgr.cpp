#include "offi/offi_mgr.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "base/strings.hpp"
#include "core/log.hpp"
#include "offi/offi_hook.hpp"
#include "platform/files.hpp"

namespace orvinex::offi {

namespace fs = std::filesystem;
using core::kError;
using core::kInfo;
using core::logOLine;

OffiMgr::OffiMgr(fs::path dir, OffiOptions options)
    : dir_(std::move(dir)),
      file_(dir_ / std::string(kOffiFile)),
      opts_(std::move(options)),
      scope_("offi", *opts_.clock),
      hooks_(std::make_unique<OffiHooks>(*this)) {}

OffiMgr::~OffiMgr() { Stop(); }

void OffiMgr::Start() {
    if (started_.exchange(true)) return;
    loadCfg();
    saver_ = scope_.every(opts_.savePeriod, "offi-veri-saver", [this] { veriTick(); });
}

void OffiMgr::Stop() {
    if (!started_.load() || stopped_.exchange(true)) return;
    std::vector<std::shared_ptr<OffiBot>> sessions;
    {
        std::lock_guard lock(mu_);
        for (auto& [id, bot] : bots_) sessions.push_back(bot);
    }
    for (auto& s : sessions) s->stop();
    hooks_->deregisterAll();
    hooks_->stop();
    scope_.Stop();
}

// ---- loading -------------------------------------------------------------------------

void OffiMgr::loadCfg() {
    std::error_code ec;
    const bool exists = fs::exists(file_, ec);
    auto bytes = exists ? platform::readFile(file_) : Result<std::string>(fail("不存在"));
    bool hookRenamed = false;
    std::size_t kept = 0;
    bool haveBinds = false;
    if (exists && !bytes) {
        saveBlocked_ = true;
        logOLine(kError, "错误", "offi.json 无法读取，已停止保存以免覆盖（请检查文件后在面板重新操作官机）: {}",
                 bytes.error());
    } else if (bytes) {
        auto parsed = parseOffiFile(*bytes);
        if (!parsed) {
            saveBlocked_ = true;
            fs::path aside = platform::asideName(file_, opts_.clock->localTime(opts_.clock->now()));
            auto copied = platform::writeFileAtomic(aside, *bytes, platform::kSecretFile);
            if (copied)
                logOLine(kError, "错误", "offi.json 解析失败（已备份为 {}，在面板重新操作官机前不会覆盖原文件）: {}",
                         aside.filename().string(), parsed.error());
            else
                logOLine(kError, "错误", "offi.json 解析失败（备份失败: {}，不会覆盖原文件）: {}", copied.error(),
                         parsed.error());
        } else {
            {
                std::unique_lock lock(memMu_);
                veri_ = std::move(parsed->veri);
            }
            {
                std::unique_lock lock(gmu_);
                gbinds_ = std::move(parsed->binds);
                haveBinds = !gbinds_.empty();
            }
            std::lock_guard lock(mu_);
            for (auto& b : parsed->bots) {
                if (b.AppID.empty() || b.Secret.empty()) continue;
                if (b.Proto.empty()) b.Proto = "ws";
                if (b.Proto == "hook") {
                    b.Proto = "webhook";
                    hookRenamed = true;
                }
                list_.push_back(std::move(b));
                ++kept;
            }
            for (auto& b : list_)
                if (b.On) ensureBotWithOn(b, true);
            if (kept > 0) logOLine(kInfo, "配置", "已加载 {} 个官机配置", kept);
            if (hookRenamed) (void)saveLocked(false);
        }
    }
    if (haveBinds) return;
    if (int n = migrateBinds(); n > 0) {
        std::lock_guard lock(mu_);
        if (saveLocked(false)) logOLine(kInfo, "配置", "已迁移 {} 个群的官机绑定到全局存储", n);
    }
}

int OffiMgr::migrateBinds() {
    std::error_code ec;
    std::map<std::string, OffiGroupState> found;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec)) continue;
        std::string name = it->path().filename().string();
        std::string stem = name.ends_with(".json") ? name.substr(0, name.size() - 5) : name;
        if (stem.empty() || !std::all_of(stem.begin() + (stem[0] == '-' ? 1 : 0), stem.end(),
                                         [](unsigned char c) { return std::isdigit(c); }))
            continue;
        auto text = platform::readFile(it->path());
        if (!text) continue;
        auto doc = parseJson(*text);
        if (!doc || !doc->is_object()) continue;
        auto str = [&](const char* key) {
            auto f = doc->find(key);
            return f != doc->end() && f->is_string() ? f->get<std::string>() : std::string();
        };
        OffiGroupState g;
        g.AppID = str("offi_app_id");
        if (g.AppID.empty()) continue;
        if (auto f = doc->find("offi_on"); f != doc->end() && f->is_boolean()) g.On = f->get<bool>();
        g.Mode = str("offi_mode");
        if (g.Mode.empty()) g.Mode = "text";
        if (auto f = doc->find("offi_open_ids"); f != doc->end() && f->is_object())
            for (const auto& [app, id] : f->items())
                if (id.is_string()) g.OpenIDs[app] = id.get<std::string>();
        std::string single = str("offi_open_id");
        if (!single.empty() && g.OpenIDs[g.AppID].empty()) g.OpenIDs[g.AppID] = single;
        found[stem] = std::move(g);
    }
    if (found.empty()) return 0;
    std::unique_lock lock(gmu_);
    for (auto& [group, state] : found) gbinds_[group] = std::move(state);
    return static_cast<int>(found.size());
}

// ---- saving --------------------------------------------------------------------------

Result<> OffiMgr::saveCfg() {
    std::lock_guard lock(mu_);
    return saveLocked(false);
}

Result<> OffiMgr::saveLocked(bool byOperator) {
    std::lock_guard saveLock(saveMu_);
    if (byOperator) saveBlocked_ = false;
    if (saveBlocked_) return fail("offi.json 无法读取，已停止保存以免覆盖（请检查文件后在面板重新操作官机）");
    OffiFile f;
    f.bots = list_;
    {
        std::shared_lock lock(memMu_);
        f.veri = veri_;
    }
    {
        std::shared_lock lock(gmu_);
        f.binds = gbinds_;
    }
    if (auto r = platform::ensureDir(dir_); !r) return r;
    return platform::writeFileAtomic(file_, serializeOffiFile(f), platform::kSecretFile);
}

void OffiMgr::veriTick() {
    int64_t count = 0;
    {
        std::shared_lock lock(memMu_);
        for (const auto& [app, groups] : veri_) count += static_cast<int64_t>(groups.size());
    }
    if (count == veriSaved_) return;
    if (saveCfg()) veriSaved_ = count;
}

// ---- sessions ------------------------------------------------------------------------

OffiCfg* OffiMgr::find(const std::string& appId) {
    auto it = std::find_if(list_.begin(), list_.end(), [&](const OffiCfg& c) { return c.AppID == appId; });
    return it == list_.end() ? nullptr : &*it;
}

std::shared_ptr<OffiBot> OffiMgr::ensureBotWithOn(OffiCfg& cfg, bool on) {
    cfg.On = on;
    auto bot = std::make_shared<OffiBot>(cfg, *this);
    bots_[cfg.AppID] = bot;
    if (on && !stopped_.load()) bot->start();
    return bot;
}

void OffiMgr::stopSession(const std::string& appId) {
    auto it = bots_.find(appId);
    if (it == bots_.end()) return;
    it->second->stop();
    bots_.erase(it);
}

Result<> OffiMgr::Add(const std::string& rawAppId, const std::string& rawSecret, const std::string& rawToken,
                      const std::string& rawProto, const std::string& hookHost, int64_t hookPort,
                      const std::string& hookPath) {
    const std::string appId = trim(rawAppId);
    const std::string secret = trim(rawSecret);
    const std::string token = trim(rawToken);
    std::string proto = trim(rawProto);
    if (appId.empty() || secret.empty()) return fail("AppID 与 AppSecret 不能为空");
    if (proto.empty()) proto = "ws";
    if (proto == "hook") proto = "webhook";
    if (proto != "ws" && proto != "webhook") return fail("接入方式仅支持 ws 或 webhook");
    int64_t port = 0;
    std::string path, host;
    if (proto == "webhook") {
        host = cleanHookHost(hookHost);
        if (host.empty()) return fail("webhook 模式请填写 Hook 中心地址（如 hook.example.com）");
        path = hookPathOf(hookPath);
        port = hookPort >= 1 && hookPort <= 65535 ? hookPort : kDefaultHookPort;
    }

    std::lock_guard lock(mu_);
    if (OffiCfg* c = find(appId)) {
        c->Secret = secret;
        c->Token = token;
        c->Proto = proto;
        c->HookPort = port;
        c->HookPath = path;
        c->HookHost = host;
        stopSession(appId);
        ensureBotWithOn(*c, c->On);
        auto saved = saveLocked(true);
        if (saved && c->On) logOLine(kInfo, "配置", "{} 凭证已更新并重连", maskID(appId));
        return saved;
    }
    OffiCfg c;
    c.AppID = appId;
    c.Secret = secret;
    c.Token = token;
    c.Proto = proto;
    c.HookPort = port;
    c.HookPath = path;
    c.HookHost = host;
    list_.push_back(std::move(c));
    ensureBotWithOn(list_.back(), true);
    if (auto saved = saveLocked(true); !saved) return saved;
    logOLine(kInfo, "配置", "{} 已登录（接入方式 {}）", maskID(appId), proto);
    return {};
}

Result<> OffiMgr::Del(const std::string& appId) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(list_.begin(), list_.end(), [&](const OffiCfg& c) { return c.AppID == appId; });
    if (it == list_.end()) return fail("官机不存在");
    hooks_->removeApp(appId);
    stopSession(appId);
    list_.erase(it);
    auto saved = saveLocked(true);
    if (saved) logOLine(kInfo, "配置", "{} 已删除", maskID(appId));
    return saved;
}

Result<> OffiMgr::SetOn(const std::string& appId, bool on) {
    std::lock_guard lock(mu_);
    OffiCfg* c = find(appId);
    if (!c) return fail("官机不存在");
    c->On = on;
    if (on) {
        auto it = bots_.find(appId);
        if (it == bots_.end()) {
            ensureBotWithOn(*c, true);
        } else if (!it->second->isOnline() || it->second->stopped()) {
            stopSession(appId);
            ensureBotWithOn(*c, true);
        }
    } else {
        stopSession(appId);
    }
    auto saved = saveLocked(true);
    if (saved) logOLine(kInfo, "配置", "{} 已{}连接", maskID(appId), on ? "开" : "关");
    return saved;
}

std::optional<OffiCfg> OffiMgr::configOf(const std::string& appId) const {
    std::lock_guard lock(mu_);
    for (const auto& c : list_)
        if (c.AppID == appId) return c;
    return std::nullopt;
}

std::vector<OffiItem> OffiMgr::Snapshot() const {
    std::vector<OffiItem> items;
    std::vector<std::pair<OffiCfg, std::shared_ptr<OffiBot>>> rows;
    {
        std::lock_guard lock(mu_);
        for (const auto& c : list_) {
            auto it = bots_.find(c.AppID);
            rows.emplace_back(c, it == bots_.end() ? nullptr : it->second);
        }
    }
    for (const auto& [c, bot] : rows) {
        items.push_back(OffiItem{c.AppID, c.Name, c.Proto, c.On, bot && bot->isOnline(), bindCountOf(c.AppID)});
    }
    return items;
}

std::shared_ptr<OffiBot> OffiMgr::session(const std::string& appId) const {
    std::lock_guard lock(mu_);
    auto it = bots_.find(appId);
    return it == bots_.end() ? nullptr : it->second;
}

std::shared_ptr<OffiBot> OffiMgr::onlineBot(const std::string& appId) const {
    auto bot = session(appId);
    return bot && bot->isOnline() ? bot : nullptr;
}

std::vector<std::shared_ptr<OffiBot>> OffiMgr::onlineList() const {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<OffiBot>> out;
    for (const auto& c : list_) {
        auto it = bots_.find(c.AppID);
        if (it != bots_.end() && it->second->isOnline()) out.push_back(it->second);
    }
    return out;
}

bool OffiMgr::anyOnline() const {
    std::lock_guard lock(mu_);
    for (const auto& [appId, bot] : bots_)
        if (bot->isOnline()) return true;
    return false;
}

OffiGroupState OffiMgr::bindState(const std::string& group) const {
    std::shared_lock lock(gmu_);
    OffiGroupState g;
    if (auto it = gbinds_.find(group); it != gbinds_.end()) g = it->second;
    if (g.Mode.empty()) g.Mode = "text";
    return g;
}

int64_t OffiMgr::bindCountOf(const std::string& appId) const {
    std::shared_lock lock(gmu_);
    int64_t n = 0;
    for (const auto& [group, g] : gbinds_) {
        auto it = g.OpenIDs.find(appId);
        if (it != g.OpenIDs.end() && !it->second.empty()) ++n;
    }
    return n;
}

std::string OffiMgr::nameOf(const std::string& appId) const {
    std::lock_guard lock(mu_);
    for (const auto& c : list_)
        if (c.AppID == appId) return c.Name;
    return {};
}

void OffiMgr::setName(const std::string& appId, const std::string& name) {
    std::lock_guard lock(mu_);
    OffiCfg* c = find(appId);
    if (!c) return;
    c->Name = name;
    (void)saveLocked(false);
    logOLine(kInfo, "连接", "{} 官机昵称: {}", maskID(appId), name);
}

// ---- bindings and their verification ----------------------------------------------

Result<> OffiMgr::updateGroup(const std::string& group, const std::function<void(OffiGroupState&)>& change) {
    {
        std::unique_lock lock(gmu_);
        OffiGroupState& g = gbinds_[group];
        if (g.Mode.empty()) g.Mode = "text";
        change(g);
    }
    return saveCfg();
}

Result<> OffiMgr::bindGroup(const std::string& appId, int64_t group, const std::string& groupOpenID) {
    const std::string key = std::to_string(group);
    {
        std::unique_lock lock(memMu_);
        veri_[appId][key] = groupOpenID;
    }
    {
        std::unique_lock lock(gmu_);
        for (auto& [other, g] : gbinds_) {
            if (other == key) continue;
            auto it = g.OpenIDs.find(appId);
            if (it == g.OpenIDs.end() || it->second != groupOpenID) continue;
            g.OpenIDs.erase(it);
            logOLine(kInfo, "指令", "官机 {} 的 openID 冲突，已移除群 {} 名下的旧绑定记录（以最新绑定为准）",
                     maskID(appId), other);
        }
        OffiGroupState& g = gbinds_[key];
        if (g.Mode.empty()) g.Mode = "text";
        g.AppID = appId;
        g.OpenIDs[appId] = groupOpenID;
    }
    gateClear(appId + "|" + key);
    return saveCfg();
}

bool OffiMgr::verifiedOpen(const std::string& appId, const std::string& group, const std::string& groupOpenID) const {
    if (groupOpenID.empty()) return false;
    std::shared_lock lock(memMu_);
    auto app = veri_.find(appId);
    if (app == veri_.end()) return false;
    auto it = app->second.find(group);
    return it != app->second.end() && it->second == groupOpenID;
}

void OffiMgr::verifyGroup(const std::string& appId, int64_t group, const std::string& groupOpenID) {
    if (groupOpenID.empty() || group == 0) return;
    const std::string key = std::to_string(group);
    {
        std::unique_lock lock(memMu_);
        std::string& entry = veri_[appId][key];
        if (entry == groupOpenID) return;
        std::string bound;
        {
            std::shared_lock glock(gmu_);
            if (auto it = gbinds_.find(key); it != gbinds_.end())
                if (auto id = it->second.OpenIDs.find(appId); id != it->second.OpenIDs.end()) bound = id->second;
        }
        if (!bound.empty() && bound != groupOpenID) {
            if (entry.empty()) veri_[appId].erase(key);
            logOLine(kInfo, "指令", "官机 {} 在群 {} 实测的 openID 与绑定不符，未修改绑定（如需更换请重新绑定）",
                     maskID(appId), group);
            return;
        }
        entry = groupOpenID;
    }
    gateClear(appId + "|" + key);
    scope_.spawn("offi-veri-save", [this] { (void)saveCfg(); });
}

bool OffiMgr::gateWarn(const std::string& key) {
    std::lock_guard lock(warnMu_);
    return gateWarned_.insert(key).second;
}

void OffiMgr::gateClear(const std::string& key) {
    std::lock_guard lock(warnMu_);
    gateWarned_.erase(key);
}

std::vector<OffiCfg> OffiMgr::bots() const {
    std::lock_guard lock(mu_);
    return list_;
}

Result<> OffiMgr::renameBot(const std::string& appId, const std::string& name) {
    std::lock_guard lock(mu_);
    OffiCfg* c = find(appId);
    if (!c) return fail("官机不存在");
    c->Name = name;
    return saveLocked(false);
}

void OffiMgr::setGroupMessageHandler(std::function<void(OffiBot&, const OffiGroupMsg&)> handler) {
    std::lock_guard lock(handlerMu_);
    groupHandler_ = std::move(handler);
}

void OffiMgr::onGroupMessage(OffiBot& bot, const OffiGroupMsg& msg) {
    std::function<void(OffiBot&, const OffiGroupMsg&)> handler;
    {
        std::lock_guard lock(handlerMu_);
        handler = groupHandler_;
    }
    if (handler) handler(bot, msg);
}

}  // namespace orvinex::offi
