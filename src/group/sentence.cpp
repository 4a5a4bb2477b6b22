#include "group/sentence.hpp"

#include <fmt/format.h>

#include "base/lists.hpp"
#include "core/log.hpp"

namespace orvinex::group {

using core::logErr;
using core::logLine;

std::string Sentence::ladderText() const {
    if (!rung) return repeat ? "仅撤回（同一次违规）" : "仅撤回";
    return fmt::format("{}（第{}次违规）", rungText(*rung), strikes);
}

namespace {
// Adds the member to the group's black list, on record with the strike's reason.
void blacklist(Engine& eng, int64_t group, int64_t member, const ActReason& why) {
    bool added = false;
    auto saved = eng.groups().commit(group, [&](core::GroupCfg& g) {
        if (!listed(g.blacklist, member)) g.blacklist.push_back(member), added = true;
    });
    if (!saved) logErr("[配置]", "保存失败: {}", saved.error());
    if (added) eng.actions().noteList(group, member, eng.knownName(group, member), "blacklist", true, why);
}
}  // namespace

Sentence sentence(Engine& eng, const core::GroupCfg& gc, int64_t group, int64_t member, const std::string& shown,
                  ActReason& why, Penalty fixed, int64_t fixedSeconds) {
    Sentence s;
    StrikeNote note;
    if (const auto& add = eng.registry().services.addStrike) note = add(group, member, shown);
    why.strike = note.strike;
    s.strikes = note.count;
    s.repeat = note.repeat;
    if (!gc.ladder_on || note.strike == 0) {
        s.penalty = fixed;
        s.muteSeconds = fixedSeconds;
        return s;
    }
    if (note.repeat) return s;
    const std::vector<Rung> ladder = ladderOf(gc.ladder);
    s.rung = rungFor(ladder, note.count);
    s.next = rungFor(ladder, note.count + 1);
    switch (s.rung->kind) {
        case RungKind::Warn: break;
        case RungKind::Mute:
            s.penalty = Penalty::Mute;
            s.muteSeconds = s.rung->seconds;
            break;
        case RungKind::KickBlacklist: blacklist(eng, group, member, why); [[fallthrough]];
        case RungKind::Kick: s.penalty = Penalty::Kick; break;
    }
    logLine("[阶梯]", "群 {} 用户 {} 第 {} 次违规（{}）：{}", group, member, note.count, shown, rungText(*s.rung));
    return s;
}

Message warningNotice(int64_t member, const std::string& shown, const Sentence& s) {
    std::string text = fmt::format(" 警告：第{}次违规（{}）", s.strikes, shown);
    if (s.next) text += "，再犯将" + rungText(*s.next);
    return Message{onebot::atSeg(member), onebot::textSeg(text)};
}

}  // namespace orvinex::group
