#include "core/group_cfg.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"

namespace orvinex::core {

std::string GroupCfg::modeText() const {
    if (mode == "kick") return "撤回+踢出";
    if (mode == "mute") return "撤回+禁言";
    return "仅撤回";
}

std::string GroupCfg::selfRecallText() const {
    if (self_recall_seconds > 0) return fmt::format("{} 秒", self_recall_seconds);
    return "关闭";
}

std::string GroupCfg::joinReject() const {
    if (!trimView(join_reject_text).empty()) return join_reject_text;
    return "很抱歉，你暂未通过本群入群审核";
}

WordHit GroupCfg::matchWords(std::string_view text) const { return matcher.get(*this).match(text); }

const WordMatcher& GroupCfg::MatcherCache::get(const GroupCfg& cfg) const {
    if (const WordMatcher* built = ready_.load(std::memory_order_acquire)) return *built;
    std::lock_guard lock(mu_);
    if (!matcher_) {
        matcher_ = sharedMatcher(cfg.precise, cfg.fuzzy);
        ready_.store(matcher_.get(), std::memory_order_release);
    }
    return *matcher_;
}

std::pair<std::size_t, std::size_t> GroupCfg::clearAll() {
    std::pair<std::size_t, std::size_t> sizes{fuzzy.size(), precise.size()};
    fuzzy.clear();
    precise.clear();
    return sizes;
}

}  // namespace orvinex::core
