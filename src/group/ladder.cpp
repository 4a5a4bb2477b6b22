#include "group/ladder.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"
#include "core/group_store.hpp"
#include "group/word_commands.hpp"

namespace orvinex::group {

namespace {
const std::vector<Rung>& defaultLadder() {
    static const std::vector<Rung> ladder = ladderOf(core::defaultLadder());
    return ladder;
}
}  // namespace

std::string durationText(int64_t s) {
    if (s % 86400 == 0) return fmt::format("{}天", s / 86400);
    if (s % 3600 == 0) return fmt::format("{}小时", s / 3600);
    if (s % 60 == 0) return fmt::format("{}分钟", s / 60);
    return fmt::format("{}秒", s);
}

std::optional<Rung> rungFromWords(std::string_view words) {
    const std::string_view w = trimView(words);
    if (w == "警告") return Rung{RungKind::Warn, 0};
    if (w == "踢出" || w == "踢") return Rung{RungKind::Kick, 0};
    if (w == "踢出拉黑" || w == "踢出并拉黑" || w == "踢黑") return Rung{RungKind::KickBlacklist, 0};
    if (!startsWith(w, "禁言")) return std::nullopt;
    auto secs = parseMuteDurMin(w.substr(std::string_view("禁言").size()));
    if (!secs) return std::nullopt;
    return Rung{RungKind::Mute, *secs};
}

std::string rungText(const Rung& r) {
    switch (r.kind) {
        case RungKind::Warn: return "警告";
        case RungKind::Kick: return "踢出";
        case RungKind::KickBlacklist: return "踢出并拉黑";
        case RungKind::Mute: break;
    }
    return "禁言" + durationText(r.seconds);
}

std::string ladderProblem(const std::vector<std::string>& codes) {
    if (codes.empty() || codes.size() > core::kMaxLadderRungs)
        return fmt::format("需为 1-{} 级", core::kMaxLadderRungs);
    for (const auto& c : codes)
        if (!rungFromCode(c)) return fmt::format("「{}」不是处罚（可用 warn、mute 10m、kick、kick+blacklist）", c);
    return {};
}

std::vector<Rung> ladderOf(const std::vector<std::string>& codes) {
    if (!ladderProblem(codes).empty()) return defaultLadder();
    std::vector<Rung> out;
    for (const auto& c : codes) out.push_back(*rungFromCode(c));
    return out;
}

std::string ladderText(const std::vector<Rung>& ladder) {
    std::string out;
    for (const auto& r : ladder) out += (out.empty() ? "" : " → ") + rungText(r);
    return out;
}

const Rung& rungFor(const std::vector<Rung>& ladder, int64_t strikes) {
    const std::vector<Rung>& l = ladder.empty() ? defaultLadder() : ladder;
    const std::size_t i = strikes < 1 ? 0 : static_cast<std::size_t>(strikes - 1);
    return l[std::min(i, l.size() - 1)];
}

}  // namespace orvinex::group
