#include "app/config_service.hpp"

#include "base/strings.hpp"
#include "base/url.hpp"
#include "core/log.hpp"

namespace orvinex::app {

using core::Config;
using core::logErr;
using core::logLine;

ConfigService::ConfigService(core::SharedConfig& cfg, std::mutex& wsMu, AccountService& accounts,
                             std::function<void()> restartPanel)
    : cfg_(cfg), wsMu_(wsMu), accounts_(accounts), restartPanel_(std::move(restartPanel)) {}

core::PanelConfig ConfigService::panel() {
    std::lock_guard ws(wsMu_);
    auto c = cfg_.get();
    return core::PanelConfig{c->ws_url, c->access_token, core::joinMasters(c->masters), core::portText(c->web_port),
                             c->web_pass};
}

Result<> ConfigService::savePanel(const core::PanelConfig& p) {
    const core::Connection typed = connectionOfText(p.ws_url, p.access_token, p.masters, p.web_port, p.web_pass);
    int64_t oldPort = 0;
    std::string oldPass;
    {
        std::lock_guard ws(wsMu_);
        auto before = cfg_.get();
        oldPort = before->web_port;
        oldPass = before->web_pass;
        cfg_.update([&](Config& c) { c.connection() = typed; });
        if (auto r = cfg_.save(); !r) {
            logErr("[配置]", "保存失败: {}", r.error());
            return r;
        }
    }
    logLine("[配置]", "配置已保存：WS 地址 {}（全局主人 {} 人）", maskUrlSecrets(typed.ws_url), typed.masters.size());
    Result<> accountsWritten = accounts_.takeFromPanel(typed);
    if (typed.web_port != oldPort || typed.web_pass != oldPass) {
        if (typed.web_port != 0 && !typed.web_pass.empty())
            logLine("[配置]", "远程访问设置变更：端口 {}（正在重启 Web 服务）", typed.web_port);
        else
            logLine("[配置]", "远程访问已关闭");
        if (restartPanel_) restartPanel_();
    }
    return accountsWritten;
}

core::SettingsDTO ConfigService::music() {
    std::lock_guard ws(wsMu_);
    auto c = cfg_.get();
    return core::SettingsDTO{c->music_api_url, c->music_api_token, c->music_sign_url, c->music_sign};
}

Result<> ConfigService::saveMusic(const core::SettingsDTO& s) {
    core::SettingsDTO t{trim(s.music_api_url), trim(s.music_api_token), trim(s.music_sign_url), trim(s.music_sign)};
    {
        std::lock_guard ws(wsMu_);
        cfg_.update([&](Config& c) {
            c.music_api_url = t.music_api_url;
            c.music_api_token = t.music_api_token;
            c.music_sign_url = t.music_sign_url;
            c.music_sign = t.music_sign;
        });
        if (auto r = cfg_.save(); !r) {
            logErr("[设置]", "保存失败: {}", r.error());
            return r;
        }
    }
    logLine("[配置]", "设置已保存（点歌接口 {}）", maskUrlSecrets(t.music_api_url));
    return {};
}

std::pair<int64_t, std::string> ConfigService::webSettings() {
    std::lock_guard ws(wsMu_);
    auto c = cfg_.get();
    return {c->web_port, c->web_pass};
}

std::pair<std::string, std::string> ConfigService::wsTarget() {
    std::lock_guard ws(wsMu_);
    auto c = cfg_.get();
    return {c->ws_url, c->access_token};
}

}  // namespace orvinex::app
