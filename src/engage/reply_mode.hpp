#pragma once
// The reply-mode command ("切换文本回复" / "切换引用回复" / "切换图片回复") and the reply card
// the engine's image replies are drawn with.

#include <cstdint>
#include <string>

#include "engage/context.hpp"
#include "group/registry.hpp"

namespace orvinex::engage {

using group::Engine;
using onebot::Event;

class ReplyMode final : public group::Feature {
public:
    ReplyMode(Engine& eng, EngageContext ctx);
    std::string_view name() const override { return "回复模式"; }
    void wire(group::Registry& reg) override;

    bool handleReplyCmd(const group::CommandContext& c);
    // The reply card of a text (brand words applied here) with the bot's fresh avatar.
    Result<std::string> renderReplyImage(const std::string& text, int64_t selfID);

private:
    Engine& eng_;
    EngageContext ctx_;
};

}  // namespace orvinex::engage
