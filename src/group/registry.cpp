#include "group/registry.hpp"

#include <fmt/format.h>

namespace orvinex::group {

namespace {
constexpr std::string_view kRouteNames[] = {
    "handleStatsCmd",  "handleInviteCmd", "handleCheckinCmd", "handleSchedCmd",  "handleVerifyCmd",
    "handleCardCmd",   "handleSummonCmd", "handleQaCmd",      "handleTargetCmd", "handleMusicCmd",
    "handleMasterCmd", "handleChimeCmd",  "handlePermCmd",    "handleBWCmd",     "handleNoticeCmd",
    "handleAuditCmd",  "handleOffiCmd",   "handleRecallCmd",  "handleReplyCmd",  "handleBasicCmd",
    "handleRaidCmd",   "handleStrikeCmd", "handleFloodCmd",   "handleSandboxCmd",
    "handleActionCmd",
};
static_assert(std::size(kRouteNames) == static_cast<std::size_t>(Route::Count));
}  // namespace

std::string_view routeName(Route r) { return kRouteNames[static_cast<std::size_t>(r)]; }

bool Registry::admit(std::string_view slot, const std::string& owner, std::string_view feature) {
    if (frozen_) {
        errors_.push_back(fmt::format("{} 在接线结束后申请 {}", feature, slot));
        return false;
    }
    if (!owner.empty()) {
        errors_.push_back(fmt::format("{} 已由 {} 占用，{} 不能再申请", slot, owner, feature));
        return false;
    }
    return true;
}

void Registry::route(Route r, std::string_view feature, Handler handler) {
    auto& slot = routes_.at(static_cast<std::size_t>(r));
    if (!admit(routeName(r), slot.owner, feature)) return;
    slot.owner = std::string(feature);
    slot.handler = std::move(handler);
}

Result<> Registry::freeze() {
    if (!frozen_) {
        frozen_ = true;
        chain_.clear();
        for (const auto& slot : routes_)
            if (slot.handler) chain_.push_back(&slot.handler);
    }
    if (errors_.empty()) return {};
    std::string all;
    for (const auto& e : errors_) all += (all.empty() ? "" : "；") + e;
    return fail("功能接线错误: {}", all);
}

}  // namespace orvinex::group
