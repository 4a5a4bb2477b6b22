#include "engage/checkin.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <tuple>

#include "base/strings.hpp"
#include "core/group_settings.hpp"
#include "core/log.hpp"
#include "engage/calendar.hpp"
#include "group/menus.hpp"
#include "group/pipeline.hpp"
#include "group/rights.hpp"
#include "group/setting_cmd.hpp"

namespace orvinex::engage {

using core::logErr;
using group::requireOwner;
using group::saveCfg;

namespace {
std::string modeOf(const core::GroupCfgPtr& gc) {
    return gc && !gc->reply_mode.empty() ? gc->reply_mode : std::string("quote");
}

// The group's check-in word (a view into its settings), or the default one.
std::string_view wordOf(const core::GroupCfg& g) {
    std::string_view w = trimView(g.checkin_word);
    return w.empty() ? std::string_view("签到") : w;
}

std::string applyVars(std::string text, const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& [name, value] : vars) text = replaceAll(text, name, value);
    return text;
}
}  // namespace

std::string checkinTm(const std::string& stored, const std::string& now) {
    const std::string t = trimView(stored).empty() ? now : stored;
    auto two = [&](std::size_t at) {
        return at + 2 <= t.size() && std::isdigit(static_cast<unsigned char>(t[at])) &&
               std::isdigit(static_cast<unsigned char>(t[at + 1]));
    };
    if (t.size() != 8 || !two(0) || t[2] != ':' || !two(3) || t[5] != ':' || !two(6)) return t;
    std::string hm = t.substr(0, 5);
    if (hm[0] == '0') hm.erase(0, 1);
    return hm;
}

std::vector<std::pair<std::string, std::string>> checkinVarValues(int64_t streak, int64_t total, int64_t rank,
                                                                  const std::string& shortTime, int64_t todayCount) {
    return {{"[连续签到]", std::to_string(streak)},
            {"[累计签到]", std::to_string(total)},
            {"[本群排名]", std::to_string(rank)},
            {"[签到时间]", shortTime},
            {"[今日已签]", std::to_string(todayCount)}};
}

Checkin::Checkin(Engine& eng, EngageContext ctx) : eng_(eng), ctx_(std::move(ctx)), scope_("签到系统", eng.clock()) {}

Checkin::~Checkin() { Stop(); }

void Checkin::Stop() { scope_.Stop(); }

void Checkin::wire(group::Registry& reg) {
    reg.route(group::Route::Checkin, name(), [this](const group::CommandContext& c) { return handleCheckinCmd(c); });
    reg.menu("签到系统", name(), [this](const core::GroupCfgPtr& gc) { return checkinMenuFor(gc); });
    reg.claim(reg.notices.checkinVars, name(), [this](int64_t group, int64_t member) {
        const CheckinInfo i = ctx_.checkins->info(group, member);
        return checkinVarValues(i.streak, i.total, i.rank, checkinTm(i.time, nowTime()), i.todayCount);
    });
}

std::string Checkin::nowTime() const { return timeKey(eng_.clock().localTime(eng_.clock().now())); }

std::string Checkin::displayName(const Event& e) const {
    return e.sender.card.empty() ? e.sender.nickname : e.sender.card;
}

std::string Checkin::checkinMenuFor(const core::GroupCfgPtr& gc) const {
    std::string menu = *group::moduleMenu("签到系统");
    const std::string_view word = gc ? wordOf(*gc) : std::string_view("签到");
    if (word == "签到") return menu;
    // The first line that is exactly "签到" shows the group's word.
    const std::string line = "\n签到\n";
    if (auto at = menu.find(line); at != std::string::npos) menu.replace(at + 1, line.size() - 2, word);
    return menu;
}

namespace {
using group::CommandContext;
using group::Match;
}  // namespace

bool Checkin::handleCheckinCmd(const group::CommandContext& c) {
    // The group's check-in word (any word the owner chose) comes first.
    if (c.group && trimView(c.text) == wordOf(*c.group)) {
        doCheckin(c.event, c.group);
        return true;
    }
    // The commands in the order they are recognised; the first whose word matches decides.
    static const group::CommandRoute<Checkin> kRoutes[] = {
        {"我的签到数据", Match::Whole, [](Checkin& k, const CommandContext& c, std::string_view) { return k.ownData(c); }},
        {"查看签到排名", Match::Whole, [](Checkin& k, const CommandContext& c, std::string_view) {
             k.replyCheckinRank(c.event);
             return true;
         }},
        {"清空本群签到", Match::Whole, [](Checkin& k, const CommandContext& c, std::string_view) {
             if (!requireOwner(k.eng_, c.event)) return true;
             c.reply(fmt::format("已清空本群签到数据（原累计 {} 人签到）", k.ctx_.checkins->clear(c.groupId())));
             return true;
         }},
        {group::chatWord(&core::GroupCfg::checkin_word), Match::Prefix, [](Checkin& k, const CommandContext& c, std::string_view rest) {
             if (!requireOwner(k.eng_, c.event)) return true;
             k.setWord(c.event, rest);
             return true;
         }},
        {"设置签到成功提示", Match::Prefix, [](Checkin& k, const CommandContext& c, std::string_view rest) {
             return k.setTip(c, &core::GroupCfg::checkin_ok_text, "签到成功提示", kCheckinOkDefault, rest);
         }},
        {"设置签到失败提示", Match::Prefix, [](Checkin& k, const CommandContext& c, std::string_view rest) {
             return k.setTip(c, &core::GroupCfg::checkin_fail_text, "签到失败提示", kCheckinFailDefault, rest);
         }},
        {"恢复签到默认提示", Match::Whole, [](Checkin& k, const CommandContext& c, std::string_view) { return k.restoreTips(c); }},
    };
    return group::runRoutes(kRoutes, *this, c);
}

