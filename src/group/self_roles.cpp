#include "group/self_roles.hpp"

namespace orvinex::group {

std::string SelfRoles::role(int64_t group) const {
    std::lock_guard lock(mu_);
    auto it = roles_.find(group);
    return it == roles_.end() ? std::string() : it->second;
}

void SelfRoles::set(int64_t group, std::string role) {
    std::lock_guard lock(mu_);
    if (role.empty()) roles_.erase(group);
    else roles_[group] = std::move(role);
}

void SelfRoles::clear() {
    std::lock_guard lock(mu_);
    roles_.clear();
}

namespace {
// The action in words, for the actions a role limits; "" for the others.
std::string_view limitedVerb(ActKind kind) {
    switch (kind) {
        case ActKind::Recall: return "撤回";
        case ActKind::Mute: return "禁言";
        case ActKind::Unmute: return "解禁";
        case ActKind::Kick: return "踢出";
        case ActKind::Card: return "改名片";
        case ActKind::WholeMute: return "全体禁言";
        case ActKind::WholeUnmute: return "全体解禁";
        default: return "";
    }
}
}  // namespace

std::string refusalFor(std::string_view self, const Act& a, int64_t selfID) {
    const std::string_view verb = limitedVerb(a.kind);
    if (self.empty() || verb.empty()) return {};
    // The bot's own card is its own business.
    if (a.kind == ActKind::Card && a.user != 0 && a.user == selfID) return {};
    if (self == "member") return "机器人不是管理员，无法" + std::string(verb);
    const bool guarded = a.targetRole == "owner" || (a.targetRole == "admin" && self != "owner");
    if (a.user != 0 && guarded) return "无法" + std::string(verb) + "管理员或群主";
    return {};
}

}  // namespace orvinex::group
