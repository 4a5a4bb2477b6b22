// Routing of decoded events and automatic handling of requests.

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/json_fields.hpp"
#include "core/log.hpp"
#include "base/strings.hpp"
#include "core/group_store.hpp"
#include "onebot/bot.hpp"

namespace orvinex::onebot {

using core::logDebug;
using core::logErr;
using core::logLine;

void Bot::processEvent(std::string_view frame) {
    Event e;
    processEvent(frame, e);
}

void Bot::processEvent(std::string_view frame, Event& reused) {
    if (!decodeEvent(frame, reused)) return;
    const Event& e = reused;
    if (e.self_id != 0) link_.noteSelfId(e.self_id);
    // What the worker does with each post type; any other is ignored.
    static constexpr std::pair<std::string_view, void (Bot::*)(const Event&)> kPostTypes[] = {
        {"message", &Bot::onMessage},
        {"notice", &Bot::onNotice},
        {"request", &Bot::onRequest},
    };
    // The one catch of an event: a fault here ends this event only.
    try {
        for (const auto& [type, route] : kPostTypes)
            if (e.post_type == type) return (this->*route)(e);
        logDebug("[事件]", "忽略事件 post_type={}", e.post_type);
    } catch (const std::exception& ex) {
        logErr("[异常]", "处理事件时发生错误: {}", ex.what());
    } catch (...) {
        logErr("[异常]", "处理事件时发生错误: {}", "unknown exception");
    }
}

void Bot::onMessage(const Event& e) {
    if (e.message_type == "group") {
        if (routes_.learn) routes_.learn(e);
        if (routes_.groupMessage) routes_.groupMessage(e);
        return;
    }
    // Private messages are not the bot's business.
    if (e.message_type != "private") logDebug("[事件]", "忽略消息 message_type={}", e.message_type);
}

void Bot::onNotice(const Event& e) {
    if (routes_.notice) routes_.notice(e);
}

void Bot::onRequest(const Event& e) {
    auto cfg = cfg_.get();
    if (e.request_type == "group" && e.sub_type == "add") {
        auto gc = groups_.find(e.group_id);
        if (gc && gc->script_on && routes_.joinAudit) scope_.spawn("join-audit", [audit = routes_.joinAudit, e] { audit(e); });
        return;
    }
    if (e.request_type == "group" && e.sub_type == "invite") {
        if (!cfg->group_invite_agree || e.flag.empty()) return;
        agreeGroupInvite(e.user_id, e.group_id, e.flag);
        return;
    }
    if (e.request_type == "friend" && cfg->friend_add_agree) {
        OrderedJson params{{"flag", e.flag}, {"approve", true}};
        calls_.callAsync("set_friend_add_request", params, 8s, [user = e.user_id, comment = e.comment](Result<Json> r) {
            if (!r) {
                logErr("[请求]", "同意好友请求失败: {}", r.error());
                return;
            }
            std::string shown = comment;
            if (countCodePoints(shown) > 40) shown = firstCodePoints(shown, 40) + "…";
            logLine("[请求]", "已自动同意好友请求（{}）{}", user, shown);
        });
    }
}

void Bot::agreeGroupInvite(int64_t inviter, int64_t group, const std::string& flag) {
    inviteAttempt(inviter, group, flag, 0, Error());
}

// One attempt, after its pause; a failure that may pass schedules the next one.
void Bot::inviteAttempt(int64_t inviter, int64_t group, std::string flag, std::size_t i, Error last) {
    const std::size_t attempts = opts_.invitePauses.size();
    if (i >= attempts) {
        logErr("[请求]",
               "同意进群邀请失败（已重试{}次）：服务端始终找不到该待审邀请，可能已在 QQ 端被处理或已失效，请在 QQ "
               "上手动确认（邀请人 {}，群 {}）: {}",
               attempts > 0 ? attempts - 1 : 0, inviter, group, last);
        return;
    }
    // The task's name is the log text of a fault inside it.
    auto attempt = [this, inviter, group, flag, i] {
        if (!link_.online()) return;
        OrderedJson params{{"flag", flag}, {"sub_type", "invite"}, {"approve", true}, {"count", 200}};
        auto r = calls_.callAPIData("set_group_add_request", params, 8s);
        if (r) {
            if (i == 0)
                logLine("[请求]", "已自动同意进群邀请（邀请人 {}，群 {}）", inviter, group);
            else
                logLine("[请求]", "已自动同意进群邀请（第{}次重试成功，邀请人 {}，群 {}）", i, inviter, group);
            scope_.spawn("refresh-lists", [this] { actions_.refreshLists(); });
            return;
        }
        const std::string& text = r.error().message();
        if (contains(text, "120162007") || contains(toLower(text), "already deleted")) {
            logLine("[请求]", "进群邀请已被处理（邀请人 {}，群 {}）", inviter, group);
            return;
        }
        auto joined = actions_.joinedGroups();
        if (std::find(joined.begin(), joined.end(), group) != joined.end()) {
            logLine("[请求]", "机器号已在群 {}，忽略失效的进群邀请（邀请人 {}）", group, inviter);
            return;
        }
        inviteAttempt(inviter, group, flag, i + 1, r.error());
    };
    const auto pause = opts_.invitePauses[i];
    if (pause.count() <= 0) scope_.spawn("同意进群邀请时发生错误", std::move(attempt));
    else scope_.after(pause, "同意进群邀请时发生错误", std::move(attempt));
}

}  // namespace orvinex::onebot