// "我的签到数据".
bool Checkin::ownData(const group::CommandContext& c) {
    const CheckinInfo i = ctx_.checkins->info(c.groupId(), c.event.user_id);
    const std::string state =
        i.signedToday ? fmt::format("今日已签到（本群第 {} 个，{}）", i.rank, i.time) : std::string("今日还未签到");
    c.reply(fmt::format("你的签到数据\n{}\n连续签到：{} 天\n累计签到：{} 天\n最后签到：{}（今日已签 {} 人）", state,
                        i.streak, i.total, i.last.empty() ? std::string("无") : i.last, i.todayCount));
    return true;
}

// "设置签到成功提示…" / "设置签到失败提示…": the notices' template setter.
bool Checkin::setTip(const group::CommandContext& c, std::string core::GroupCfg::*field, std::string_view label,
                     std::string_view def, std::string_view rest) {
    if (const auto& setter = eng_.registry().services.setNoticeText) setter(c.event, c.group, field, label, def, rest);
    return true;
}

// "恢复签到默认提示".
bool Checkin::restoreTips(const group::CommandContext& c) {
    if (!requireOwner(eng_, c.event)) return true;
    saveCfg(
        eng_, c.event,
        [](core::GroupCfg& g) {
            g.checkin_ok_text.clear();
            g.checkin_fail_text.clear();
        },
        "已恢复签到默认提示\n\n【签到成功】\n" + std::string(kCheckinOkDefault) + "\n\n【重复签到】\n" +
            std::string(kCheckinFailDefault));
    return true;
}

void Checkin::setWord(const Event& e, std::string_view rest) {
    const core::Setting& word = core::settingOf(&core::GroupCfg::checkin_word);
    const std::string arg = trim(rest);
    if (arg.empty()) {
        auto gc = eng_.groups().find(e.group_id);
        const std::string current = gc ? trim(gc->checkin_word) : std::string();
        eng_.reply(e, "当前签到触发词：" + (current.empty() ? std::string("签到（默认）") : current) + "\n\n" +
                          word.render(word.chat->usage));
        return;
    }
    if (arg == "默认" || arg == "恢复默认") {
        saveCfg(eng_, e, [](core::GroupCfg& g) { g.checkin_word.clear(); }, std::string(word.chat->zeroReply));
        return;
    }
    if (auto ok = word.textValue(arg); !ok) {
        eng_.reply(e, ok.error().message());
        return;
    }
    saveCfg(eng_, e, [&](core::GroupCfg& g) { g.checkin_word = arg; }, fmt::format(fmt::runtime(word.chat->reply), arg));
}

void Checkin::doCheckin(const Event& e, const core::GroupCfgPtr& gc) {
    const CheckinResult r = ctx_.checkins->checkin(e.group_id, e.user_id);
    if (r.already) {
        if (gc && !trimView(gc->checkin_fail_text).empty()) {
            auto vars = checkinVarValues(r.streak, r.total, r.rank, checkinTm(r.time, nowTime()), r.todayCount);
            replyCheckinTpl(e, applyVars(gc->checkin_fail_text, vars), modeOf(gc));
            return;
        }
        eng_.reply(e, fmt::format("今天已经签过啦～\n你当前是本群第 {} 个签到\n连续签到：{} 天\n累计签到：{} 天", r.rank,
                                  r.streak, r.total));
        return;
    }
    if (!gc || gc->reply_mode != "image") return replyCheckinText(e, r);

    // The card may wait for the member's avatar: it is drawn in a task, never on the worker.
    const bool spawned = scope_.spawn("checkin-card", [this, e, r] {
        render::AvatarPtr avatar = ctx_.avatars->fetchAvatar(e.user_id);
        Image face;
        if (avatar) face = avatar->image();
        const std::string& name = e.sender.card.empty() ? e.sender.nickname : e.sender.card;
        render::CheckinCardInput in{currentPersona(eng_), avatar ? &face : nullptr, r.rank, r.streak, r.total, r.time,
                                    r.todayCount, localNow(eng_),
                                    name.empty() ? std::to_string(e.user_id) : fmt::format("{}（{}）", name, e.user_id)};
        auto font = ctx_.font();
        auto jpeg = render::renderCheckinImage(font.get(), in);
        if (!jpeg) {
            logErr("[签到]", "渲染签到卡片失败 群 {}: {}", e.group_id, jpeg.error());
            return replyCheckinText(e, r);
        }
        auto sent = sendImageRecalled(eng_, e.group_id, *jpeg);
        if (!sent) {
            logErr("[签到]", "发送签到卡片失败 群 {}: {}", e.group_id, sent.error());
            replyCheckinText(e, r);
        }
    });
    if (!spawned) replyCheckinText(e, r);
}

