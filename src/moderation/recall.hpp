#pragma once
// Recall detection: group share cards, links, long digit runs, forwarded bundles and QR
// codes in images are recalled, optionally punished and announced; and the commands that
// switch each kind.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/group_store.hpp"
#include "group/engine.hpp"
#include "group/registry.hpp"
#include "moderation/link_text.hpp"
#include "moderation/qr_check.hpp"

namespace orvinex::moderation {

using core::GroupCfgPtr;
using group::Engine;
using onebot::Event;
using onebot::Message;

// Masters, owner, admins, authorized members (with perm_on) and the group's white list.
bool recallExempt(Engine& eng, const Event& e, const GroupCfgPtr& gc);
bool isGroupShareCard(std::string_view card);
// Whether the text holds a run of at least n ASCII digits.
bool hasDigitRun(std::string_view text, int n);

// Recalls the message, punishes by the group's recall action and posts the notice.
void execRecall(Engine& eng, const Event& e, const GroupCfgPtr& gc, std::string_view reason);

// Starts the background QR check of an image reference (installed by the QR scanner).
using QrCheckStarter = std::function<void(const Event& e, const GroupCfgPtr& gc, const std::string& ref)>;

// Looks at a member's message; true when it was recalled.
bool checkRecall(Engine& eng, const Event& e, const GroupCfgPtr& gc, const Message& segments,
                 const QrCheckStarter& startQrCheck);

bool handleRecallCmd(const group::CommandContext& c);

// Recall detection with its QR checks in the background, and its commands.
class RecallDetection final : public group::Feature {
public:
    RecallDetection(Engine& eng, QrCheckOptions qrOptions);
    std::string_view name() const override { return "撤回系统"; }
    void wire(group::Registry& reg) override;
    void Stop() override;
    QrChecker& qr() { return *qr_; }

private:
    Engine& eng_;
    std::unique_ptr<QrChecker> qr_;
};

}  // namespace orvinex::moderation
