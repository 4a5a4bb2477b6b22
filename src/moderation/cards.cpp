#include "moderation/cards.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "core/keyword_match.hpp"
#include "core/log.hpp"
#include "group/pipeline.hpp"
#include "group/rights.hpp"
#include "group/sentence.hpp"
#include "group/setting_cmd.hpp"
#include "group/switches.hpp"

namespace orvinex::moderation {

using core::logErr;
using core::logLine;
using group::requireManager;
using group::requireOwner;

namespace {
bool privileged(const std::string& role) { return role == "owner" || role == "admin"; }

// The rest after a command word, with one leading `mark` dropped, trimmed.
std::string argOf(std::string_view rest, std::string_view mark) {
    rest = trimView(rest);
    if (startsWith(rest, mark)) rest.remove_prefix(mark.size());
    return trim(rest);
}

// "@x 内容": the target and the rest (trimmed, one leading "+" dropped); nothing when the
// first part is not an @-mention.
std::optional<std::pair<int64_t, std::string>> atAndText(std::string_view arg) {
    std::string_view t = trimView(arg);
    if (t.empty()) return std::nullopt;
    std::size_t cut = t.find_first_of(" \t\n");
    std::string_view first = t.substr(0, cut);
    auto x = group::parseAt(first);
    if (!x) return std::nullopt;
    std::string_view rest = cut == std::string_view::npos ? std::string_view() : trimView(t.substr(cut));
    if (startsWith(rest, "+")) rest.remove_prefix(1);
    return std::make_pair(*x, trim(rest));
}
}  // namespace

std::string cardBadWord(const std::string& card, const std::vector<std::string>& words) {
    if (card.empty()) return {};
    const std::string lc = toLower(card);
    for (const auto& w : words) {
        if (w.empty()) continue;
        if (lc.find(toLower(w)) != std::string::npos) return w;
    }
    return {};
}

bool CardLimiter::allow(int64_t group, int64_t member, platform::TimePoint now) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = last_.try_emplace({group, member}, now);
    if (fresh) return true;
    if (now - it->second < period_) return false;
    it->second = now;
    return true;
}

void CardLimiter::forget(int64_t group, int64_t member) {
    std::lock_guard lock(mu_);
    last_.erase({group, member});
}

CardRules::CardRules(Engine& eng, CardOptions options) : eng_(eng), opts_(options), scope_("cards", eng.clock()) {}

CardRules::~CardRules() { Stop(); }

void CardRules::Stop() { scope_.Stop(); }

void CardRules::wire(group::Registry& reg) {
    reg.route(group::Route::Card, name(), [this](const group::CommandContext& c) { return handleCardCmd(c); });
    reg.observe(group::Stage::CardRules, name(), [this](const group::GroupMessage& m) { cardOnMessage(m.event, m.group); });
    reg.claim(reg.notices.renameOnJoin, name(),
              [this](const Event& e, const GroupCfgPtr& gc) { cardJoinRename(e.group_id, e.user_id, gc); });
}

bool CardRules::cardAutoAllowed(int64_t group, int64_t member) { return autoLimit_.allow(group, member, eng_.clock().now()); }

void CardRules::cardAnnounce(int64_t group, int64_t member, const std::string& text) {
    eng_.sendGroup(group, {onebot::atSeg(member), onebot::textSeg(" " + text)}, [group](Result<int64_t> r) {
        if (!r) logErr("[名片]", "发送提示失败 群 {}: {}", group, r.error());
    });
}

void CardRules::cardOnMessage(const Event& e, const GroupCfgPtr& gc) {
    const std::string& c = e.sender.card;
    if (gc->card_check_on && !c.empty() && !gc->card_bad_words.empty()) {
        if (std::string w = cardBadWord(c, gc->card_bad_words); !w.empty()) {
            cardPunish(e, gc, w);
            return;
        }
    }
    if (privileged(e.sender.role)) return;
    const int64_t group = e.group_id, member = e.user_id;
    for (const auto& lock : gc->card_locks) {
        if (lock.qq != member || lock.card.empty()) continue;
        spawnLockCheck(group, member, lock.card, gc);
        return;
    }
    if (trim(gc->card_mayi).empty()) return;
    if ((gc->card_lock_on && !c.empty()) || (gc->card_speak_on && c.empty()))
        cardAutoFix(group, member, gc, c, e.sender.role);
}

