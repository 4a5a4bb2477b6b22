#pragma once
// The peer's refusals in plain words. OneBot implementations answer a refused action with
// retcode 1200 and an English message ("cannot ban admin", "no permission"); the group gets
// what it means, the log keeps the raw error.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvinex::group {

// The reply for a failed action: `verb` is what was tried ("禁言", "踢出", "解禁" …).
// "机器人不是管理员，无法禁言" when the bot lacks the right, "无法禁言管理员或群主" when the member
// is protected, a time-out in words, else verb + "失败：" + the raw error.
std::string peerFailureText(std::string_view verb, const Error& error);

// Whether the peer answered that it does not know the call (retcode 1404, "不支持", "unknown"…).
bool isUnknownCall(const Error& error);

}  // namespace orvinex::group
