#include "engage/qa.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"
#include "core/log.hpp"
#include "group/pipeline.hpp"
#include "group/rights.hpp"
#include "group/setting_cmd.hpp"
#include "group/word_commands.hpp"

namespace orvinex::engage {

using core::GroupCfg;
using group::requireOwner;

namespace {

constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

std::vector<QaPair>& listOf(GroupCfg& g, bool fuzzy) {
    auto& list = fuzzy ? g.qa_fuzzy : g.qa_precise;
    if (!list) list.emplace();
    return *list;
}

const std::vector<QaPair>& viewOf(const GroupCfg& g, bool fuzzy) {
    static const std::vector<QaPair> none;
    const auto& list = fuzzy ? g.qa_fuzzy : g.qa_precise;
    return list ? *list : none;
}

}  // namespace

std::optional<QaPair> parseQaPair(std::string_view text) {
    const std::string_view t = trimView(text);
    std::size_t cut = std::string_view::npos, width = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == ' ' || t[i] == '\t') {
            cut = i;
            width = 1;
            break;
        }
        if (t.substr(i).starts_with(kIdeographicSpace)) {
            cut = i;
            width = kIdeographicSpace.size();
            break;
        }
    }
    if (cut == std::string_view::npos) return std::nullopt;
    QaPair pair{trim(t.substr(0, cut)), trim(t.substr(cut + width))};
    if (pair.q.empty() || pair.a.empty()) return std::nullopt;
    return pair;
}

namespace {

using group::CommandContext;
using group::Match;

// "加模糊问 问 答" and "加精准问 问 答".
bool addPair(const CommandContext& c, std::string_view rest, bool fuzzy) {
    auto pair = parseQaPair(rest);
    const std::string_view kind = fuzzy ? "模糊" : "精准";
    if (!pair) {
        // Only the owners learn how the command is written; for others it is plain chat.
        if (!group::isOwnerOrMaster(c.actions, c.event)) return false;
        c.reply(fmt::format("用法：加{}问 问题 回复（问题与回复之间用空格隔开，两者都不能为空）", kind));
        return true;
    }
    if (!requireOwner(c.actions, c.event)) return true;
    bool added = false;
    std::size_t count = 0;
    group::saveCfgIf(
        c.actions, c.event,
        [&](GroupCfg& g) {
            auto& list = listOf(g, fuzzy);
            for (const auto& p : list)
                if (p.q == pair->q) return;
            list.push_back(*pair);
            added = true;
            count = list.size();
        },
        [&] { return added; },
        [&] {
            return fuzzy ? fmt::format("已添加模糊问题：{}\n回复：{}\n（共 {} 个，消息中包含该问题即回复）", pair->q,
                                       pair->a, count)
                         : fmt::format("已添加精准问题：{}\n回复：{}\n（共 {} 个，发送内容与该问题完全一致才回复）",
                                       pair->q, pair->a, count);
        },
        [&] { c.reply(fmt::format("{}问题已存在：{}", kind, pair->q)); });
    return true;
}

// "开问答" / "关问答".
bool toggleQa(const CommandContext& c, std::string_view) {
    if (!requireOwner(c.actions, c.event)) return true;
    const bool want = c.text == "开问答";
    if (c.group->qa_on == want) {
        c.reply(want ? "问答当前已开" : "问答当前已关");
        return true;
    }
    group::saveCfg(c.actions, c.event, [&](GroupCfg& g) { g.qa_on = want; }, want ? "已开问答" : "已关问答");
    return true;
}

// "查模糊问题" / "查精准问题".
bool listQuestions(const CommandContext& c, std::string_view) {
    const bool fuzzy = c.text == "查模糊问题";
    const std::string_view kind = fuzzy ? "模糊" : "精准";
    const auto& list = viewOf(*c.group, fuzzy);
    if (list.empty()) {
        c.reply(fmt::format("暂无{0}问题\n添加：加{0}问 问 答", kind));
        return true;
    }
    std::string out = fmt::format("{}问题（共 {} 个）", kind, list.size());
    for (std::size_t i = 0; i < list.size(); ++i) out += fmt::format("\n{}. {}", i + 1, list[i].q);
    c.reply(out);
    return true;
}

// "清空问题": both lists.
bool clearAll(const CommandContext& c, std::string_view) {
    if (!requireOwner(c.actions, c.event)) return true;
    std::size_t fuzzy = 0, precise = 0;
    group::saveCfgIf(
        c.actions, c.event,
        [&](GroupCfg& g) {
            fuzzy = viewOf(g, true).size();
            precise = viewOf(g, false).size();
            g.qa_fuzzy.reset();
            g.qa_precise.reset();
        },
        [] { return true; }, [&] { return fmt::format("已清空全部问题（模糊 {}、精准 {}）", fuzzy, precise); },
        [] {});
    return true;
}

// "清空模糊问题" / "清空精准问题".
bool clearList(const CommandContext& c, std::string_view) {
    if (!requireOwner(c.actions, c.event)) return true;
    const bool fuzzyList = c.text == "清空模糊问题";
    std::size_t before = 0;
    group::saveCfgIf(
        c.actions, c.event,
        [&](GroupCfg& g) {
            before = viewOf(g, fuzzyList).size();
            (fuzzyList ? g.qa_fuzzy : g.qa_precise).reset();
        },
        [] { return true; },
        [&] {
            return fmt::format("已清空{}问题（原 {} 个）", fuzzyList ? "模糊" : "精准", before);
        },
        [] {});
    return true;
}

// "删问题 问": from whichever list holds it.
bool removeQuestion(const CommandContext& c, std::string_view rest) {
    const std::string q = trim(rest);
    if (q.empty()) return false;
    if (!requireOwner(c.actions, c.event)) return true;
    std::string_view removedFrom;
    group::saveCfgIf(
        c.actions, c.event,
        [&](GroupCfg& g) {
            for (bool fuzzy : {false, true}) {
                auto& list = listOf(g, fuzzy);
                for (auto it = list.begin(); it != list.end(); ++it)
                    if (it->q == q) {
                        list.erase(it);
                        removedFrom = fuzzy ? "模糊" : "精准";
                        return;
                    }
            }
        },
        [&] { return !removedFrom.empty(); }, [&] { return fmt::format("已删除{}问题：{}", removedFrom, q); },
        [&] { c.reply("问题不存在：" + q); });
    return true;
}

// "问答间隔x".
bool setInterval(const CommandContext& c, std::string_view rest) {
    const std::string arg = trim(rest);
    if (arg.empty()) return false;
    if (requireOwner(c.actions, c.event)) group::setNumber(c.actions, c.event, &GroupCfg::qa_interval, arg);
    return true;
}

// The commands in the order they are recognised; the first whose word matches decides.
constexpr group::CommandRoute<> kRoutes[] = {
    {"开问答", Match::Whole, toggleQa},
    {"关问答", Match::Whole, toggleQa},
    {"加模糊问", Match::Prefix, [](const CommandContext& c, std::string_view a) { return addPair(c, a, true); }},
    {"加精准问", Match::Prefix, [](const CommandContext& c, std::string_view a) { return addPair(c, a, false); }},
    {"查模糊问题", Match::Whole, listQuestions},
    {"查精准问题", Match::Whole, listQuestions},
    {"清空问题", Match::Whole, clearAll},
    {"清空模糊问题", Match::Whole, clearList},
    {"清空精准问题", Match::Whole, clearList},
    {"删问题", Match::Prefix, removeQuestion},
    {"问答间隔", Match::Prefix, setInterval},
};

}  // namespace

