#include "group/action_outcome.hpp"

#include "group/peer_errors.hpp"

namespace orvinex::group {

Outcome outcomeOf(const LogEntry& e) {
    if (e.ok()) return {kOutcomeDone, "已完成"};
    if (e.result == kResultPending) return {kOutcomeWaiting, "等待平台回应"};
    if (e.result == kResultUnconfirmed) return {kOutcomeUnconfirmed, "未确认（平台未执行）"};
    return {kOutcomeFailed, peerFailureText(kindText(e), Error(e.result))};
}

}  // namespace orvinex::group
