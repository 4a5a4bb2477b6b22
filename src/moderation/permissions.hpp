#pragma once
// Who may use which command (masters, the owner, admins, authorized members), the
// commands that manage it, the masters' own commands and the status reply.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/group_store.hpp"
#include "onebot/bot.hpp"

namespace orvinex::moderation {

using core::GroupCfgPtr;
using onebot::Bot;
using onebot::Event;

// Silent checks.
bool isMaster(Bot& bot, const Event& e);
bool isManager(Bot& bot, const Event& e, const GroupCfgPtr& gc);
bool isOwnerOrMaster(Bot& bot, const Event& e);

// Checks that answer a refusal; false means refused (and answered).
bool requireManager(Bot& bot, const Event& e, const GroupCfgPtr& gc);
bool requireOwner(Bot& bot, const Event& e);

// "1天1小时1分1秒", "1小时0分0秒", "4分5秒", "59秒".
std::string fmtDur(std::chrono::seconds d);

bool handlePermCmd(Bot& bot, const Event& e, const GroupCfgPtr& gc, const std::string& text);
bool handleMasterCmd(Bot& bot, const Event& e, const GroupCfgPtr& gc, const std::string& text);
void handleUptime(Bot& bot, const Event& e);
// Leaves group `group`, reporting into `reportTo`. Runs in a task of its own.
void botLeaveGroup(Bot& bot, int64_t group, int64_t reportTo);

// The status text (also used by tests).
std::string statusText(Bot& bot);

}  // namespace orvinex::moderation
