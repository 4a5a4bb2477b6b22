#include "moderation/recall.hpp"

#include <algorithm>


#include "base/json_fields.hpp"
#include "base/lists.hpp"
#include "base/strings.hpp"
#include "core/log.hpp"
#include "group/pipeline.hpp"
#include "group/punish.hpp"
#include "group/sentence.hpp"
#include "group/setting_cmd.hpp"
#include "group/switches.hpp"
#include "group/word_commands.hpp"
#include "moderation/permissions.hpp"

namespace orvinex::moderation {

using namespace std::chrono_literals;
using core::logErr;
using core::logLine;
using core::GroupCfg;

namespace {

std::string actionOf(const GroupCfg& g) {
    std::string a = trim(g.recall_action);
    return a == "撤回禁言" || a == "撤回踢出" ? a : "撤回";
}

int64_t banSeconds(const GroupCfg& g) { return core::effectiveValue(g, &GroupCfg::recall_ban_secs); }

bool containsAny(std::string_view s, std::initializer_list<std::string_view> needles) {
    for (auto n : needles)
        if (s.find(n) != std::string_view::npos) return true;
    return false;
}

using group::SwitchRights;
const group::SwitchCmd kToggles[] = {
    group::plainSwitch("撤回提示", &GroupCfg::recall_notice_on, SwitchRights::Owner),
    group::plainSwitch("卡片撤回", &GroupCfg::recall_card_on, SwitchRights::Owner),
    group::plainSwitch("链接撤回", &GroupCfg::recall_link_on, SwitchRights::Owner),
    group::plainSwitch("号码撤回", &GroupCfg::recall_num_on, SwitchRights::Owner),
    group::plainSwitch("合并撤回", &GroupCfg::recall_merge_on, SwitchRights::Owner),
    group::plainSwitch("二维码撤回", &GroupCfg::recall_qr_on, SwitchRights::Owner),
};

}  // namespace

bool recallExempt(Engine& eng, const Event& e, const GroupCfgPtr& gc) {
    if (group::isMaster(eng, e) || e.sender.role == "owner" || e.sender.role == "admin") return true;
    if (gc->perm_on && listed(gc->extra_perms, e.user_id)) return true;
    return listed(gc->whitelist, e.user_id);
}

bool hasDigitRun(std::string_view text, int n) {
    int run = 0;
    for (char c : text) {
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run >= n) return true;
    }
    return false;
}

bool isGroupShareCard(std::string_view card) {
    const std::string s = trim(card);
    if (s.empty()) return false;
    const std::string t = toLower(s);
    if (containsAny(t, {"\"qun.share\"", "qun_share", "qunshare"}) || contains(s, "群名片")) return true;
    if (containsAny(t, {"com.tencent.map", "com.tencent.music", "com.netease.cloudmusic", "\"view\":\"location\"",
                        "\"view\":\"music\"", "\"view\":\"contact\"", "\"appid\":100951776", "\"appid\":100497308"}))
        return false;
    if (auto j = parseJson(s); j && j->is_object()) {
        std::string app, view;
        const bool typesOk = readField(*j, "app", app) && readField(*j, "view", view);
        auto meta = j->find("meta");
        const bool metaOk = meta == j->end() || meta->is_null() || meta->is_object();
        if (typesOk && metaOk) {
            const std::string lowerApp = toLower(app);
            const bool hasMeta = meta != j->end() && meta->is_object();
            if (contains(lowerApp, "map") || contains(lowerApp, "music") ||
                (hasMeta && (meta->contains("music") || meta->contains("location"))))
                return false;
            if (hasMeta && meta->contains("group")) return true;
        }
    }
    return containsAny(t, {"\"view\":\"group\"", "\"t\":\"group\"", "com.tencent.group", "troopshare", "join_group",
                           "groupinfo", "\"group_id\"", "\"group_name\""});
}

void execRecall(Engine& eng, const Event& e, const GroupCfgPtr& gc, std::string_view reason) {
    const std::string action = actionOf(*gc);
    logLine("[群事件]", "撤回系统拦截{} 群 {} 用户 {} 处置 {}", reason, e.group_id, e.user_id, action);
    group::Penalty penalty = group::Penalty::None;
    std::string outcome = "已自动撤回";
    const int64_t secs = banSeconds(*gc);
    if (action == "撤回禁言") {
        penalty = group::Penalty::Mute;
        outcome = "已自动撤回并禁言 " + group::fmtDur(std::chrono::seconds(secs));
    } else if (action == "撤回踢出") {
        penalty = group::Penalty::Kick;
        outcome = "已自动撤回并移出本群";
    }
    group::ActReason why{"撤回系统", std::string(reason), 0};
    const std::string shown(reason);
    const group::Sentence s = group::sentence(eng, *gc, e.group_id, e.user_id, shown, why, penalty, secs);
    if (gc->ladder_on && s.strikes > 0) outcome = "已自动撤回，" + s.ladderText();
    std::optional<Message> notice;
    if (s.warning())
        notice = group::warningNotice(e.user_id, shown, s);
    else if (gc->recall_notice_on)
        notice = Message{onebot::textSeg("撤回系统提示\n检测到" + std::string(reason) + "\n"), onebot::atSeg(e.user_id),
                         onebot::textSeg("\n" + outcome)};
    static constexpr group::PunishTexts kTexts{"[撤回系统]", "撤回失败", false, "[撤回系统]", "[撤回系统]", "发送提示失败"};
    group::recallAndPunish(eng, e, s.penalty, s.muteSeconds, kTexts, why, std::move(notice));
}

