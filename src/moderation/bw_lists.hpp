#pragma once
// Black and white lists: the group's own lists and the account's global lists, the
// commands that edit and count them, their switches, and what happens to a blacklisted
// member who speaks (kicked and/or told, by the group's switches).

#include <cstdint>
#include <string>
#include <string_view>

#include "core/group_store.hpp"
#include "group/engine.hpp"
#include "group/registry.hpp"

namespace orvinex::moderation {

using core::GroupCfgPtr;
using group::Engine;
using onebot::Event;

// The list commands; false when the text is none of them.
bool handleBWCmd(const group::CommandContext& c);
// "加黑" / "删黑" / "加白" / "删白" + target.
bool bwEdit(Engine& eng, const Event& e, const GroupCfgPtr& gc, std::string_view name, std::string_view arg,
            bool black, bool add);
// "加全局黑" / "删全局黑" / "加全局白" / "删全局白" + target (masters only).
bool gbEdit(Engine& eng, const Event& e, std::string_view name, std::string_view arg, bool black, bool add);
// A blacklisted member spoke: kick and/or tell them, by the group's switches.
void handleBlacklisted(Engine& eng, const Event& e, const GroupCfgPtr& gc);

class BWLists final : public group::Feature {
public:
    explicit BWLists(Engine& eng) : eng_(eng) {}
    std::string_view name() const override { return "黑白名单"; }
    void wire(group::Registry& reg) override;

private:
    Engine& eng_;
};

}  // namespace orvinex::moderation
