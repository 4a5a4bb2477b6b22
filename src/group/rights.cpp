#include "group/rights.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/lists.hpp"

namespace orvinex::group {

namespace {
constexpr std::string_view kNeedManager = "权限不足：需要群主/管理员/授权成员身份";
constexpr std::string_view kNeedOwner = "权限不足：需要群主或全局主人身份";
}  // namespace

bool isMaster(Engine& eng, const Event& e) { return eng.config().get()->isMaster(e.user_id); }

bool isOwnerOrMaster(Engine& eng, const Event& e) { return isMaster(eng, e) || e.sender.role == "owner"; }

bool isManager(Engine& eng, const Event& e, const GroupCfgPtr& gc) {
    if (isOwnerOrMaster(eng, e) || e.sender.role == "admin") return true;
    return gc && gc->perm_on && listed(gc->extra_perms, e.user_id);
}

bool requireManager(Engine& eng, const Event& e, const GroupCfgPtr& gc) {
    if (isManager(eng, e, gc)) return true;
    eng.reply(e, std::string(kNeedManager));
    return false;
}

bool requireOwner(Engine& eng, const Event& e) {
    if (isOwnerOrMaster(eng, e)) return true;
    eng.reply(e, std::string(kNeedOwner));
    return false;
}

std::string fmtDur(std::chrono::seconds d) {
    int64_t s = std::max<int64_t>(0, d.count());
    int64_t days = s / 86400, hours = s % 86400 / 3600, minutes = s % 3600 / 60, secs = s % 60;
    if (days > 0) return fmt::format("{}天{}小时{}分{}秒", days, hours, minutes, secs);
    if (hours > 0) return fmt::format("{}小时{}分{}秒", hours, minutes, secs);
    if (minutes > 0) return fmt::format("{}分{}秒", minutes, secs);
    return fmt::format("{}秒", secs);
}

}  // namespace orvinex::group
