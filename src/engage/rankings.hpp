#pragma once
// Speech and invite statistics: counting messages and invitations, the switches, the
// member's own counts, and the ten-place rankings as text or as a ranking card.

#include <cstdint>
#include <string>

#include "engage/context.hpp"
#include "group/registry.hpp"

namespace orvinex::engage {

using group::Engine;
using onebot::Event;

class Rankings final : public group::Feature {
public:
    Rankings(Engine& eng, EngageContext ctx);
    ~Rankings() override;
    std::string_view name() const override { return "发言统计"; }
    void wire(group::Registry& reg) override;
    void Stop() override;

    bool handleStatsCmd(const group::CommandContext& c);
    bool handleInviteCmd(const group::CommandContext& c);
    void replyRank(const Event& e, Dimension dim, const std::string& key, const std::string& title, bool on);
    void replyInviteRank(const Event& e, bool on);
    // Looks the inviter's nickname up in the background and stores it.
    void resolveInviteNick(int64_t group, int64_t user);

private:
    struct Board;
    bool statsOn(const group::CommandContext& c) const;
    bool invitesOn(const group::CommandContext& c) const;
    bool ownCounts(const group::CommandContext& c);
    void sendBoard(const Event& e, Board board);

    Engine& eng_;
    EngageContext ctx_;
    platform::TaskScope scope_;
};

// The text ranking: title, then per entry "第N名：QQ", "昵称：…", "条数：N 条" (or
// "人数：N 人"), entries separated by a line of 14 "-".
std::string rankingText(const std::string& title, const std::vector<StatItem>& items,
                        const std::vector<std::string>& names, bool invites);

}  // namespace orvinex::engage
