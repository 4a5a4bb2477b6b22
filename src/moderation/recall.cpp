#include "moderation/recall.hpp"

#include <algorithm>

#include <re2/re2.h>

#include "core/log.hpp"
#include "base/json_fields.hpp"
#include "base/lists.hpp"
#include "base/strings.hpp"
#include "group/pipeline.hpp"
#include "group/word_commands.hpp"
#include "moderation/permissions.hpp"

namespace orvinex::moderation {

using namespace std::chrono_literals;
using core::logErr;
using core::logLine;
using core::GroupCfg;

namespace {

const RE2& linkPattern() {
    static const RE2 pattern(
        R"((?i)(?:https?://|www\.)\S+|[\p{Han}a-z0-9-]+(?:\.[\p{Han}a-z0-9-]+)*\.(?:com|cn|net|org|cc|top|xyz|vip|shop|site|online|tech|club|fun|icu|me|tv|io|ai|app|info|biz|pro|link|click|space|store|live|ltd|group|pub|art|one|video|red|pw|asia|hk|tw|kr|jp|us|uk|de|ru|moe|so|in|co|win|wang|xin|game|fans|city|cool|run|today|photo|pics|wiki|gov|edu)(?:/[^\s，。、！？!？【】\[\]「」]*)?)");
    return pattern;
}


std::string actionOf(const GroupCfg& g) {
    std::string a = trim(g.recall_action);
    return a == "撤回禁言" || a == "撤回踢出" ? a : "撤回";
}

int64_t banSeconds(const GroupCfg& g) { return g.recall_ban_secs > 0 ? g.recall_ban_secs : 600; }

bool containsAny(std::string_view s, std::initializer_list<std::string_view> needles) {
    for (auto n : needles)
        if (s.find(n) != std::string_view::npos) return true;
    return false;
}

struct Toggle {
    std::string_view on, off, name;
    bool GroupCfg::*field;
};
const Toggle kToggles[] = {
    {"开撤回提示", "关撤回提示", "撤回提示", &GroupCfg::recall_notice_on},
    {"开卡片撤回", "关卡片撤回", "卡片撤回", &GroupCfg::recall_card_on},
    {"开链接撤回", "关链接撤回", "链接撤回", &GroupCfg::recall_link_on},
    {"开号码撤回", "关号码撤回", "号码撤回", &GroupCfg::recall_num_on},
    {"开合并撤回", "关合并撤回", "合并撤回", &GroupCfg::recall_merge_on},
    {"开二维码撤回", "关二维码撤回", "二维码撤回", &GroupCfg::recall_qr_on},
};

}  // namespace

bool recallExempt(Bot& bot, const Event& e, const GroupCfgPtr& gc) {
    if (isMaster(bot, e) || e.sender.role == "owner" || e.sender.role == "admin") return true;
    if (gc->perm_on && listed(gc->extra_perms, e.user_id)) return true;
    return listed(gc->whitelist, e.user_id);
}

bool hasLink(std::string_view text) { return RE2::PartialMatch(text, linkPattern()); }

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

void execRecall(Bot& bot, const Event& e, const GroupCfgPtr& gc, std::string_view reason) {
    const std::string action = actionOf(*gc);
    if (auto r = bot.callAPIData("delete_msg", OrderedJson{{"message_id", e.message_id}}, 8s); !r) {
        logErr("[撤回系统]", "撤回失败 群 {} 消息 {}: {}", e.group_id, e.message_id, r.error());
    } else if (bot.removeMids) {
        bot.removeMids(e.group_id, {e.message_id});
    }
    ++bot.recalled;
    logLine("[群事件]", "撤回系统拦截{} 群 {} 用户 {} 处置 {}", reason, e.group_id, e.user_id, action);

    std::string outcome = "已自动撤回";
    if (action == "撤回禁言") {
        const int64_t secs = banSeconds(*gc);
        OrderedJson p{{"group_id", e.group_id}, {"user_id", e.user_id}, {"duration", secs}};
        if (auto r = bot.callAPIData("set_group_ban", p, 8s); !r)
            logErr("[撤回系统]", "禁言失败 群 {} 用户 {}: {}", e.group_id, e.user_id, r.error());
        else
            logLine("[群事件]", "已禁言 群 {} 用户 {} {} 秒", e.group_id, e.user_id, secs);
        outcome = "已自动撤回并禁言 " + fmtDur(std::chrono::seconds(secs));
    } else if (action == "撤回踢出") {
        if (auto r = bot.kickMember(e.group_id, e.user_id); !r)
            logErr("[撤回系统]", "踢出失败 群 {} 用户 {}: {}", e.group_id, e.user_id, r.error());
        else
            logLine("[群事件]", "已踢出 群 {} 用户 {}", e.group_id, e.user_id);
        outcome = "已自动撤回并移出本群";
    }

    if (gc->recall_notice_on) {
        Message notice{onebot::textSeg("撤回系统提示\n检测到" + std::string(reason) + "\n"), onebot::atSeg(e.user_id),
                       onebot::textSeg("\n" + outcome)};
        auto sent = bot.sendGroup(e.group_id, std::move(notice));
        if (!sent) {
            logErr("[撤回系统]", "发送提示失败 群 {}: {}", e.group_id, sent.error());
            return;
        }
        bot.scheduleSelfRecall(e.group_id, *sent);
    }
}

bool checkRecall(Bot& bot, const Event& e, const GroupCfgPtr& gc, const Message& segments,
                 const QrCheckStarter& startQrCheck) {
    if (!gc->recall_card_on && !gc->recall_link_on && !gc->recall_num_on && !gc->recall_merge_on &&
        !gc->recall_qr_on)
        return false;
    if (recallExempt(bot, e, gc)) return false;
    for (const auto& seg : segments) {
        if (seg.type == "image" && gc->recall_qr_on) {
            std::string ref = seg.data.get("url");
            if (ref.empty()) ref = seg.data.get("file");
            if (!ref.empty() && startQrCheck) startQrCheck(e, gc, ref);
        } else if (seg.type == "forward" && gc->recall_merge_on) {
            execRecall(bot, e, gc, "合并转发消息");
            return true;
        } else if (seg.type == "json" && gc->recall_card_on) {
            std::string card;
            for (const auto& [k, v] : seg.data) card += v;
            // The card arrives as the raw text of a JSON string, escapes included: read it as
            // the document it is, so its quoted keys can be recognised.
            if (auto unescaped = parseJson("\"" + card + "\""); unescaped && unescaped->is_string())
                card = unescaped->get<std::string>();
            if (isGroupShareCard(card)) {
                execRecall(bot, e, gc, "群分享卡片");
                return true;
            }
        }
    }
    std::string text;
    for (const auto& seg : segments)
        if (seg.type == "text") text += seg.data.get("text");
    if (text.empty()) return false;
    if (gc->recall_link_on && hasLink(text)) {
        execRecall(bot, e, gc, "链接");
        return true;
    }
    const int n = gc->num_digits > 0 ? static_cast<int>(std::min<int64_t>(gc->num_digits, 1 << 20)) : 6;
    if (gc->recall_num_on && hasDigitRun(text, n)) {
        execRecall(bot, e, gc, fmt::format("{}位以上号码", n));
        return true;
    }
    return false;
}

bool handleRecallCmd(Bot& bot, const Event& e, const GroupCfgPtr& gc, const std::string& text) {
    for (const auto& t : kToggles) {
        if (text != t.on && text != t.off) continue;
        if (!requireOwner(bot, e)) return true;
        const bool want = text == t.on;
        const std::string name(t.name);
        if ((*gc).*t.field == want) {
            bot.reply(e, name + (want ? "当前已开" : "当前已关"));
            return true;
        }
        group::saveCfg(bot, e, [&](GroupCfg& c) { c.*t.field = want; }, (want ? "已开启" : "已关闭") + name);
        return true;
    }
    auto rest = [&](std::string_view word) -> std::optional<std::string> {
        if (!std::string_view(text).starts_with(word)) return std::nullopt;
        return trim(std::string_view(text).substr(word.size()));
    };
    if (auto arg = rest("设置号码位数")) {
        if (!requireOwner(bot, e)) return true;
        auto n = parseInt64(*arg);
        if (!n || *n < 4 || *n > 15) {
            bot.reply(e, "用法：设置号码位数x（4-15，消息中出现该位数及以上连续数字将触发处理）");
            return true;
        }
        group::saveCfg(bot, e, [&](GroupCfg& c) { c.num_digits = *n; },
                       fmt::format("已设置号码位数：{} 位\n消息中出现 {} 位及以上连续数字将触发{}", *n, *n, actionOf(*gc)));
        return true;
    }
    if (auto arg = rest("设置撤回禁言")) {
        if (!requireOwner(bot, e)) return true;
        auto secs = group::parseMuteDuration(*arg);
        if (!secs) {
            bot.reply(e, "用法：设置撤回禁言600（数字单位为秒，也可用 10分钟 / 2小时 / 1天）");
            return true;
        }
        std::string reply = "撤回禁言时长已设置为 " + fmtDur(std::chrono::seconds(*secs));
        const std::string action = actionOf(*gc);
        if (action != "撤回禁言") reply += "（当前撤回操作为：" + action + "，如需启用请发送：设置撤回操作撤回禁言）";
        group::saveCfg(bot, e, [&](GroupCfg& c) { c.recall_ban_secs = *secs; }, reply);
        return true;
    }
    if (auto arg = rest("设置撤回操作")) {
        if (!requireOwner(bot, e)) return true;
        std::string reply;
        if (*arg == "撤回") reply = "撤回操作已设置为：仅撤回";
        else if (*arg == "撤回禁言")
            reply = "撤回操作已设置为：撤回+禁言（时长 " + fmtDur(std::chrono::seconds(banSeconds(*gc))) +
                    "，可用 设置撤回禁言x 修改）";
        else if (*arg == "撤回踢出") reply = "撤回操作已设置为：撤回+踢出";
        else {
            bot.reply(e, "用法：设置撤回操作xx\nxx 支持：撤回 / 撤回禁言 / 撤回踢出");
            return true;
        }
        const std::string action = *arg;
        group::saveCfg(bot, e, [&](GroupCfg& c) { c.recall_action = action; }, reply);
        return true;
    }
    return false;
}

void wireRecall(Bot& bot, group::Pipeline& pipeline, QrCheckStarter startQrCheck) {
    pipeline.steps.checkRecall = [&bot, start = std::move(startQrCheck)](const Event& e, const GroupCfgPtr& gc,
                                                                          const Message& segments) {
        return checkRecall(bot, e, gc, segments, start);
    };
    pipeline.setRoute("handleRecallCmd", [&bot](const Event& e, const GroupCfgPtr& gc, const std::string& text) {
        return handleRecallCmd(bot, e, gc, text);
    });
}

}  // namespace orvinex::moderation