bool Qa::handleQaCmd(const group::CommandContext& c) { return group::runRoutes(kRoutes, c); }

bool Qa::qaReply(const Event& e, const GroupCfgPtr& gc, std::string_view text) {
    if (!gc->qa_on) return false;
    const auto& precise = viewOf(*gc, false);
    const auto& fuzzy = viewOf(*gc, true);
    if (precise.empty() && fuzzy.empty()) return false;
    const QaPair* hit = nullptr;
    for (const auto& p : precise)
        if (p.q == text) {
            hit = &p;
            break;
        }
    if (!hit)
        for (const auto& p : fuzzy)
            if (text.find(p.q) != std::string_view::npos) {
                hit = &p;
                break;
            }
    if (!hit) return false;
    const int64_t now = bot_.clock.unixSeconds();
    {
        std::lock_guard lock(lastMu_);
        auto it = lastAnswer_.find(e.group_id);
        if (gc->qa_interval > 0 && it != lastAnswer_.end() && now - it->second < gc->qa_interval) return false;
        lastAnswer_[e.group_id] = now;
    }
    bot_.actor.reply(e, hit->a);
    return true;
}

void Qa::wire(group::Registry& reg) {
    reg.route(group::Route::Qa, name(), [this](const group::CommandContext& c) { return handleQaCmd(c); });
    reg.stage(group::Stage::Qa, name(), [this](const group::GroupMessage& m) { return qaReply(m.event, m.group, m.text); });
}

}  // namespace orvinex::engage
