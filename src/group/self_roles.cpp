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
// The actions a role limits, in words; "" for the others (the bot's own messages, join decisions).
std::string_view limitedVerb(ActKind kind) {
    if (kind == ActKind::OwnRecall || kind == ActKind::JoinRequest) return "";
    return actKindText(kind);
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
