#pragma once
// Question-and-answer replies: owners teach the bot fixed answers to exact questions (the
// whole message) and fuzzy ones (contained in the message); a per-group interval keeps the
// bot from answering too often.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/group_store.hpp"
#include "group/bot_parts.hpp"
#include "group/registry.hpp"

namespace orvinex::engage {

using core::GroupCfgPtr;
using core::QaPair;
using onebot::Event;

// "问 答": the question before the first blank, tab or ideographic space, the answer after it,
// both trimmed and non-empty.
std::optional<QaPair> parseQaPair(std::string_view text);

class Qa final : public group::Feature {
public:
    explicit Qa(group::BotParts parts) : bot_(parts) {}
    std::string_view name() const override { return "问答系统"; }
    void wire(group::Registry& reg) override;

    bool handleQaCmd(const group::CommandContext& c);
    // Answers the message when a question matches and the interval allows; true when answered.
    bool qaReply(const Event& e, const GroupCfgPtr& gc, std::string_view text);

private:
    group::BotParts bot_;
    // The time (whole seconds since 1970) of each group's last answer.
    std::mutex lastMu_;
    std::unordered_map<int64_t, int64_t> lastAnswer_;
};

}  // namespace orvinex::engage
