#pragma once
// Summoning members by mentioning them: the whole group, every member, the admins, the owner
// or a saved list, and the commands that keep the list.

#include <cstdint>
#include <string>
#include <vector>

#include "core/group_store.hpp"
#include "group/engine.hpp"
#include "group/registry.hpp"

namespace orvinex::engage {

using core::GroupCfgPtr;
using group::Engine;
using onebot::Event;

// One message: an "at" segment per non-zero number, in order, then " " + text when given.
onebot::Message summonSegs(const std::vector<int64_t>& ids, const std::string& text);

class Summon final : public group::Feature {
public:
    explicit Summon(Engine& eng) : eng_(eng) {}
    std::string_view name() const override { return "召唤系统"; }
    void wire(group::Registry& reg) override;

    bool handleSummonCmd(const group::CommandContext& c);
    // Sends the mention message; false (nothing sent) when the list is empty. A failed send is
    // reported in the group.
    bool summonSend(int64_t group, const std::vector<int64_t>& ids, const std::string& text);
    // A plain notice to the group; a failure is only logged.
    void replyLast(int64_t group, const std::string& text);
    // Runs a summon that needs the member list, in a task of the engine.
    void summonMembers(const Event& e, const std::string& text, bool adminsOnly);
    void summonList(const Event& e, std::vector<int64_t> ids, const std::string& text);

private:

    Engine& eng_;
};

}  // namespace orvinex::engage
