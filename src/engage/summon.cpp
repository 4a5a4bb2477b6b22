#include "engage/summon.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/lists.hpp"
#include "base/strings.hpp"
#include "core/log.hpp"
#include "group/pipeline.hpp"
#include "group/rights.hpp"

namespace orvinex::engage {

using core::GroupCfg;
using core::logErr;
using group::requireManager;
using group::requireOwner;

namespace {

constexpr std::string_view kGateOff = "召唤系统未开启\n群主可发送「开召唤系统」开启";

std::string joinIds(const std::vector<int64_t>& ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += "、";
        out += std::to_string(ids[i]);
    }
    return out;
}

}  // namespace

// For ids 5, 0, 7 and text "hi" the message is a mention of 5, a mention of 7 and then " hi". The
// leading space keeps the text apart from the last mention.
onebot::Message summonSegs(const std::vector<int64_t>& ids, const std::string& text) {
    onebot::Message out;
    for (int64_t id : ids)
        if (id != 0) out.push_back(onebot::atSeg(id));
    if (!text.empty()) out.push_back(onebot::textSeg(" " + text));
    return out;
}

void Summon::replyLast(int64_t group, const std::string& text) {
    eng_.sendGroup(group, {onebot::textSeg(text)}, [group](Result<int64_t> r) {
        // The failure is not announced in the group, since that notice would take the same path
        // that has just failed.
        if (!r) logErr("[召唤]", "发送提示失败 群 {}: {}", group, r.error());
    });
}

// True means that the message was handed to the engine, not that it arrived; the outcome comes
// later in the callback, which still uses this object.
bool Summon::summonSend(int64_t group, const std::vector<int64_t>& ids, const std::string& text) {
    if (ids.empty()) return false;
    eng_.sendGroup(group, summonSegs(ids, text), [this, group](Result<int64_t> r) {
        if (!r) replyLast(group, "召唤消息发送失败：" + r.error().message());
    });
    return true;
}

void Summon::summonMembers(const Event& e, const std::string& text, bool adminsOnly) {
    eng_.scope().spawn("召唤成员", [this, e, text, adminsOnly] {
        const auto members = eng_.link().actions().memberList(e.group_id);
        if (members.empty()) {
            eng_.reply(e, "获取成员列表失败");
            return;
        }
        const int64_t self = eng_.link().link().selfID();
        std::vector<int64_t> ids;
        for (const auto& m : members)
            if (m.user_id != self && (!adminsOnly || m.role == "admin")) ids.push_back(m.user_id);
        if (ids.empty()) {
            eng_.reply(e, adminsOnly ? "本群没有管理员" : "获取成员列表失败");
            return;
        }
        summonSend(e.group_id, ids, text);
    });
}

void Summon::summonList(const Event& e, std::vector<int64_t> ids, const std::string& text) {
    eng_.scope().spawn("召唤成员", [this, e, ids = std::move(ids), text] {
        // Members who left are named instead of mentioned; without a member list every
        // listed member is mentioned.
        const auto members = eng_.link().actions().memberList(e.group_id);
        std::vector<int64_t> present, gone;
        for (int64_t id : ids) {
            const bool here = members.empty() || std::any_of(members.begin(), members.end(),
                                                             [id](const auto& m) { return m.user_id == id; });
            (here ? present : gone).push_back(id);
        }
        summonSend(e.group_id, present, text);
        if (!gone.empty())
            replyLast(e.group_id, fmt::format("以下召唤成员已不在本群，未能召唤：{}\n可发送「删除召唤成员 QQ号」移除",
                                              joinIds(gone)));
    });
}