void CardRules::cardPunish(const Event& e, const GroupCfgPtr& gc, const std::string& word) {
    if (privileged(e.sender.role) || e.user_id == eng_.link().link().selfID()) return;
    const int64_t group = e.group_id, member = e.user_id;
    const bool kick = gc->card_check_act == "踢出";
    const int64_t minutes = core::effectiveValue(*gc, &GroupCfg::card_check_mute);
    group::ActReason why{"违禁名片", word, 0};
    const std::string shown = fmt::format("违禁名片「{}」", core::maskWord(word));
    const group::Sentence s = group::sentence(eng_, *gc, group, member, shown, why,
                                              kick ? group::Penalty::Kick : group::Penalty::Mute, minutes * 60);
    if (s.warning()) {
        eng_.sendGroup(group, group::warningNotice(member, shown, s), [group](Result<int64_t> r) {
            if (!r) logErr("[名片]", "发送提示失败 群 {}: {}", group, r.error());
        });
        return;
    }
    const std::string step = s.rung ? "（第" + std::to_string(s.strikes) + "次违规）" : "";
    if (s.penalty == group::Penalty::Kick) {
        eng_.act(group::kickAct(group, member, why, gc->kick_blocks_rejoin), [this, group, member, word, step](Result<Json> r) {
            if (!r || group::isRepeat(r)) return;
            logLine("[群事件]", "名片违禁踢出 群 {} 用户 {} 名片:{}", group, member, word);
            cardAnnounce(group, member, fmt::format("检测到违禁名片「{}」，你已被移出本群{}", core::maskWord(word), step));
        });
        return;
    }
    if (s.penalty != group::Penalty::Mute) return;
    const int64_t secs = s.muteSeconds;
    eng_.act(group::muteAct(group, member, secs, why), [this, group, member, word, secs, step](Result<Json> r) {
        if (!r || group::isRepeat(r)) return;
        logLine("[群事件]", "名片违禁禁言 群 {} 用户 {} {}分钟 名片:{}", group, member, secs / 60, word);
        cardAnnounce(group, member,
                     secs % 60 == 0 ? fmt::format("检测到违禁名片「{}」，已禁言 {} 分钟{}", core::maskWord(word), secs / 60, step)
                                    : fmt::format("检测到违禁名片「{}」，已禁言{}{}", core::maskWord(word),
                                                  group::durationText(secs), step));
    });
}

void CardRules::cardLockEnforce(int64_t group, int64_t member, const std::string& locked, const GroupCfgPtr& gc) {
    if (!lockLimit_.allow(group, member, eng_.clock().now())) return;
    auto info = eng_.link().actions().memberInfo(group, member);
    if (!info || privileged(info->role)) return;
    if (info->card == locked) return;
    eng_.act(group::cardAct(group, member, locked, info->card, {"名片锁定", "", 0}),
             [this, group, member, locked, tip = gc->card_tip_on](Result<Json> r) {
        if (!r) {
            logErr("[名片]", "锁定恢复失败 群 {} 用户 {}: {}", group, member, r.error());
            return;
        }
        logLine("[群事件]", "锁定恢复 群 {} 用户 {} -> {}", group, member, locked);
        if (tip) cardAnnounce(group, member, "名片已锁定为：" + locked);
    });
}

void CardRules::spawnLockCheck(int64_t group, int64_t member, const std::string& locked, const GroupCfgPtr& gc) {
    scope_.spawn(
        "card-lock", [this, group, member, locked, gc] { cardLockEnforce(group, member, locked, gc); },
        [](std::string_view what) { logErr("[名片]", "锁定校验异常: {}", what); });
}

void CardRules::cardAutoFix(int64_t group, int64_t member, const GroupCfgPtr& gc, const std::string& card,
                            const std::string& role) {
    if (privileged(role)) return;
    const std::string T = trim(gc->card_mayi);
    if (T.empty() || card == T) return;
    if (!((gc->card_lock_on && !card.empty()) || (gc->card_speak_on && card.empty()))) return;
    if (!cardAutoAllowed(group, member)) return;
    eng_.act(group::cardAct(group, member, T, card, {"名片马甲", "", 0}),
             [this, group, member, T, tip = gc->card_tip_on](Result<Json> r) {
        if (!r) return;
        logLine("[群事件]", "自动改名 群 {} 用户 {} -> {}", group, member, T);
        if (tip) cardAnnounce(group, member, "名片已更新：" + T);
    });
}

void CardRules::cardJoinRename(int64_t group, int64_t member, const GroupCfgPtr& gc) {
    scope_.spawn(
        "card-join",
        [this, group, member, gc] {
            auto info = eng_.link().actions().memberInfo(group, member);
            if (!info || privileged(info->role)) return;
            const std::string T = trim(gc->card_mayi);
            if (T.empty() || info->card == T) return;
            if (!cardAutoAllowed(group, member)) return;
            eng_.act(group::cardAct(group, member, T, info->card, {"进群改名", "", 0}),
                     [this, group, member, T, tip = gc->card_tip_on](Result<Json> r) {
                if (!r) return;
                logLine("[群事件]", "进群改名 群 {} 用户 {} -> {}", group, member, T);
                if (tip) cardAnnounce(group, member, "名片已更新：" + T);
            });
        },
        [](std::string_view what) { logErr("[名片]", "进群改名异常: {}", what); });
}

