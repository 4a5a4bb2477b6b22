#pragma once
// Recall detection: group share cards, links, long digit runs, forwarded bundles and QR
// codes in images are recalled, optionally punished and announced; and the commands that
// switch each kind.

#include <functional>
#include <string>
#include <string_view>

#include "core/group_store.hpp"
#include "onebot/bot.hpp"

namespace orvinex::group {
class Pipeline;
}

namespace orvinex::moderation {

using core::GroupCfgPtr;
using onebot::Bot;
using onebot::Event;
using onebot::Message;

// Masters, owner, admins, authorized members (with perm_on) and the group's white list.
bool recallExempt(Bot& bot, const Event& e, const GroupCfgPtr& gc);
bool isGroupShareCard(std::string_view card);
// Whether the text holds a link.
bool hasLink(std::string_view text);
// Whether the text holds a run of at least n ASCII digits.
bool hasDigitRun(std::string_view text, int n);

// Recalls the message, punishes by the group's recall action and posts the notice.
void execRecall(Bot& bot, const Event& e, const GroupCfgPtr& gc, std::string_view reason);

// Starts the background QR check of an image reference (installed by the QR scanner).
using QrCheckStarter = std::function<void(const Event& e, const GroupCfgPtr& gc, const std::string& ref)>;

// Looks at a member's message; true when it was recalled.
bool checkRecall(Bot& bot, const Event& e, const GroupCfgPtr& gc, const Message& segments,
                 const QrCheckStarter& startQrCheck);

bool handleRecallCmd(Bot& bot, const Event& e, const GroupCfgPtr& gc, const std::string& text);

// Installs the recall check and the recall commands in the pipeline.
void wireRecall(Bot& bot, group::Pipeline& pipeline, QrCheckStarter startQrCheck);

}  // namespace orvinex::moderation