namespace {

using group::CommandContext;
using group::Match;

// "开召唤系统" / "关召唤系统".
bool toggleSummon(Summon&, const CommandContext& c, std::string_view) {
    if (!requireOwner(c.actions, c.event)) return true;
    const bool want = c.text == "开召唤系统";
    if (c.group->summon_on == want) {
        c.reply(want ? "召唤系统当前已开" : "召唤系统当前已关");
        return true;
    }
    group::saveCfg(c.actions, c.event, [&](GroupCfg& g) { g.summon_on = want; }, want ? "已开召唤系统" : "已关召唤系统");
    return true;
}

// "添加召唤成员@x".
bool addMember(Summon&, const CommandContext& c, std::string_view rest) {
    auto qq = group::parseTarget(rest);
    if (!qq) return false;
    if (!requireManager(c.actions, c.event, c.group)) return true;
    bool added = false;
    std::size_t size = 0;
    group::saveCfgIf(
        c.actions, c.event,
        [&](GroupCfg& g) {
            if (listed(g.summon_list, *qq)) return;
            g.summon_list.push_back(*qq);
            added = true;
            size = g.summon_list.size();
        },
        [&] { return added; }, [&] { return fmt::format("已添加召唤成员 {}（共 {} 个）", *qq, size); },
        [&] { c.reply(fmt::format("{} 已在召唤成员列表", *qq)); });
    return true;
}

// "删除召唤成员@x".
bool removeMember(Summon&, const CommandContext& c, std::string_view rest) {
    auto qq = group::parseTarget(rest);
    if (!qq) return false;
    if (!requireManager(c.actions, c.event, c.group)) return true;
    bool removed = false;
    std::size_t size = 0;
    group::saveCfgIf(
        c.actions, c.event,
        [&](GroupCfg& g) {
            auto it = std::find(g.summon_list.begin(), g.summon_list.end(), *qq);
            if (it == g.summon_list.end()) return;
            g.summon_list.erase(it);
            removed = true;
            size = g.summon_list.size();
        },
        [&] { return removed; }, [&] { return fmt::format("已删除召唤成员 {}（剩余 {} 个）", *qq, size); },
        [&] { c.reply(fmt::format("{} 不在召唤成员列表", *qq)); });
    return true;
}

// "查看召唤成员".
bool showMembers(Summon&, const CommandContext& c, std::string_view) {
    const auto& list = c.group->summon_list;
    if (list.empty()) {
        c.reply("召唤成员列表为空\n添加：添加召唤成员@x（支持直接填 QQ 号）");
        return true;
    }
    std::string out = fmt::format("召唤成员（共 {} 个）", list.size());
    for (std::size_t i = 0; i < list.size(); ++i) out += fmt::format("\n{}. {}", i + 1, list[i]);
    c.reply(out);
    return true;
}

// "清空召唤成员".
bool clearMembers(Summon&, const CommandContext& c, std::string_view) {
    if (!requireManager(c.actions, c.event, c.group)) return true;
    std::size_t before = 0;
    group::saveCfgIf(
        c.actions, c.event,
        [&](GroupCfg& g) {
            before = g.summon_list.size();
            g.summon_list.clear();
        },
        [] { return true; }, [&] { return fmt::format("已清空召唤成员（原 {} 个）", before); }, [] {});
    return true;
}

// What every summoning command passes first: the system switched on and, except for
// summoning the owner, a manager asking. The argument (trimmed) when the summon may go on.
std::optional<std::string> summonArg(const CommandContext& c, std::string_view rest, bool anyone) {
    if (!c.group->summon_on) {
        c.reply(std::string(kGateOff));
        return std::nullopt;
    }
    if (!anyone && !requireManager(c.actions, c.event, c.group)) return std::nullopt;
    return trim(rest);
}

// "艾特全体 内容".
bool atAll(Summon&, const CommandContext& c, std::string_view rest) {
    auto arg = summonArg(c, rest, false);
    if (!arg) return true;
    onebot::Message msg{onebot::atSeg(std::string_view("all"))};
    if (!arg->empty()) msg.push_back(onebot::textSeg(" " + *arg));
    c.actions.sendGroup(c.groupId(), std::move(msg), [reply = c.later()](Result<int64_t> r) {
        if (!r) reply("发送失败：" + r.error().message());
    });
    return true;
}

// "逐个艾特 内容" and "召唤管理 内容".
bool everyMember(Summon& s, const CommandContext& c, std::string_view rest, bool adminsOnly) {
    auto arg = summonArg(c, rest, false);
    if (arg) s.summonMembers(c.event, *arg, adminsOnly);
    return true;
}

// "召唤成员 内容": the group's summon list.
bool summonListed(Summon& s, const CommandContext& c, std::string_view rest) {
    auto arg = summonArg(c, rest, false);
    if (!arg) return true;
    if (c.group->summon_list.empty()) {
        c.reply("召唤成员列表为空\n添加：添加召唤成员@x");
        return true;
    }
    s.summonList(c.event, c.group->summon_list, *arg);
    return true;
}

// "召唤群主 内容": anyone may.
bool summonOwner(Summon& s, const CommandContext& c, std::string_view rest) {
    auto arg = summonArg(c, rest, true);
    if (!arg) return true;
    Engine& eng = c.actions;
    eng.scope().spawn("召唤群主", [&s, &eng, e = c.event, arg = *arg] {
        const int64_t owner = eng.link().actions().groupOwnerID(e.group_id);
        if (owner == 0) {
            eng.reply(e, "获取群主信息失败");
            return;
        }
        s.summonSend(e.group_id, {owner}, arg);
    });
    return true;
}

// The commands in the order they are recognised; the first whose word matches decides.
constexpr group::CommandRoute<Summon> kRoutes[] = {
    {"开召唤系统", Match::Whole, toggleSummon},
    {"关召唤系统", Match::Whole, toggleSummon},
    {"添加召唤成员", Match::Prefix, addMember},
    {"删除召唤成员", Match::Prefix, removeMember},
    {"查看召唤成员", Match::Whole, showMembers},
    {"清空召唤成员", Match::Whole, clearMembers},
    {"艾特全体", Match::Prefix, atAll},
    {"逐个艾特", Match::Prefix, [](Summon& s, const CommandContext& c, std::string_view a) { return everyMember(s, c, a, false); }},
    {"召唤管理", Match::Prefix, [](Summon& s, const CommandContext& c, std::string_view a) { return everyMember(s, c, a, true); }},
    {"召唤成员", Match::Prefix, summonListed},
    {"召唤群主", Match::Prefix, summonOwner},
};

}  // namespace

bool Summon::handleSummonCmd(const group::CommandContext& c) { return group::runRoutes(kRoutes, *this, c); }

void Summon::wire(group::Registry& reg) {
    reg.route(group::Route::Summon, name(), [this](const group::CommandContext& c) { return handleSummonCmd(c); });
}

}  // namespace orvinex::engage
