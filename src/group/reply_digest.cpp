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

ReplyDigest::Ticket ReplyDigest::hit(int64_t group, bool replies) {
    std::lock_guard lock(mu_);
    const auto now = scope_.clock().now();
    auto cur = current_.find(group);
    if (cur == current_.end() || now - cur->second >= kDigestWindow) {
        if (!replies) return {};
        cur = current_.insert_or_assign(group, now).first;
        windows_[{group, now}] = Window{};
        scope_.after(kDigestWindow, "reply-digest", [this, key = Key{group, now}] { end(key); });
    }
    Window& w = windows_[{group, cur->second}];
    ++w.hits;
    ++w.unsettled;
    Ticket t{group, cur->second, true, false};
    if (!replies) return t;
    if (w.sent < kRepliesAlone) {
        ++w.sent;
        t.alone = true;
    } else {
        ++w.held;
    }
    return t;
}

void ReplyDigest::settle(const Ticket& t, int64_t user, int64_t recalled, Penalty applied) {
    if (!t.counted) return;
    Window done;
    {
        std::lock_guard lock(mu_);
        auto it = windows_.find({t.group, t.start});
        if (it == windows_.end()) return;
        Window& w = it->second;
        w.recalls += recalled;
        if (applied == Penalty::Mute) w.muted.insert(user);
        if (applied == Penalty::Kick) w.kicked.insert(user);
        if (--w.unsettled > 0 || !w.ended) return;
        done = std::move(w);
        windows_.erase(it);
    }
    summarise(t.group, done);
}

void ReplyDigest::end(const Key& key) {
    Window done;
    {
        std::lock_guard lock(mu_);
        if (auto cur = current_.find(key.first); cur != current_.end() && cur->second == key.second) current_.erase(cur);
        auto it = windows_.find(key);
        if (it == windows_.end()) return;
        it->second.ended = true;
        // The summary waits for the hits whose actions have not answered yet.
        if (it->second.unsettled > 0) return;
        done = std::move(it->second);
        windows_.erase(it);
    }
    summarise(key.first, done);
}

void ReplyDigest::summarise(int64_t group, const Window& w) {
    if (w.held == 0) return;
    logLine("[检测]", "群 {} 10 秒内 {} 条违规，{} 条提示合并为一条", group, w.hits, w.held);
    announce_(group, {onebot::textSeg(fmt::format("已处理 {} 条违规消息（撤回 {}，禁言 {} 人，踢出 {} 人）", w.hits,
                                                  w.recalls, w.muted.size(), w.kicked.size()))});
}

}  // namespace orvinex::group
