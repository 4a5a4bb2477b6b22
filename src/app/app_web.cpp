// The remote panel's life on the App and the operations it calls.

#include "app/app.hpp"
#include "group/confirm.hpp"

#include "app/group_ops.hpp"
#include "app/action_ops.hpp"

#include "base/strings.hpp"
#include "platform/net.hpp"
#include "web/web_server.hpp"

namespace orvinex::app {

namespace {
// Passwords and tokens reach the browser only as this mask; the mask sent back means
// "keep the stored value".
constexpr std::string_view kMasked = "••••••";
std::string masked(const std::string& value) { return value.empty() ? std::string() : std::string(kMasked); }
void unmask(std::string& value, const std::string& stored) {
    if (trim(value) == kMasked) value = stored;
}
}  // namespace

class App::PanelLink final : public web::PanelOps {
public:
    explicit PanelLink(App& app) : app_(app), groups_(app) {}

    onebot::WsState wsState() override { return app_.GetWsState(); }
    std::optional<platform::TimePoint> botCreatedAt() override {
        if (!app_.bot_) return std::nullopt;
        return app_.bot_->startAt();
    }
    std::string version() override { return app_.GetVersion(); }
    web::WebSettings webSettings() override {
        std::lock_guard ws(app_.wsMu_);
        auto c = app_.cfg_.get();
        return {c->web_port, c->web_pass};
    }
    std::pair<std::string, std::string> wsTarget() override {
        std::lock_guard ws(app_.wsMu_);
        auto c = app_.cfg_.get();
        return {c->ws_url, c->access_token};
    }
    PanelConfig getConfig() override {
        PanelConfig c = app_.GetConfig();
        c.access_token = masked(c.access_token);
        c.web_pass = masked(c.web_pass);
        return c;
    }
    Result<> saveConfig(const PanelConfig& config) override {
        PanelConfig c = config;
        const PanelConfig stored = app_.GetConfig();
        unmask(c.access_token, stored.access_token);
        unmask(c.web_pass, stored.web_pass);
        return app_.SaveConfig(c);
    }
    OrderedJson listAccounts() override {
        OrderedJson list = OrderedJson::array();
        for (auto a : app_.ListAccounts()) {
            a.token = masked(a.token);
            a.web_pass = masked(a.web_pass);
            list.push_back(toJson(a));
        }
        return list;
    }
    Result<> saveAccount(const Json& item) override {
        AccountDTO d = accountDtoFromJson(item);
        for (const auto& stored : app_.ListAccounts())
            if (stored.name == d.orig) {
                unmask(d.token, stored.token);
                unmask(d.web_pass, stored.web_pass);
            }
        return app_.SaveAccount(d);
    }
    Result<> deleteAccount(const std::string& name) override { return app_.DeleteAccount(name); }
    Result<> useAccount(const std::string& name) override { return app_.UseAccount(name); }
    onebot::WsResult connect() override { return app_.ConnectBot(); }
    onebot::WsResult disconnect() override { return app_.DisconnectBot(); }
    std::pair<bool, std::string> testConnection(const std::string& url, const std::string& token) override {
        TestResult r = app_.TestConnection(url, token);
        return {r.success, r.message};
    }
    LogBuffer* mainLog() override { return &app_.log_; }
    LogBuffer* offiLog() override { return &app_.offiLog_; }
    void clearLogs() override { app_.ClearLogs(); }
    offi::OffiMgr* offi() override { return app_.bot_ ? app_.offi_ : nullptr; }
    group::GroupAdmin* groupAdmin() override { return &groups_; }
    std::pair<int64_t, int64_t> actionChecks() override {
        group::Engine* eng = app_.engine();
        if (!eng) return {0, 0};
        return {eng->confirmations().confirmed(), eng->confirmations().unconfirmed()};
    }
    OrderedJson groupActions(int64_t group, int64_t before, int64_t limit) override {
        return groupActionsJson(app_.engine(), group, before, limit);
    }
    OrderedJson undoAction(int64_t group, int64_t n) override { return undoActionJson(app_.engine(), group, n); }

private:
    App& app_;
    GroupOps groups_;
};

Result<> App::webStart(int64_t port, const std::string& password) {
    std::lock_guard lock(webMu_);
    return webStartLocked(port, password);
}

Result<> App::webStartLocked(int64_t port, const std::string& password) {
    if (webSrv_) {
        webSrv_->stop();
        webSrv_.reset();
    }
    if (port <= 0 || port > 65535) return fail("端口 {} 无效", port);
    if (!panelLink_) panelLink_ = std::make_shared<PanelLink>(*this);
    web::WebOptions o;
    o.host = opts_.webHost;
    o.clock = opts_.clock;
    auto srv = std::make_shared<web::WebServer>(*panelLink_, password, o);
    if (auto r = srv->listen(static_cast<uint16_t>(port)); !r) return r;
    webSrv_ = std::move(srv);
    // The addresses a phone on the same network can use, listed rather than left to guess.
    std::string where;
    if (o.host.empty() || o.host == "0.0.0.0") {
        for (const auto& a : platform::localAddresses())
            where += (where.empty() ? "" : " 或 ") + fmt::format("http://{}:{}", a, port);
    } else {
        where = fmt::format("http://{}:{}", o.host, port);
    }
    if (where.empty()) where = fmt::format("http://<本机地址>:{}", port);
    logLine("[配置]", "远程访问已开启：手机浏览器访问 {}", where);
    logLine("[配置]", "远程访问使用明文 HTTP：密码与数据在网络上不加密，请只在可信网络中使用，或经 HTTPS 反向代理访问");
    return {};
}

void App::webStop() {
    std::lock_guard lock(webMu_);
    if (!webSrv_) return;
    webSrv_->stop();
    webSrv_.reset();
}

uint16_t App::webPort() {
    std::lock_guard lock(webMu_);
    return webSrv_ ? webSrv_->port() : 0;
}

void App::restartWeb(int64_t port, const std::string& password) {
    std::lock_guard lock(webMu_);
    if (webSrv_) {
        webSrv_->stop();
        webSrv_.reset();
    }
    if (stopped_.load()) return;
    const std::string pass = trim(password);
    if (port <= 0 || pass.empty()) return;
    if (auto r = webStartLocked(port, pass); !r) logErr("[配置]", "远程访问启动失败（端口 {}）: {}", port, r.error());
}

}  // namespace orvinex::app
