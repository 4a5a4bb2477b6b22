#pragma once
// One rung of a group's punishment ladder as the group record holds it: "warn",
// "mute 10m" (a number with s, m, h or d), "kick", "kick+blacklist"; and the ladder a new
// group has.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvinex::core {

enum class RungKind { Warn, Mute, Kick, KickBlacklist };

struct Rung {
    RungKind kind = RungKind::Warn;
    int64_t seconds = 0;  // Mute
    bool operator==(const Rung&) const = default;
};

// A ladder has at most this many rungs.
inline constexpr std::size_t kMaxLadderRungs = 10;

// A rung as the record holds it; nothing when it is none (a mute needs its unit, and lasts
// 1 second to 30 days).
std::optional<Rung> rungFromCode(std::string_view code);
std::string rungCode(const Rung& r);
// warn, mute 10m, mute 1h, mute 1d, kick, kick+blacklist.
std::vector<std::string> defaultLadder();

}  // namespace orvinex::core
