#pragma once
// Who may use a command: masters (config "masters"), the group owner, admins, and while
// "perm_on" is set the group's authorised members. The require* checks answer a refusal.

#include <chrono>
#include <string>

#include "group/engine.hpp"

namespace orvinex::group {

bool isMaster(Engine& eng, const Event& e);
bool isOwnerOrMaster(Engine& eng, const Event& e);
bool isManager(Engine& eng, const Event& e, const GroupCfgPtr& gc);

// False means refused (and answered).
bool requireManager(Engine& eng, const Event& e, const GroupCfgPtr& gc);
bool requireOwner(Engine& eng, const Event& e);

// "1天1小时1分1秒", "1小时0分0秒", "4分5秒", "59秒".
std::string fmtDur(std::chrono::seconds d);

}  // namespace orvinex::group
