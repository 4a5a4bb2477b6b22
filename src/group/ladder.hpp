#pragma once
// The punishment ladder: the rungs a group's repeat offenders climb, one per live strike
// ("warn", "mute 10m", "mute 1h", "mute 1d", "kick", "kick+blacklist" in the group record;
// "警告", "禁言10分钟", "踢出", "踢出拉黑" in chat), and what the strike ledger answers
// for one violation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ladder_rung.hpp"

namespace orvinex::group {

using core::Rung;
using core::RungKind;
using core::rungCode;
using core::rungFromCode;

// A rung as typed in chat ("禁言10分钟", a bare number of minutes); nothing when it is none.
std::optional<Rung> rungFromWords(std::string_view words);
// "警告", "禁言10分钟", "踢出", "踢出并拉黑".
std::string rungText(const Rung& r);
// "10分钟", "1小时", "1天", "90秒".
std::string durationText(int64_t seconds);

// The group's ladder; a record whose ladder is empty or unreadable has the default one.
std::vector<Rung> ladderOf(const std::vector<std::string>& codes);
// Whether every code of a ladder is a rung and there are 1 to the bound of them; the
// reason otherwise.
std::string ladderProblem(const std::vector<std::string>& codes);
// "警告 → 禁言10分钟 → 踢出".
std::string ladderText(const std::vector<Rung>& ladder);
// The rung for the member's nth live strike (1 = the first); past the top, the top rung.
const Rung& rungFor(const std::vector<Rung>& ladder, int64_t strikes);

// What the strike ledger made of one violation.
struct StrikeNote {
    int64_t strike = 0;  // the strike it counts as (0: not counted)
    int64_t count = 0;   // the member's live strikes, this one included
    bool repeat = false; // a further hit within the first seconds of that strike
};

}  // namespace orvinex::group