bool checkRecall(Engine& eng, const Event& e, const GroupCfgPtr& gc, const Message& segments,
                 const QrCheckStarter& startQrCheck) {
    if (!gc->recall_card_on && !gc->recall_link_on && !gc->recall_num_on && !gc->recall_merge_on &&
        !gc->recall_qr_on)
        return false;
    if (recallExempt(eng, e, gc)) return false;
    for (const auto& seg : segments) {
        if (seg.type == "image" && gc->recall_qr_on) {
            std::string ref = seg.data.get("url");
            if (ref.empty()) ref = seg.data.get("file");
            if (!ref.empty() && startQrCheck) startQrCheck(e, gc, ref);
        } else if (seg.type == "forward" && gc->recall_merge_on) {
            execRecall(eng, e, gc, "合并转发消息");
            return true;
        } else if (seg.type == "json" && gc->recall_card_on) {
            std::string card;
            for (const auto& [k, v] : seg.data) card += v;
            if (isGroupShareCard(card)) {
                execRecall(eng, e, gc, "群分享卡片");
                return true;
            }
        }
    }
    std::string text;
    for (const auto& seg : segments)
        if (seg.type == "text") text += seg.data.get("text");
    if (text.empty()) return false;
    if (gc->recall_link_on && hasLink(text)) {
        execRecall(eng, e, gc, "链接");
        return true;
    }
    const int n = gc->num_digits > 0 ? static_cast<int>(std::min<int64_t>(gc->num_digits, 1 << 20)) : 6;
    if (gc->recall_num_on && hasDigitRun(text, n)) {
        execRecall(eng, e, gc, fmt::format("{}位以上号码", n));
        return true;
    }
    return false;
}

namespace {
using group::CommandContext;
using group::Match;

// "设置号码位数x" (the key's declared word).
bool setDigits(const CommandContext& c, std::string_view rest) {
    if (!group::requireOwner(c.actions, c.event)) return true;
    group::setNumber(c.actions, c.event, &GroupCfg::num_digits, trim(rest), [&](int64_t n) {
        return fmt::format("已设置号码位数：{} 位\n消息中出现 {} 位及以上连续数字将触发{}", n, n, actionOf(*c.group));
    });
    return true;
}

// "设置撤回禁言时长" (the key's declared word).
bool setBanTime(const CommandContext& c, std::string_view rest) {
    if (!group::requireOwner(c.actions, c.event)) return true;
    group::setNumber(c.actions, c.event, &GroupCfg::recall_ban_secs, trim(rest), [&](int64_t secs) {
        std::string reply = group::numberReply(core::settingOf(&GroupCfg::recall_ban_secs), secs);
        const std::string action = actionOf(*c.group);
        if (action != "撤回禁言") reply += "（当前撤回操作为：" + action + "，如需启用请发送：设置撤回操作撤回禁言）";
        return reply;
    });
    return true;
}

// "设置撤回操作xx" (the key's declared word and allowed values).
bool setAction(const CommandContext& c, std::string_view rest) {
    Engine& eng = c.actions;
    const Event& e = c.event;
    if (!group::requireOwner(eng, e)) return true;
    const std::string action = trim(rest);
    if (auto ok = core::settingOf(&GroupCfg::recall_action).textValue(action); !ok) {
        eng.reply(e, ok.error().message());
        return true;
    }
    std::string reply = "撤回操作已设置为：仅撤回";
    if (action == "撤回禁言")
        reply = "撤回操作已设置为：撤回+禁言（时长 " + group::fmtDur(std::chrono::seconds(banSeconds(*c.group))) +
                "，可用 设置撤回禁言x 修改）";
    else if (action == "撤回踢出") reply = "撤回操作已设置为：撤回+踢出";
    group::saveCfg(eng, e, [&](GroupCfg& g) { g.recall_action = action; }, reply);
    return true;
}

}  // namespace

bool handleRecallCmd(const group::CommandContext& c) {
    // The setters after the switches, by the words their keys declare, in the order they are recognised.
    static const group::CommandRoute<> kRoutes[] = {
        {group::chatWord(&GroupCfg::num_digits), Match::Prefix, setDigits},
        {group::chatWord(&GroupCfg::recall_ban_secs), Match::Prefix, setBanTime},
        {group::chatWord(&GroupCfg::recall_action), Match::Prefix, setAction},
    };
    return group::handleSwitch(c.actions, c.event, c.group, c.text, kToggles) || group::runRoutes(kRoutes, c);
}

RecallDetection::RecallDetection(Engine& eng, QrCheckOptions qrOptions)
    : eng_(eng), qr_(std::make_unique<QrChecker>(std::move(qrOptions))) {
    qr_->setOnFound([&eng](const Event& e, const GroupCfgPtr& gc, std::string_view reason) {
        execRecall(eng, e, gc, reason);
    });
}

void RecallDetection::Stop() { qr_->stop(); }

void RecallDetection::wire(group::Registry& reg) {
    reg.stage(group::Stage::RecallRules, name(), [this](const group::GroupMessage& m) {
        return checkRecall(eng_, m.event, m.group, m.segments,
                           [this](const Event& ev, const GroupCfgPtr& g, const std::string& ref) {
                               qr_->qrCheckAsync(eng_.link(), ev, g, ref);
                           });
    });
    reg.route(group::Route::Recall, name(), handleRecallCmd);
}

}  // namespace orvinex::moderation
