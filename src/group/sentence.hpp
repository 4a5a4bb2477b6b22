#pragma once
// The punishment of one violation. The violation is counted in the strike ledger; with the
// group's ladder on, the member's live strikes pick the rung (a warning, a mute, a kick, a
// kick with the black list), else the rule's fixed punishment stands. A further hit
// within the first seconds of the same strike is recalled but not punished again.

#include <cstdint>
#include <optional>
#include <string>

#include "core/group_store.hpp"
#include "group/engine.hpp"
#include "group/ladder.hpp"
#include "group/punish.hpp"

namespace orvinex::group {

struct Sentence {
    Penalty penalty = Penalty::None;
    int64_t muteSeconds = 0;
    // The ladder's rung that decided it (nothing: the fixed punishment, or a repeat).
    std::optional<Rung> rung;
    std::optional<Rung> next;  // the rung the member's next strike gets
    bool repeat = false;
    int64_t strikes = 0;  // the member's live strikes, this one included (0: not counted)

    bool warning() const { return rung && rung->kind == RungKind::Warn; }
    // "禁言10分钟（第2次违规）", for the notices of the rules.
    std::string ladderText() const;
};

// Counts the violation (its strike goes into `why`) and decides the punishment. `shown`
// is the violation as "查违规" lists it (a word masked). The top rung's black list entry is
// made here, on record.
Sentence sentence(Engine& eng, const core::GroupCfg& gc, int64_t group, int64_t member, const std::string& shown,
                  ActReason& why, Penalty fixed, int64_t fixedSeconds);

// The warning rung's own short notice to the member.
Message warningNotice(int64_t member, const std::string& shown, const Sentence& s);

}  // namespace orvinex::group
