#include "group/registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "group/menus.hpp"

namespace orvinex::group {

namespace {
constexpr std::string_view kRouteNames[] = {
    "handleUptime",    "handleStatsCmd",  "handleInviteCmd", "handleCheckinCmd", "handleSchedCmd",  "handleVerifyCmd",
    "handleCardCmd",   "handleSummonCmd", "handleQaCmd",      "handleTargetCmd", "handleMusicCmd",
    "handleMasterCmd", "handleChimeCmd",  "handlePermCmd",    "handleBWCmd",     "handleNoticeCmd",
    "handleAuditCmd",  "handleOffiCmd",   "handleRecallCmd",  "handleReplyCmd",  "handleBasicCmd",
    "handleRaidCmd",   "handleStrikeCmd", "handleFloodCmd",   "handleSandboxCmd",
    "handleActionCmd",
    "handleCurfewCmd",
    "handleLurkerCmd",
    "handleContentCmd",
    "handleSoundCmd",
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

void Registry::stage(Stage s, std::string_view feature, StageFn fn) { claimStage(s, feature, false, std::move(fn)); }

void Registry::observe(Stage s, std::string_view feature, ObserveFn fn) {
    claimStage(s, feature, true, [fn = std::move(fn)](const GroupMessage& m) {
        fn(m);
        return false;
    });
}

void Registry::claimStage(Stage s, std::string_view feature, bool observes, StageFn fn) {
    const StageInfo& info = stageInfo(s);
    auto& slot = stages_.at(static_cast<std::size_t>(s));
    if (!admit(info.name, slot.owner, feature)) return;
    if (observes != (info.kind == StageKind::Observe)) {
        errors_.push_back(fmt::format("{} 申请的 {} {}观察阶段", feature, info.name, observes ? "不是" : "是"));
        return;
    }
    slot.owner = std::string(feature);
    slot.fn = std::move(fn);
}

void Registry::menu(std::string_view word, std::string_view feature, MenuFn fn) {
    if (!pipelineAnswers(word)) {
        errors_.push_back(fmt::format("{} 申请的菜单「{}」不由菜单表回答", feature, word));
        return;
    }
    auto it = std::find_if(menus_.begin(), menus_.end(), [&](const MenuSlot& m) { return m.word == word; });
    const std::string none;
    if (!admit(fmt::format("菜单「{}」", word), it == menus_.end() ? none : it->owner, feature)) return;
    menus_.push_back(MenuSlot{std::string(word), std::string(feature), std::move(fn)});
}

const MenuFn* Registry::menuFor(std::string_view word) const {
    for (const auto& m : menus_)
        if (m.word == word) return &m.fn;
    return nullptr;
}

Result<> Registry::freeze() {
    if (!frozen_) {
        frozen_ = true;
        chain_.clear();
        for (const auto& slot : routes_)
            if (slot.handler) chain_.push_back(&slot.handler);
        stageChain_.clear();
        for (const auto& slot : stages_)
            if (slot.fn) stageChain_.push_back(&slot.fn);
    }
    if (errors_.empty()) return {};
    std::string all;
    for (const auto& e : errors_) all += (all.empty() ? "" : "；") + e;
    return fail("功能接线错误: {}", all);
}

}  // namespace orvinex::group
