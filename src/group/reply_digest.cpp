#include "group/reply_digest.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace orvinex::group {

using core::logLine;
using namespace std::chrono_literals;

namespace {
constexpr auto kDigestWindow = 10s;
constexpr int64_t kRepliesAlone = 3;
}  // namespace

bool ReplyDigest::hit(int64_t group, int64_t user, int64_t recalls, Penalty penalty, bool replies) {
    std::lock_guard lock(mu_);
    const auto now = scope_.clock().now();
    auto it = windows_.find(group);
    if (it == windows_.end() || now - it->second.start >= kDigestWindow) {
        if (!replies) return false;
        Window w;
        w.start = now;
        it = windows_.insert_or_assign(group, std::move(w)).first;
        scope_.after(kDigestWindow, "reply-digest", [this, group, now] { flush(group, now); });
    }
    Window& w = it->second;
    ++w.hits;
    w.recalls += recalls;
    if (penalty == Penalty::Mute) w.muted.insert(user);
    if (penalty == Penalty::Kick) w.kicked.insert(user);
    if (!replies) return false;
    if (w.sent < kRepliesAlone) {
        ++w.sent;
        return true;
    }
    ++w.held;
    return false;
}

void ReplyDigest::flush(int64_t group, platform::TimePoint start) {
    Window w;
    {
        std::lock_guard lock(mu_);
        auto it = windows_.find(group);
        if (it == windows_.end() || it->second.start != start) return;
        w = std::move(it->second);
        windows_.erase(it);
    }
    if (w.held == 0) return;
    logLine("[检测]", "群 {} 10 秒内 {} 条违规，{} 条提示合并为一条", group, w.hits, w.held);
    announce_(group, {onebot::textSeg(fmt::format("已处理 {} 条违规消息（撤回 {}，禁言 {} 人，踢出 {} 人）", w.hits,
                                                  w.recalls, w.muted.size(), w.kicked.size()))});
}

}  // namespace orvinex::group
