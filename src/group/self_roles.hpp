#pragma once
// The bot's own role in each group it manages ("owner", "admin", "member"), as the peer
// told it at each connect and as the peer's admin notices about the bot change it; and what
// that role does not allow, so an action the platform cannot carry out is refused in plain
// words before any call. Where the role is not known, every action is tried.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "group/act.hpp"

namespace orvinex::group {

class SelfRoles {
public:
    // "" while not known.
    std::string role(int64_t group) const;
    void set(int64_t group, std::string role);
    void clear();

private:
    mutable std::mutex mu_;
    std::map<int64_t, std::string> roles_;
};

// Why a bot of role `self` cannot take the action ("机器人不是管理员，无法禁言", "无法禁言管理员或
// 群主"), or "" when it may try (also when its role or the member's is not known). A member
// bot can do none of the group's actions; an admin bot cannot act on an admin or the owner.
std::string refusalFor(std::string_view self, const Act& a, int64_t selfID);

}  // namespace orvinex::group