// One whole-group rename: the members still to do and the counts so far.
struct CardRules::DressRun {
    int64_t group = 0;
    std::string tpl;
    bool numbered = false;
    struct Change {
        int64_t member = 0;
        std::string want, before;
    };
    std::vector<Change> todo;  // in list order
    std::size_t next = 0;
    int64_t ok = 0, failed = 0;
};

void CardRules::cardDressAll(int64_t group, const std::string& tpl, bool numbered) {
    auto members = eng_.link().actions().memberList(group);
    if (members.empty()) {
        eng_.sendGroup(group, {onebot::textSeg("获取成员列表失败，请稍后重试")});
        return;
    }
    auto run = std::make_shared<DressRun>();
    run->group = group, run->tpl = tpl, run->numbered = numbered;
    const int64_t self = eng_.link().link().selfID();
    int64_t k = 0;
    for (const auto& m : members) {
        if (m.role == "owner" || m.user_id == self) continue;
        ++k;
        std::string want = numbered ? fmt::format("{}{:03d}", tpl, k) : tpl;
        if (m.card == want) ++run->ok;
        else run->todo.push_back({m.user_id, std::move(want), m.card});
    }
    dressStep(run);
}

void CardRules::dressStep(const std::shared_ptr<DressRun>& run) {
    if (run->next >= run->todo.size()) {
        const std::string what = run->numbered ? "全员披马甲排序" : "全员披马甲";
        logLine("[群事件]", "{}完成 群 {} 成功 {} 失败 {}", what, run->group, run->ok, run->failed);
        eng_.sendGroup(run->group, {onebot::textSeg(fmt::format("{}完成：共 {} 人，成功 {}，失败 {}", what,
                                                                run->ok + run->failed, run->ok, run->failed))});
        return;
    }
    const DressRun::Change& change = run->todo[run->next++];
    const int64_t member = change.member;
    eng_.act(group::cardAct(run->group, member, change.want, change.before,
                            {run->numbered ? "全员披马甲排序" : "全员披马甲", run->tpl, 0}),
             [this, run, member](Result<Json> r) {
        if (!r) {
            logErr("[名片]", "披马甲失败 群 {} 用户 {}: {}", run->group, member, r.error());
            ++run->failed;
        } else {
            ++run->ok;
        }
        scope_.after(opts_.dressPause, "card-dress", [this, run] { dressStep(run); });
    });
}

// ---- commands ----

void CardRules::startDressAll(int64_t group, const std::string& tpl, bool numbered) {
    scope_.spawn(
        "card-dress", [this, group, tpl, numbered] { cardDressAll(group, tpl, numbered); },
        [](std::string_view what) { logErr("[名片]", "披马甲异常: {}", what); });
}

void CardRules::renameByCommand(const group::CommandContext& c, int64_t member, const std::string& card) {
    auto rename = [this, group = c.groupId(), member, card, why = c.why(), reply = c.later()] {
        std::optional<std::string> before;
        std::string who = eng_.memberLabel(group, member);
        if (auto info = eng_.link().actions().memberInfo(group, member)) {
            before = info->card;
            const std::string& name = info->card.empty() ? info->nickname : info->card;
            if (!name.empty()) who = fmt::format("{}（{}）", name, member);
        }
        eng_.act(group::cardAct(group, member, card, before, why), [reply, group, member, card, who](Result<Json> r) {
            if (!r) {
                reply("改名失败：" + r.error().message());
                return;
            }
            logLine("[群事件]", "手动改名 群 {} 用户 {} -> {}", group, member, card);
            reply(fmt::format("已将 {} 的名片改为：{}", who, card));
        });
    };
    if (!scope_.spawn("card-rename", rename)) c.reply("改名失败：程序正在退出");
}

void CardRules::enforceLockNow(int64_t group, int64_t member, const std::string& locked, const GroupCfgPtr& gc) {
    lockLimit_.forget(group, member);
    spawnLockCheck(group, member, locked, gc);
}

