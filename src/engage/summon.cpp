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

onebot::Message summonSegs(const std::vector<int64_t>& ids, const std::string& text) {
    onebot::Message out;
    for (int64_t id : ids)
        if (id != 0) out.push_back(onebot::atSeg(id));
    if (!text.empty()) out.push_back(onebot::textSeg(" " + text));
    return out;
}

void Summon::replyLast(int64_t group, const std::string& text) {
    eng_.sendGroup(group, {onebot::textSeg(text)}, [group](Result<int64_t> r) {
        if (!r) logErr("[召唤]", "发送提示失败 群 {}: {}", group, r.error());
    });
}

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

bool Summon::handleSummonCmd(const Event& e, const GroupCfgPtr& gc, std::string_view text) {
    if (text == "开召唤系统" || text == "关召唤系统") {
        if (!requireOwner(eng_, e)) return true;
        const bool want = text == "开召唤系统";
        if (gc->summon_on == want) {
            eng_.reply(e, want ? "召唤系统当前已开" : "召唤系统当前已关");
            return true;
        }
        group::saveCfg(eng_, e, [&](GroupCfg& g) { g.summon_on = want; }, want ? "已开召唤系统" : "已关召唤系统");
        return true;
    }
    if (auto rest = afterWord(text, "添加召唤成员")) {
        auto qq = group::parseTarget(*rest);
        if (!qq) return false;
        if (!requireManager(eng_, e, gc)) return true;
        bool added = false;
        std::size_t size = 0;
        group::saveCfgIf(
            eng_, e,
            [&](GroupCfg& g) {
                if (listed(g.summon_list, *qq)) return;
                g.summon_list.push_back(*qq);
                added = true;
                size = g.summon_list.size();
            },
            [&] { return added; }, [&] { return fmt::format("已添加召唤成员 {}（共 {} 个）", *qq, size); },
            [&] { eng_.reply(e, fmt::format("{} 已在召唤成员列表", *qq)); });
        return true;
    }
    if (auto rest = afterWord(text, "删除召唤成员")) {
        auto qq = group::parseTarget(*rest);
        if (!qq) return false;
        if (!requireManager(eng_, e, gc)) return true;
        bool removed = false;
        std::size_t size = 0;
        group::saveCfgIf(
            eng_, e,
            [&](GroupCfg& g) {
                auto it = std::find(g.summon_list.begin(), g.summon_list.end(), *qq);
                if (it == g.summon_list.end()) return;
                g.summon_list.erase(it);
                removed = true;
                size = g.summon_list.size();
            },
            [&] { return removed; }, [&] { return fmt::format("已删除召唤成员 {}（剩余 {} 个）", *qq, size); },
            [&] { eng_.reply(e, fmt::format("{} 不在召唤成员列表", *qq)); });
        return true;
    }
    if (text == "查看召唤成员") {
        if (gc->summon_list.empty()) {
            eng_.reply(e, "召唤成员列表为空\n添加：添加召唤成员@x（支持直接填 QQ 号）");
            return true;
        }
        std::string out = fmt::format("召唤成员（共 {} 个）", gc->summon_list.size());
        for (std::size_t i = 0; i < gc->summon_list.size(); ++i)
            out += fmt::format("\n{}. {}", i + 1, gc->summon_list[i]);
        eng_.reply(e, out);
        return true;
    }
    if (text == "清空召唤成员") {
        if (!requireManager(eng_, e, gc)) return true;
        std::size_t before = 0;
        group::saveCfgIf(
            eng_, e,
            [&](GroupCfg& g) {
                before = g.summon_list.size();
                g.summon_list.clear();
            },
            [] { return true; }, [&] { return fmt::format("已清空召唤成员（原 {} 个）", before); }, [] {});
        return true;
    }

    // The summoning commands: word, whether a manager is needed.
    static constexpr std::string_view kSummons[] = {"艾特全体", "逐个艾特", "召唤管理", "召唤成员", "召唤群主"};
    std::string_view word;
    for (auto w : kSummons)
        if (startsWith(text, w)) {
            word = w;
            break;
        }
    if (word.empty()) return false;
    if (!gc->summon_on) {
        eng_.reply(e, std::string(kGateOff));
        return true;
    }
    if (word != "召唤群主" && !requireManager(eng_, e, gc)) return true;
    const std::string arg = trim(text.substr(word.size()));
    const int64_t group = e.group_id;
    if (word == "艾特全体") {
        onebot::Message msg{onebot::atSeg(std::string_view("all"))};
        if (!arg.empty()) msg.push_back(onebot::textSeg(" " + arg));
        eng_.sendGroup(group, std::move(msg), [this, e](Result<int64_t> r) {
            if (!r) eng_.reply(e, "发送失败：" + r.error().message());
        });
    } else if (word == "逐个艾特") {
        summonMembers(e, arg, false);
    } else if (word == "召唤管理") {
        summonMembers(e, arg, true);
    } else if (word == "召唤成员") {
        if (gc->summon_list.empty()) {
            eng_.reply(e, "召唤成员列表为空\n添加：添加召唤成员@x");
            return true;
        }
        summonList(e, gc->summon_list, arg);
    } else {
        eng_.scope().spawn("召唤群主", [this, e, arg] {
            const int64_t owner = eng_.link().actions().groupOwnerID(e.group_id);
            if (owner == 0) {
                eng_.reply(e, "获取群主信息失败");
                return;
            }
            summonSend(e.group_id, {owner}, arg);
        });
    }
    return true;
}

void Summon::wire(group::Registry& reg) {
    reg.route(group::Route::Summon, name(), [this](const Event& e, const GroupCfgPtr& gc, std::string_view text) {
        return handleSummonCmd(e, gc, text);
    });
}

}  // namespace orvinex::engage
