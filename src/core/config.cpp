#include "core/config.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "core/brand.hpp"
#include "platform/files.hpp"

namespace orvinex::core {

namespace fs = std::filesystem;

bool Config::isMaster(int64_t qq) const { return std::find(masters.begin(), masters.end(), qq) != masters.end(); }

OrderedJson toJson(const Config& c) {
    OrderedJson j;
    j["ws_url"] = c.ws_url;
    j["access_token"] = c.access_token;
    j["masters"] = c.masters;
    j["global_black"] = c.global_black ? OrderedJson(*c.global_black) : OrderedJson(nullptr);
    j["global_white"] = c.global_white ? OrderedJson(*c.global_white) : OrderedJson(nullptr);
    j["group_invite_agree"] = c.group_invite_agree;
    j["friend_add_agree"] = c.friend_add_agree;
    j["web_port"] = c.web_port;
    j["web_pass"] = c.web_pass;
    j["music_api_url"] = c.music_api_url;
    j["music_api_token"] = c.music_api_token;
    j["music_sign"] = c.music_sign;
    j["music_sign_url"] = c.music_sign_url;
    j["brand"] = c.brand;
    j["bot_name"] = c.bot_name;
    j["event_queue_bytes"] = c.event_queue_bytes;
    j["offi_api_base"] = c.offi_api_base;
    j["offi_token_base"] = c.offi_token_base;
    j["offi_hook_scheme"] = c.offi_hook_scheme;
    j["offi_public_ip_url"] = c.offi_public_ip_url;
    j["offi_listen_host"] = c.offi_listen_host;
    j["update_base"] = c.update_base;
    j["update_allow_http"] = c.update_allow_http;
    j["avatar_base"] = c.avatar_base;
    j["time_zone"] = c.time_zone;
    j["pace"] = toJson(c.pace);
    j["web_trusted_proxies"] = c.web_trusted_proxies;
    j["action_days"] = c.action_days;
    return j;
}

OrderedJson toJson(const PaceConfig& p) {
    OrderedJson j;
    j["recalls_per_second"] = p.recalls_per_second;
    j["punish_interval_ms"] = p.punish_interval_ms;
    j["punish_burst"] = p.punish_burst;
    j["punish_per_day"] = p.punish_per_day;
    j["group_sends_per_second"] = p.group_sends_per_second;
    j["group_send_burst"] = p.group_send_burst;
    j["sends_per_window"] = p.sends_per_window;
    j["send_window_seconds"] = p.send_window_seconds;
    j["shutdown_wait_ms"] = p.shutdown_wait_ms;
    j["repeat_memory_seconds"] = p.repeat_memory_seconds;
    j["failures_to_pause"] = p.failures_to_pause;
    return j;
}

Result<PaceConfig> paceFromJson(const Json& j) {
    PaceConfig p;
    if (j.is_null()) return p;
    if (!j.is_object()) return fail("json: cannot unmarshal {} into Config.pace", j.type_name());
    const PaceConfig def;
    auto read = [&](std::string_view key, int64_t PaceConfig::*field) -> Result<> {
        if (auto r = readField(j, key, p.*field); !r) return r;
        if (p.*field <= 0) p.*field = def.*field;
        return {};
    };
    for (auto [key, field] : {std::pair{"recalls_per_second", &PaceConfig::recalls_per_second},
                              std::pair{"punish_interval_ms", &PaceConfig::punish_interval_ms},
                              std::pair{"punish_burst", &PaceConfig::punish_burst},
                              std::pair{"punish_per_day", &PaceConfig::punish_per_day},
                              std::pair{"group_sends_per_second", &PaceConfig::group_sends_per_second},
                              std::pair{"group_send_burst", &PaceConfig::group_send_burst},
                              std::pair{"sends_per_window", &PaceConfig::sends_per_window},
                              std::pair{"send_window_seconds", &PaceConfig::send_window_seconds},
                              std::pair{"shutdown_wait_ms", &PaceConfig::shutdown_wait_ms},
                              std::pair{"failures_to_pause", &PaceConfig::failures_to_pause}})
        if (auto r = read(key, field); !r) return std::unexpected(r.error());
    if (auto r = readField(j, "repeat_memory_seconds", p.repeat_memory_seconds); !r) return std::unexpected(r.error());
    if (p.repeat_memory_seconds < 0) p.repeat_memory_seconds = def.repeat_memory_seconds;
    return p;
}

Result<Config> configFromJson(const Json& j) {
    if (!j.is_object()) return fail("json: cannot unmarshal {} into Config", j.type_name());
    Config c;
    c.ws_url.clear();
    c.brand.clear();
    c.bot_name.clear();
    ORVINEX_READ(j, c, ws_url);
    ORVINEX_READ(j, c, access_token);
    ORVINEX_READ(j, c, masters);
    ORVINEX_READ(j, c, global_black);
    ORVINEX_READ(j, c, global_white);
    ORVINEX_READ(j, c, group_invite_agree);
    ORVINEX_READ(j, c, friend_add_agree);
    ORVINEX_READ(j, c, web_port);
    ORVINEX_READ(j, c, web_pass);
    ORVINEX_READ(j, c, music_api_url);
    ORVINEX_READ(j, c, music_api_token);
    ORVINEX_READ(j, c, music_sign);
    ORVINEX_READ(j, c, music_sign_url);
    ORVINEX_READ(j, c, brand);
    ORVINEX_READ(j, c, bot_name);
    ORVINEX_READ(j, c, event_queue_bytes);
    ORVINEX_READ(j, c, update_base);
    ORVINEX_READ(j, c, update_allow_http);
    if (c.event_queue_bytes <= 0) c.event_queue_bytes = kDefaultEventQueueBytes;
    ORVINEX_READ(j, c, avatar_base);
    if (trim(c.avatar_base).empty()) c.avatar_base = std::string(kDefaultAvatarBase);
    ORVINEX_READ(j, c, time_zone);
    if (trim(c.time_zone).empty()) c.time_zone = std::string(kDefaultTimeZone);
    if (auto it = j.find("pace"); it != j.end()) {
        auto pace = paceFromJson(*it);
        if (!pace) return std::unexpected(pace.error());
        c.pace = *pace;
    }
    ORVINEX_READ(j, c, action_days);
    if (c.action_days <= 0) c.action_days = kDefaultActionDays;
    ORVINEX_READ(j, c, offi_api_base);
    ORVINEX_READ(j, c, offi_token_base);
    ORVINEX_READ(j, c, offi_hook_scheme);
    ORVINEX_READ(j, c, offi_public_ip_url);
    ORVINEX_READ(j, c, offi_listen_host);
    ORVINEX_READ(j, c, web_trusted_proxies);
    // An empty address means the platform's own.
    auto orDefault = [](std::string& v, std::string_view def) {
        v = trim(v);
        if (v.empty()) v = std::string(def);
    };
    orDefault(c.offi_api_base, kDefaultOffiApiBase);
    orDefault(c.offi_token_base, kDefaultOffiTokenBase);
    orDefault(c.offi_hook_scheme, kDefaultOffiHookScheme);
    orDefault(c.offi_public_ip_url, kDefaultOffiPublicIpUrl);
    orDefault(c.offi_listen_host, kDefaultOffiListenHost);
    return c;
}

std::string avatarUrl(std::string_view base, int64_t qq, int size) {
    base = trimView(base);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (base.empty()) base = kDefaultAvatarBase;
    return fmt::format("{}/g?b=qq&nk={}&s={}", base, qq, size);
}

OrderedJson toJson(const PanelConfig& p) {
    return OrderedJson{{"ws_url", p.ws_url},
                       {"access_token", p.access_token},
                       {"masters", p.masters},
                       {"web_port", p.web_port},
                       {"web_pass", p.web_pass}};
}

PanelConfig panelConfigFromJson(const Json& j) {
    return PanelConfig{textField(j, "ws_url"), textField(j, "access_token"), textField(j, "masters"),
                       textField(j, "web_port"), textField(j, "web_pass")};
}

OrderedJson toJson(const SettingsDTO& s) {
    return OrderedJson{{"music_api_url", s.music_api_url},
                       {"music_api_token", s.music_api_token},
                       {"music_sign_url", s.music_sign_url},
                       {"music_sign", s.music_sign}};
}

SettingsDTO settingsFromJson(const Json& j) {
    return SettingsDTO{textField(j, "music_api_url"), textField(j, "music_api_token"),
                       textField(j, "music_sign_url"), textField(j, "music_sign")};
}

std::string joinMasters(const std::vector<int64_t>& masters) {
    std::string out;
    for (std::size_t i = 0; i < masters.size(); ++i) {
        if (i) out += "、";
        out += std::to_string(masters[i]);
    }
    return out;
}

std::string portText(int64_t port) { return port > 0 ? std::to_string(port) : std::string(); }

int64_t parsePort(std::string_view text) {
    auto v = parseInt64(trim(text));
    if (!v || *v < 0 || *v >= 65536) return 0;
    return *v;
}

SharedConfig::SharedConfig(fs::path file) : file_(std::move(file)), current_(std::make_shared<const Config>()) {}

std::shared_ptr<const Config> SharedConfig::get() const {
    std::lock_guard lock(mu_);
    return current_;
}

void SharedConfig::set(Config c) {
    std::lock_guard lock(writeMu_);
    publish(c);
}

void SharedConfig::publish(const Config& c) {
    auto next = std::make_shared<const Config>(c);
    std::lock_guard lock(mu_);
    current_ = std::move(next);
}

Result<> SharedConfig::save() {
    std::lock_guard lock(saveMu_);
    blocked_ = false;
    auto r = saveConfigFile(file_, *get());
    dirty_ = !r;
    return r;
}

void SharedConfig::blockSaves() {
    std::lock_guard lock(saveMu_);
    blocked_ = true;
}

bool SharedConfig::savesBlocked() const {
    std::lock_guard lock(saveMu_);
    return blocked_;
}

bool SharedConfig::retry() {
    std::lock_guard lock(saveMu_);
    if (!dirty_ || blocked_) return true;
    dirty_ = !saveConfigFile(file_, *get());
    return !dirty_;
}

Result<> saveConfigFile(const fs::path& file, const Config& c) {
    return platform::writeFileAtomic(file, dumpIndented(toJson(c)), platform::kSecretFile);
}

namespace {
// Moves group records of old versions ("groups" in config.json) into group files.
void migrateLegacyGroups(const Json& groups, const fs::path& dataDir) {
    if (!platform::ensureDir(dataDir)) return;
    for (const auto& [key, record] : groups.items()) {
        // The key becomes a file name: only a plain group number may do that.
        auto id = parseInt64(key);
        if (!id || *id <= 0 || std::to_string(*id) != key) {
            logErr("[配置]", "忽略无效的旧版群配置键 {}", quoteText(key));
            continue;
        }
        (void)platform::writeFileAtomic(dataDir / (key + ".json"), dumpIndented(record));
    }
}
}  // namespace

LegacyKeys legacyKeysOf(const Json& doc) {
    LegacyKeys keys;
    if (!doc.is_object()) return keys;
    if (!readField(doc, "ws_addr", keys.ws_addr) || !readField(doc, "token", keys.token)) return {};
    keys.found = !keys.ws_addr.empty();
    return keys;
}

Result<Config> loadConfig(const fs::path& file, const fs::path& dataDir, LoadNotes* notes) {
    if (notes) *notes = {};
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        Config fresh;
        // The music address is written at once, so the file shows what is in use.
        fresh.music_api_url = std::string(kDefaultMusicApi);
        if (auto w = saveConfigFile(file, fresh); !w) return std::unexpected(w.error());
        return fresh;
    }
    auto text = platform::readFile(file);
    if (!text) return std::unexpected(text.error());
    const std::string name = file.filename().string();
    auto j = parseJson(*text);
    if (!j) return fail("解析 {} 失败: {}", name, j.error().message());
    const LegacyKeys seen = legacyKeysOf(*j);
    if (notes) notes->legacy = seen;
    auto parsed = configFromJson(*j);
    if (!parsed) return fail("解析 {} 失败: {}", name, parsed.error().message());
    const Json* groups = nullptr;
    if (auto it = j->find("groups"); it != j->end()) {
        if (!it->is_null() && !it->is_object())
            return fail("解析 {} 失败: json: cannot unmarshal {} into field groups", name, it->type_name());
        if (it->is_object()) groups = &*it;
    }
    Config c = std::move(*parsed);
    if (c.ws_url.empty()) c.ws_url = std::string(kDefaultWsUrl);
    if (c.music_api_url.empty()) c.music_api_url = std::string(kDefaultMusicApi);
    if (trim(c.brand).empty()) c.brand = std::string(core::kBuiltinBrand);
    if (trim(c.bot_name).empty()) c.bot_name = std::string(core::kBuiltinBotName);
    if (groups && !groups->empty()) {
        migrateLegacyGroups(*groups, dataDir);
        // The old connection keys stay in the file until their own migration writes it, so
        // stopping in between loses nothing.
        OrderedJson out = toJson(c);
        if (seen.found) {
            out["ws_addr"] = seen.ws_addr;
            out["token"] = seen.token;
        }
        auto rewritten = platform::writeFileAtomic(file, dumpIndented(out), platform::kSecretFile);
        if (notes) notes->rewrite = std::move(rewritten);
    }
    return c;
}

Result<> migrateLegacyKeys(const fs::path& file, SharedConfig& cfg) {
    auto text = platform::readFile(file);
    if (!text) return {};
    auto j = parseJson(*text);
    if (!j) return {};
    return migrateLegacyKeys(file, cfg, legacyKeysOf(*j));
}

Result<> migrateLegacyKeys(const fs::path& file, SharedConfig& cfg, const LegacyKeys& legacy) {
    if (!legacy.found) return {};
    cfg.update([&](Config& c) {
        c.ws_url = legacy.ws_addr;
        if (c.access_token.empty()) c.access_token = legacy.token;
    });
    // The record's own file is written by the record; another file gets a copy.
    auto saved = file == cfg.file() ? cfg.save() : saveConfigFile(file, *cfg.get());
    if (!saved) return saved;
    logLine("[配置]", "已迁移旧版配置键名（ws_addr/token → ws_url/access_token）");
    return {};
}

}  // namespace orvinex::core
