#pragma once
// What came of an entry of the action record, for the people who read it: done, failed
// (with the reason in plain words), still waiting for the peer, or answered "ok" by the
// platform without the change being seen.

#include <string>
#include <string_view>

#include "group/action_log.hpp"

namespace orvinex::group {

inline constexpr std::string_view kOutcomeDone = "done";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeWaiting = "waiting";
inline constexpr std::string_view kOutcomeUnconfirmed = "unconfirmed";

struct Outcome {
    std::string_view code;  // one of the kOutcome… codes
    std::string text;       // "已完成", "撤回失败：消息已不存在（可能已被删除）" …
};

Outcome outcomeOf(const LogEntry& e);

}  // namespace orvinex::group
