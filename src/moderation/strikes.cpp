#include "moderation/strikes.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"
#include "core/group_settings.hpp"
#include "core/log.hpp"
#include "group/command_context.hpp"
#include "group/command_text.hpp"
#include "group/save_cfg.hpp"
#include "group/setting_cmd.hpp"
#include "group/action_log.hpp"
#include "group/ladder.hpp"
#include "group/rights.hpp"
#include "group/switches.hpp"
#include "moderation/strike_file.hpp"

namespace orvinex::moderation {

using core::GroupCfg;
using core::logErr;
using core::logLine;
using group::CommandContext;
using group::Match;

namespace {

constexpr std::string_view kTag = "[违规]";

std::string ladderUsage() {
    return fmt::format(
        "用法：设置阶梯处罚 警告 禁言10分钟 禁言1小时 踢出（依次为第1、2、3…次违规的处罚，超出按最后一级；"
        "可用：警告、禁言时长、踢出、踢出拉黑，1-{}级）",
        core::kMaxLadderRungs);
}

int64_t daysOf(const GroupCfg& g) {
    static const core::Setting& days = core::settingOf(&GroupCfg::strike_days);
    return days.effective(g.strike_days);
}

std::string ladderLines(const GroupCfg& g) {
    return fmt::format("处罚阶梯：{}\n违规有效期：{}天", group::ladderText(group::ladderOf(g.ladder)), daysOf(g));
}

const group::SwitchCmd kLadderSwitch[] = {{"开阶梯处罚", "关阶梯处罚", &GroupCfg::ladder_on, group::SwitchRights::Owner,
                                           "阶梯处罚当前已开", "阶梯处罚当前已关", "已开启阶梯处罚", "已关闭阶梯处罚",
                                           [](const GroupCfg& g) { return "已开启阶梯处罚\n" + ladderLines(g); }}};

bool setLadder(Strikes&, const CommandContext& c, std::string_view arg) {
    if (!group::requireOwner(c.actions, c.event)) return true;
    std::vector<std::string> codes;
    std::vector<group::Rung> rungs;
    for (const auto& word : fields(arg)) {
        auto rung = group::rungFromWords(word);
        if (!rung) {
            codes.clear();
            break;
        }
        rungs.push_back(*rung);
        codes.push_back(group::rungCode(*rung));
    }
    if (!group::ladderProblem(codes).empty()) {
        c.reply(ladderUsage());
        return true;
    }
    std::string reply = "阶梯处罚已设置：" + group::ladderText(rungs);
    if (!c.group->ladder_on) reply += "\n（阶梯处罚未开启，发送「开阶梯处罚」启用）";
    group::saveCfg(c.actions, c.event, [&](GroupCfg& g) { g.ladder = codes; }, reply);
    return true;
}

// "设置违规有效期30天": the number as the declaration reads it, "天" after it or not.
bool setDays(Strikes&, const CommandContext& c, std::string_view arg) {
    if (!group::requireOwner(c.actions, c.event)) return true;
    std::string_view a = trimView(arg);
    if (endsWith(a, "天")) a = trimView(a.substr(0, a.size() - std::string_view("天").size()));
    group::setNumber(c.actions, c.event, &GroupCfg::strike_days, a);
    return true;
}

// "12-15 08:30" of a strike.
std::string when(group::Engine& eng, int64_t atMs) {
    const std::string t = eng.clock().formatDateTime(platform::fromUnixMs(atMs));
    return t.size() >= 16 ? t.substr(5, 11) : t;
}

bool showStrikes(Strikes& self, const CommandContext& c, std::string_view arg) {
    auto target = group::parseTarget(arg);
    if (!target) return false;
    if (!group::requireManager(c.actions, c.event, c.group)) return true;
    group::Engine& eng = c.actions;
    const auto strikes = self.ledger().live(c.groupId(), *target, eng.clock().now(), self.lifeOf(c.groupId()));
    const std::string who = eng.memberLabel(c.groupId(), *target);
    const int64_t days = daysOf(*c.group);
    if (strikes.empty()) {
        c.reply(fmt::format("{} {}天内没有违规记录", who, days));
        return true;
    }
    std::string out = fmt::format("{} {}天内违规 {} 次：", who, days, strikes.size());
    for (std::size_t i = 0; i < strikes.size(); ++i)
        out += fmt::format("\n{}. {} {}", i + 1, when(eng, strikes[i].atMs), strikes[i].reason);
    if (c.group->ladder_on) {
        const auto ladder = group::ladderOf(c.group->ladder);
        out += "\n再犯处罚：" + group::rungText(group::rungFor(ladder, static_cast<int64_t>(strikes.size()) + 1));
    }
    c.reply(out);
    return true;
}

bool clearStrikes(Strikes& self, const CommandContext& c, std::string_view arg) {
    auto target = group::parseTarget(arg);
    if (!target) return false;
    if (!group::requireManager(c.actions, c.event, c.group)) return true;
    group::Engine& eng = c.actions;
    const int64_t group = c.groupId(), member = *target;
    const auto life = self.lifeOf(group);
    const std::string who = eng.memberLabel(group, member);
    const auto live = self.ledger().live(group, member, eng.clock().now(), life);
    if (live.empty()) {
        c.reply(fmt::format("{} {}天内没有违规记录", who, daysOf(*c.group)));
        return true;
    }
    group::LogEntry entry;
    entry.group = group;
    entry.kind = std::string(group::kKindStrikesClear);
    entry.target = member;
    entry.targetName = eng.knownName(group, member);
    entry.value = std::to_string(live.size());
    entry.reason = group::reasonText(c.why());
    entry.by = c.event.user_id;
    const int64_t n = eng.actions().note(std::move(entry));
    const int64_t cleared = self.ledger().clear(group, member, eng.clock().now(), life, n);
    logLine(kTag, "群 {} {} 清除 {} 的 {} 次违规（操作 {}）", group, c.event.user_id, member, cleared, n);
    c.reply(fmt::format("已清除 {} 的 {} 次违规", who, cleared));
    return true;
}

bool ladderSwitch(Strikes&, const CommandContext& c, std::string_view) {
    return group::handleSwitch(c.actions, c.event, c.group, c.text, kLadderSwitch);
}

const group::CommandRoute<Strikes> kRoutes[] = {
    {"开阶梯处罚", Match::Whole, ladderSwitch},
    {"关阶梯处罚", Match::Whole, ladderSwitch},
    {"设置阶梯处罚", Match::Prefix, setLadder},
    {core::settingOf(&GroupCfg::strike_days).chat->word, Match::Prefix, setDays},
    {"查违规", Match::Prefix, showStrikes},
    {"清违规", Match::Prefix, clearStrikes},
};

}  // namespace

Strikes::Strikes(Engine& eng, StrikeOptions options)
    : eng_(eng), opts_(options), scope_("strikes", eng.clock()) {
    auto& groups = eng.groups();
    ledger_ = std::make_unique<StrikeLedger>(
        std::make_unique<StrikeFile>([&groups] { return groups.dir().parent_path(); }, scope_));
}

Strikes::~Strikes() { Stop(); }

void Strikes::wire(group::Registry& reg) {
    reg.route(group::Route::Strikes, name(), [this](const CommandContext& c) { return group::runRoutes(kRoutes, *this, c); });
    reg.claim(reg.services.addStrike, name(),
              [this](int64_t group, int64_t member, const std::string& reason) { return add(group, member, reason); });
    reg.claim(reg.services.dropStrike, name(),
              [this](int64_t group, int64_t member, int64_t strike) { drop(group, member, strike); });
    reg.claim(reg.services.restoreStrikes, name(),
              [this](int64_t group, int64_t member, int64_t n) { return restore(group, member, n); });
}

std::chrono::seconds Strikes::lifeOf(int64_t group) const {
    GroupCfgPtr gc = eng_.groups().find(group);
    return std::chrono::days(daysOf(gc ? *gc : GroupCfg{}));
}

void Strikes::load() {
    if (auto r = ledger_->load(); !r) logErr(kTag, "{}", r.error());
    ledger_->sweep(eng_.clock().now(), [this](int64_t group) { return lifeOf(group); });
}

void Strikes::Start() {
    load();
    sweeps_ = scope_.every(opts_.sweepPeriod, "strike-sweep", [this] {
        ledger_->sweep(eng_.clock().now(), [this](int64_t group) { return lifeOf(group); });
    });
}

void Strikes::Stop() {
    scope_.Stop();
    ledger_->flush();
}

void Strikes::accountSwitched() {
    ledger_->flush();
    load();
}

group::StrikeNote Strikes::add(int64_t group, int64_t member, const std::string& reason) {
    // The rule has logged the hit, and the ladder logs its rung: no line of its own here.
    return ledger_->add(group, member, eng_.clock().now(), lifeOf(group), reason);
}

void Strikes::drop(int64_t group, int64_t member, int64_t strike) {
    if (ledger_->remove(group, member, strike)) logLine(kTag, "群 {} 用户 {} 的一次违规随处罚撤销而删除", group, member);
}

int64_t Strikes::restore(int64_t group, int64_t member, int64_t n) {
    return ledger_->restore(group, member, n, eng_.clock().now(), lifeOf(group));
}

}  // namespace orvinex::moderation
