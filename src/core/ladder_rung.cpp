#include "core/ladder_rung.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/group_settings.hpp"

namespace orvinex::core {

namespace {
constexpr std::string_view kWarn = "warn", kKick = "kick", kKickBlack = "kick+blacklist", kMute = "mute ";

int64_t unitSeconds(char unit) {
    switch (unit) {
        case 's': return 1;
        case 'm': return 60;
        case 'h': return 3600;
        case 'd': return 86400;
        default: return 0;
    }
}
}  // namespace

std::optional<Rung> rungFromCode(std::string_view code) {
    if (code == kWarn) return Rung{RungKind::Warn, 0};
    if (code == kKick) return Rung{RungKind::Kick, 0};
    if (code == kKickBlack) return Rung{RungKind::KickBlacklist, 0};
    if (!code.starts_with(kMute) || code.size() < kMute.size() + 2) return std::nullopt;
    const std::string_view number = code.substr(kMute.size(), code.size() - kMute.size() - 1);
    const int64_t unit = unitSeconds(code.back());
    int64_t n = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    if (unit == 0 || ec != std::errc() || end != number.data() + number.size() || n <= 0 ||
        n > kMaxDurationSeconds / unit)
        return std::nullopt;
    return Rung{RungKind::Mute, n * unit};
}

std::string rungCode(const Rung& r) {
    switch (r.kind) {
        case RungKind::Warn: return std::string(kWarn);
        case RungKind::Kick: return std::string(kKick);
        case RungKind::KickBlacklist: return std::string(kKickBlack);
        case RungKind::Mute: break;
    }
    const int64_t s = r.seconds;
    if (s % 86400 == 0) return fmt::format("mute {}d", s / 86400);
    if (s % 3600 == 0) return fmt::format("mute {}h", s / 3600);
    if (s % 60 == 0) return fmt::format("mute {}m", s / 60);
    return fmt::format("mute {}s", s);
}

std::vector<std::string> defaultLadder() { return {"warn", "mute 10m", "mute 1h", "mute 1d", "kick", "kick+blacklist"}; }

}  // namespace orvinex::core