namespace {

using group::CommandContext;
using group::Match;

// The card switches: "开改名提示" / "关改名提示" and the like.
const std::vector<group::SwitchCmd>& cardSwitches() {
    static const std::vector<group::SwitchCmd> table = [] {
        const std::pair<std::string, bool GroupCfg::*> switches[] = {
            {"改名提示", &GroupCfg::card_tip_on},   {"名片检测", &GroupCfg::card_check_on},
            {"进群改名", &GroupCfg::card_join_on},  {"发言改名", &GroupCfg::card_speak_on},
            {"禁止改名", &GroupCfg::card_lock_on},
        };
        std::vector<group::SwitchCmd> t;
        for (const auto& [name, field] : switches) {
            auto cmd = group::plainSwitch(name, field, group::SwitchRights::Owner);
            cmd.turnedOn = "已开" + name;
            cmd.turnedOff = "已关" + name;
            t.push_back(std::move(cmd));
        }
        return t;
    }();
    return table;
}

// "全员披马甲" / "全员披马甲排序".
bool dressAll(CardRules& self, const CommandContext& c, std::string_view) {
    if (!requireOwner(c.actions, c.event)) return true;
    const std::string T = trim(c.group->card_mayi);
    if (T.empty()) {
        c.reply("请先设置马甲：设置名片马甲+内容");
        return true;
    }
    const bool numbered = c.text == "全员披马甲排序";
    c.reply(numbered ? fmt::format("开始为全员披上马甲并排序（{}001、{}002…），请稍候…", T, T)
                     : std::string("开始为全员披上马甲（直接替换名片），请稍候…"));
    self.startDressAll(c.groupId(), T, numbered);
    return true;
}

// "锁定@x 名片内容".
bool lockCard(CardRules& self, const CommandContext& c, std::string_view rest) {
    auto parts = atAndText(rest);
    if (!parts) return false;
    if (parts->second.empty()) {
        c.reply("用法：锁定@x 名片内容");
        return true;
    }
    if (!requireManager(c.actions, c.event, c.group)) return true;
    const auto [x, card] = *parts;
    group::saveCfg(
        c.actions, c.event,
        [x = x, card = card](GroupCfg& g) {
            for (auto& l : g.card_locks)
                if (l.qq == x) {
                    l.card = card;
                    return;
                }
            g.card_locks.push_back(core::CardLock{x, card});
        },
        fmt::format("已锁定 {} 的名片：{}\n（其名片与锁定内容不符时将自动恢复）", x, card));
    self.enforceLockNow(c.groupId(), x, card, c.group);
    return true;
}

// "取消锁定@x".
bool unlockCard(CardRules&, const CommandContext& c, std::string_view rest) {
    auto x = group::parseTarget(rest);
    if (!x) return false;
    if (!requireManager(c.actions, c.event, c.group)) return true;
    bool removed = false;
    group::saveCfgIf(
        c.actions, c.event,
        [&](GroupCfg& g) {
            auto it = std::find_if(g.card_locks.begin(), g.card_locks.end(), [&](const core::CardLock& l) { return l.qq == *x; });
            if (it != g.card_locks.end()) g.card_locks.erase(it), removed = true;
        },
        [&] { return removed; }, [&] { return fmt::format("已取消 {} 的名片锁定", *x); },
        [&] { c.reply(fmt::format("{} 没有名片锁定", *x)); });
    return true;
}

// "改名@x 内容": without a text, the group's mayi.
bool renameMember(CardRules& self, const CommandContext& c, std::string_view rest) {
    auto parts = atAndText(rest);
    if (!parts) return false;
    if (!requireManager(c.actions, c.event, c.group)) return true;
    auto [x, card] = *parts;
    if (card.empty()) card = trim(c.group->card_mayi);
    if (card.empty()) {
        c.reply("未指定内容且未设置名片马甲，用法：改名@x 内容");
        return true;
    }
    self.renameByCommand(c, x, card);
    return true;
}

// "设置名片马甲+内容".
bool setMayi(CardRules&, const CommandContext& c, std::string_view rest) {
    if (!requireOwner(c.actions, c.event)) return true;
    const std::string T = argOf(rest, "+");
    if (std::string w = cardBadWord(T, c.group->card_bad_words); !w.empty()) {
        c.reply(fmt::format("名片马甲含有名片违禁词「{}」，未设置", w));
        return true;
    }
    group::saveCfg(c.actions, c.event, [&](GroupCfg& g) { g.card_mayi = T; },
                   T.empty() ? std::string("已清空名片马甲")
                             : fmt::format("名片马甲已设置为：{}\n（发送「全员披马甲」为全员替换名片）", T));
    return true;
}

// "添加检测名片#词" / "删除检测名片#词".
bool editBadWords(CardRules&, const CommandContext& c, std::string_view rest) {
    const bool add = startsWith(c.text, "添加");
    const std::string w = argOf(rest, "#");
    if (w.empty()) {
        c.reply(add ? "用法：添加检测名片#违禁词" : "用法：删除检测名片#违禁词");
        return true;
    }
    if (!requireOwner(c.actions, c.event)) return true;
    const auto& words = c.group->card_bad_words;
    const bool present = std::find(words.begin(), words.end(), w) != words.end();
    if (add && present) {
        c.reply("名片违禁词已存在：" + w);
        return true;
    }
    if (!add && !present) {
        c.reply("名片违禁词不存在：" + w);
        return true;
    }
    std::size_t count = 0;
    group::saveCfgIf(
        c.actions, c.event,
        [&](GroupCfg& g) {
            auto& list = g.card_bad_words;
            auto it = std::find(list.begin(), list.end(), w);
            if (add && it == list.end()) list.push_back(w);
            if (!add && it != list.end()) list.erase(it);
            count = list.size();
        },
        [] { return true; },
        [&] {
            return add ? fmt::format("已添加名片违禁词：{}（共 {} 个）", w, count)
                       : fmt::format("已删除名片违禁词：{}（剩余 {} 个）", w, count);
        },
        [] {});
    return true;
}

// "查看名片违禁词".
bool showBadWords(CardRules&, const CommandContext& c, std::string_view) {
    const auto& words = c.group->card_bad_words;
    if (words.empty()) {
        c.reply("名片违禁词列表为空\n添加：添加检测名片#违禁词");
        return true;
    }
    std::string out = fmt::format("名片违禁词（共 {} 个）", words.size());
    for (std::size_t i = 0; i < words.size(); ++i) out += fmt::format("\n{}. {}", i + 1, words[i]);
    c.reply(out);
    return true;
}

// "清空名片违禁词".
bool clearBadWords(CardRules&, const CommandContext& c, std::string_view) {
    if (!requireOwner(c.actions, c.event)) return true;
    std::size_t n = 0;
    group::saveCfgIf(
        c.actions, c.event, [&](GroupCfg& g) { n = g.card_bad_words.size(), g.card_bad_words.clear(); }, [] { return true; },
        [&] { return fmt::format("已清空名片违禁词（原 {} 个）", n); }, [] {});
    return true;
}

// "设置检测禁言#分钟".
bool setCheckMute(CardRules&, const CommandContext& c, std::string_view rest) {
    if (!requireOwner(c.actions, c.event)) return true;
    group::setNumber(c.actions, c.event, &GroupCfg::card_check_mute, argOf(rest, "#"));
    return true;
}

// "设置检测执行#禁言" / "#踢出".
bool setCheckAct(CardRules&, const CommandContext& c, std::string_view rest) {
    const std::string act = argOf(rest, "#");
    if (act.empty()) {
        c.reply(std::string(core::settingOf(&GroupCfg::card_check_act).chat->usage));
        return true;
    }
    if (!requireOwner(c.actions, c.event)) return true;
    if (auto ok = core::settingOf(&GroupCfg::card_check_act).textValue(act); !ok) {
        c.reply(ok.error().message());
        return true;
    }
    group::saveCfg(c.actions, c.event, [&](GroupCfg& g) { g.card_check_act = act; }, "名片检测执行类型已设置为：" + act);
    return true;
}

// The commands in the order they are recognised; the first whose word matches decides. The
// switches (cardSwitches) come between the whole-group renames and the lock.
constexpr group::CommandRoute<CardRules> kRoutes[] = {
    {"全员披马甲", Match::Whole, dressAll},
    {"全员披马甲排序", Match::Whole, dressAll},
};
constexpr group::CommandRoute<CardRules> kAfterSwitches[] = {
    {"锁定", Match::Prefix, lockCard},
    {"取消锁定", Match::Prefix, unlockCard},
    {"改名", Match::Prefix, renameMember},
    {"设置名片马甲", Match::Prefix, setMayi},
    {"添加检测名片", Match::Prefix, editBadWords},
    {"删除检测名片", Match::Prefix, editBadWords},
    {"查看名片违禁词", Match::Whole, showBadWords},
    {"清空名片违禁词", Match::Whole, clearBadWords},
    {"设置检测禁言", Match::Prefix, setCheckMute},
    {"设置检测执行", Match::Prefix, setCheckAct},
};

}  // namespace

bool CardRules::handleCardCmd(const group::CommandContext& c) {
    return group::runRoutes(kRoutes, *this, c) ||
           group::handleSwitch(c.actions, c.event, c.group, c.text, cardSwitches()) ||
           group::runRoutes(kAfterSwitches, *this, c);
}

}  // namespace orvinex::moderation
