// The remote panel's life on the App: started, restarted on new settings, stopped.

#include "app/app.hpp"

#include "base/strings.hpp"
#include "platform/net.hpp"
#include "web/web_server.hpp"

namespace orvinex::app {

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
    web::WebOptions o;
    o.host = opts_.webHost;
    o.clock = opts_.clock;
    o.trustedProxies = cfg_.get()->web_trusted_proxies;
    // Beside the active account's other files.
    o.knownFile = [this] { return path(dataDir()).parent_path() / std::string(web::kKnownAddressesFile); };
    auto srv = std::make_shared<web::WebServer>(*ops_, password, o);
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