void Checkin::replyCheckinText(const Event& e, const CheckinResult& r) {
    auto gc = eng_.groups().find(e.group_id);
    const std::string mode = modeOf(gc);
    const std::string shortTime = checkinTm(r.time, nowTime());
    if (gc && !trimView(gc->checkin_ok_text).empty()) {
        auto vars = checkinVarValues(r.streak, r.total, r.rank, shortTime, r.todayCount);
        return replyCheckinTpl(e, applyVars(gc->checkin_ok_text, vars), mode);
    }
    const std::string answer = fmt::format(
        "昵称：{}\nQQ：{}\n========\n🎉签到成功！\n连续签到：{}天\n累计签到：{}天\n本群排名：{}名\n签到时间：{}\n今日已签：{}人",
        displayName(e), e.user_id, r.streak, r.total, r.rank, shortTime, r.todayCount);
    onebot::Message segs;
    if (mode != "text") segs.push_back(onebot::replySeg(e.message_id));
    segs.push_back(onebot::imageSeg(core::avatarUrl(eng_.config().get()->avatar_base, e.user_id, 100)));
    segs.push_back(onebot::textSeg("\n" + answer));
    eng_.sendGroup(e.group_id, std::move(segs), [this, e, answer](Result<int64_t> id) {
        if (!id) {
            logErr("[签到]", "发送签到回复失败 群 {}: {}", e.group_id, id.error());
            eng_.reply(e, answer);
            return;
        }
        eng_.scheduleSelfRecall(e.group_id, *id);
    });
}

void Checkin::replyCheckinTpl(const Event& e, const std::string& text, const std::string& mode) {
    onebot::Message segs;
    if (mode != "text") segs.push_back(onebot::replySeg(e.message_id));
    const auto& render = eng_.registry().services.renderNotice;
    if (render) {
        for (auto& s : render(e.group_id, text, e.user_id)) segs.push_back(std::move(s));
    } else {
        segs.push_back(onebot::textSeg(text));
    }
    eng_.sendGroup(e.group_id, std::move(segs), [this, e, text](Result<int64_t> id) {
        if (!id) {
            logErr("[签到]", "发送签到回复失败 群 {}: {}", e.group_id, id.error());
            eng_.reply(e, text);
            return;
        }
        eng_.scheduleSelfRecall(e.group_id, *id);
    });
}

void Checkin::replyCheckinRank(const Event& e) {
    const auto list = ctx_.checkins->todayList(e.group_id);
    if (list.empty()) {
        eng_.reply(e, "今日签到排名\n还没有人签到，快来抢第一吧～");
        return;
    }
    // The names may need the member list: asked in a task, never on the event worker.
    scope_.spawn("checkin-rank", [this, e, list] { eng_.reply(e, checkinRankText(e, list)); });
}

std::string Checkin::checkinRankText(const Event& e, const std::vector<CheckinRec>& list) {
    constexpr std::size_t kShown = 20;
    const std::size_t shown = std::min(list.size(), kShown);
    // Members are named as everywhere: the name from the statistics, the member list or the
    // message's sender, in that order, with the number.
    std::vector<std::string> names(shown);
    bool missing = false;
    for (std::size_t i = 0; i < shown; ++i) {
        names[i] = ctx_.stats->nickOf(e.group_id, list[i].UID);
        if (names[i] == "未知") names[i].clear();
        missing = missing || names[i].empty();
    }
    if (missing && eng_.link().link().online()) {
        std::map<int64_t, std::string> listed;
        for (const auto& m : eng_.link().actions().memberList(e.group_id))
            listed[m.user_id] = m.card.empty() ? m.nickname : m.card;
        for (std::size_t i = 0; i < shown; ++i)
            if (names[i].empty()) names[i] = listed[list[i].UID];
    }
    const std::string sender = e.sender.card.empty() ? e.sender.nickname : e.sender.card;
    std::string out = fmt::format("今日签到排名（共 {} 人）\n", list.size());
    for (std::size_t i = 0; i < shown; ++i) {
        std::string name = names[i].empty() && list[i].UID == e.user_id ? sender : names[i];
        const std::string who =
            name.empty() ? std::to_string(list[i].UID) : fmt::format("{}（{}）", name, list[i].UID);
        out += fmt::format("第{}名：{} {}\n", i + 1, who, list[i].Time);
    }
    if (list.size() > kShown) out += "……仅显示前 20 名";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace orvinex::engage
