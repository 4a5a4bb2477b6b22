#include "offi/hook_call.hpp"

#include <cstdlib>

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "offi/offi_cfg.hpp"
#include "platform/crypto.hpp"

namespace orvinex::offi {

using platform::ServerRequest;
using platform::ServerResponse;

std::string boundedLogText(std::string_view text) {
    // Outside text put into a log line is cut to this many characters.
    constexpr std::size_t kMax = 120;
    std::string t = trim(text);
    auto cps = codePoints(t);
    if (cps.size() <= kMax) return t;
    std::string out;
    for (std::size_t i = 0; i < kMax; ++i) appendUtf8(out, cps[i]);
    return out + "…";
}

namespace {



HookCall refuse(HookCall call, int status, std::string text, std::string line) {
    call.refusalKind = text;
    call.refused = ServerResponse::text(status, std::move(text));
    call.refusalLine = std::move(line);
    return call;
}

}  // namespace

std::string signingSeed(std::string_view secret) {
    if (secret.empty()) return {};
    std::string seed(secret);
    while (seed.size() < 32) seed += seed;
    return seed.substr(0, 32);
}

HookCall readHookCall(const ServerRequest& req, int64_t port, const HookSecretLookup& secretOf,
                      const HookCheck& check) {
    HookCall call;
    if (req.method != "POST") return refuse(std::move(call), 405, "method not allowed", "");
    auto parsed = parseJson(req.body);
    if (!parsed || !parsed->is_object())
        return refuse(std::move(call), 400, "bad json",
                      fmt::format("[hook推送] 端口 {} 收到无法解析的请求（{} 字节），已拒绝", port, req.body.size()));
    Json& body = *parsed;
    const std::optional<std::string> botSecret = secretOf(req.path);
    if (!botSecret) return refuse(std::move(call), 404, "404 page not found", "");

    const std::string secret = textField(body, "secret");
    const std::string signature = req.header("x-signature-ed25519");
    const std::string stamp = req.header("x-signature-timestamp");
    call.shownApp = maskID(boundedLogText(textField(body, "appid")));
    const std::string& app = call.shownApp;
    const std::string mismatch = fmt::format("[hook推送] appid {} secret 与本机配置不一致，已丢弃(防串台)", app);
    if (!signature.empty() || !stamp.empty()) {
        // Signed like the platform signs: Ed25519 over the timestamp followed by the raw body.
        auto ts = parseInt64(stamp);
        bool fresh = ts && std::llabs(check.nowSeconds - *ts) <= check.signatureWindow.count();
        if (!fresh)
            return refuse(std::move(call), 403, "stale timestamp",
                          fmt::format("[hook推送] appid {} 签名时间戳无效或已过期，已拒绝", app));
        auto sig = platform::hexDecode(signature);
        auto pub = platform::ed25519PublicKey(signingSeed(*botSecret));
        if (!sig || !pub || !platform::ed25519Verify(*pub, stamp + req.body, *sig))
            return refuse(std::move(call), 403, "signature mismatch",
                          fmt::format("[hook推送] appid {} 签名校验失败，已拒绝", app));
        if (!secret.empty() && !platform::constantTimeEqual(secret, *botSecret))
            return refuse(std::move(call), 403, "secret mismatch", mismatch);
    } else if (!platform::constantTimeEqual(secret, *botSecret)) {
        return refuse(std::move(call), 403, "secret mismatch", mismatch);
    }

    std::string eventId;
    if (auto payload = body.find("payload"); payload != body.end() && payload->is_object()) {
        call.type = textField(*payload, "t");
        eventId = textField(*payload, "id");
        if (auto it = payload->find("d"); it != payload->end()) {
            if (eventId.empty() && it->is_object()) eventId = textField(*it, "id");
            call.d = std::make_shared<const Json>(std::move(*it));
        }
    }
    if (!call.d) call.d = std::make_shared<const Json>();
    const std::string respId = textField(body, "resp_id");
    if (!respId.empty()) call.repeatKey = "resp:" + respId;
    else if (!signature.empty() || !eventId.empty())
        call.repeatKey = "sig:" + req.path + "|" + signature + "|" + eventId;  // one bot's own replay
    return call;
}

bool SeenKeys::seen(const std::string& key, int64_t nowSeconds) {
    std::lock_guard lock(mu_);
    expireLocked(nowSeconds);
    if (auto it = when_.find(key); it != when_.end()) {
        if (nowSeconds - it->second <= window_) return true;
        it->second = nowSeconds;
    } else {
        when_.emplace(key, nowSeconds);
    }
    order_.emplace_back(nowSeconds, key);
    while (when_.size() > max_ && !order_.empty()) {
        auto [stamp, oldest] = std::move(order_.front());
        order_.pop_front();
        if (auto it = when_.find(oldest); it != when_.end() && it->second == stamp) when_.erase(it);
    }
    return false;
}

void SeenKeys::expireLocked(int64_t nowSeconds) {
    while (!order_.empty() && nowSeconds - order_.front().first > window_) {
        auto& [stamp, key] = order_.front();
        if (auto it = when_.find(key); it != when_.end() && it->second == stamp) when_.erase(it);
        order_.pop_front();
    }
}

std::size_t SeenKeys::size() const {
    std::lock_guard lock(mu_);
    return when_.size();
}

}  // namespace orvinex::offi
