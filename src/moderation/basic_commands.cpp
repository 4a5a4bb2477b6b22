#include "moderation/basic_commands.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/lists.hpp"
#include "base/strings.hpp"
#include "core/log.hpp"
#include "group/peer_errors.hpp"
#include "group/pipeline.hpp"
#include "group/rights.hpp"
#include "group/switches.hpp"
#include "group/word_commands.hpp"

namespace orvinex::moderation {

using namespace std::chrono_literals;
using core::logErr;
using core::logLine;
using core::GroupCfg;
using group::CommandContext;
using group::fmtDur;
using group::Match;
using group::requireManager;
using group::requireOwner;

namespace {



// Messages sent by the owner or an admin (as recorded when they were sent) are never recalled.
bool privilegedRole(const std::string& role) { return role == "owner" || role == "admin"; }

// Walks the records from newest to oldest and collects the ids of those taken, at most `limit`.
std::vector<MsgRec> collectNewest(const std::vector<MsgRec>& recs, std::size_t limit,
                                  const std::function<bool(const MsgRec&)>& take) {
    std::vector<MsgRec> out;
    for (auto it = recs.rbegin(); it != recs.rend() && out.size() < limit; ++it)
        if (take(*it)) out.push_back(*it);
    return out;
}

std::string joinFrom(const std::vector<std::string>& words, std::size_t first) {
    std::string out;
    for (std::size_t i = first; i < words.size(); ++i) out += words[i];
    return out;
}

using Buf = std::shared_ptr<MsgBuf>;

// Refuses, in plain words, an action on the group's owner (known from their messages): no
// bot may mute or kick the owner.
bool refusedForOwner(const Buf& buf, const CommandContext& c, int64_t x, std::string_view verb) {
    if (buf->newestOf(c.groupId(), x).role != "owner") return false;
    c.reply(fmt::format("无法{}管理员或群主", verb));
    return true;
}

// "踢@x" and "踢黑@x".
bool kick(const Buf& buf, const CommandContext& c, std::string_view arg, bool blacklist) {
    auto x = group::parseAt(arg);
    if (!x) return false;
    if (!requireManager(c.actions, c.event, c.group)) return true;
    if (refusedForOwner(buf, c, *x, "踢出")) return true;
    if (blacklist && !listed(c.group->blacklist, *x)) {
        auto saved = c.actions.groups().commit(c.groupId(), [&](GroupCfg& g) {
            if (!listed(g.blacklist, *x)) g.blacklist.push_back(*x);
        });
        if (!saved) logErr("[配置]", "保存失败: {}", saved.error());
    }
    // The blacklist, not OneBot's refusal flag, keeps the member out.
    c.actions.act(group::kickAct(c.groupId(), *x, c.why()), [reply = c.later(), group = c.groupId(), x = *x, blacklist,
                                              who = c.actions.memberLabel(c.groupId(), *x)](Result<Json> r) {
        if (!r) {
            logErr("[踢出]", "失败 群 {} 用户 {}: {}", group, x, r.error());
            reply(group::peerFailureText("踢出", r.error()));
            return;
        }
        logLine("[群事件]", "已踢出 群 {} 用户 {}", group, x);
        reply(blacklist ? fmt::format("已踢出 {} 并加入本群黑名单", who) : fmt::format("已踢出 {}", who));
    });
    return true;
}

// "撤回@x 条数": the member's newest buffered messages.
bool recallMember(const Buf& buf, const CommandContext& c, std::string_view arg) {
    const auto words = fields(arg);
    if (words.empty()) return false;
    auto x = group::parseAt(words[0]);
    if (!x) return false;
    if (words.size() < 2) {
        c.reply("用法：撤回@x 条数（如：撤回@123 3）");
        return true;
    }
    if (!requireManager(c.actions, c.event, c.group)) return true;
    auto count = parseInt64(joinFrom(words, 1));
    if (!count || *count < 1) {
        c.reply("条数需为正整数，如：撤回@123 3");
        return true;
    }
    const std::size_t limit = std::min<std::size_t>(static_cast<std::size_t>(*count), kCommandRecallCap);
    const auto ids = collectNewest(buf->list(c.groupId()), limit, [&](const MsgRec& r) {
        return r.uid == *x && r.mid != c.event.message_id && !privilegedRole(r.role) &&
               !listed(c.group->whitelist, r.uid);
    });
    if (ids.empty()) {
        c.reply(fmt::format("缓冲区内没有 {} 的可撤回消息\n（仅记录启动后的消息，群主/管理员/白名单消息除外）", *x));
        return true;
    }
    deleteMsgs(c.actions, c.event, ids, c.why(),
               [reply = c.later(), who = c.actions.memberLabel(c.groupId(), *x), n = ids.size()](std::size_t deleted) {
                   reply(fmt::format("已撤回 {} 的消息 {}/{} 条", who, deleted, n));
               });
    return true;
}

// "撤以上N": the newest messages of ordinary members above the command.
bool recallUpward(const Buf& buf, const CommandContext& c, std::string_view arg) {
    auto n = parseInt64(trimView(arg));
    if (!n || *n < 1) return false;
    if (!requireManager(c.actions, c.event, c.group)) return true;
    const std::size_t limit = std::min<std::size_t>(static_cast<std::size_t>(*n), kCommandRecallCap);
    const auto ids = collectNewest(buf->list(c.groupId()), limit, [&](const MsgRec& r) {
        return r.mid != c.event.message_id && !privilegedRole(r.role) && !listed(c.group->whitelist, r.uid);
    });
    if (ids.empty()) {
        c.reply("上方没有可撤回的普通成员消息");
        return true;
    }
    deleteMsgs(c.actions, c.event, ids, c.why(), [reply = c.later(), n = ids.size()](std::size_t deleted) {
        reply(fmt::format("已从本条指令向上撤回成员消息 {}/{} 条", deleted, n));
    });
    return true;
}

// The leave and kick recall switches.
const group::SwitchCmd kRecallSwitches[] = {
    {"开退群撤回", "关退群撤回", &GroupCfg::leave_recall_on, group::SwitchRights::Owner, "退群撤回当前已开",
     "退群撤回当前已关", "已开启退群撤回\n成员退群/被踢时自动撤回其最近10条消息\n（仅记录开启后产生的消息）",
     "已关闭退群撤回"},
    {"开被踢撤回", "关被踢撤回", &GroupCfg::kick_recall_on, group::SwitchRights::Owner, "被踢撤回当前已开",
     "被踢撤回当前已关", "已开启被踢撤回\n成员退群/被踢时自动撤回其最近10条消息\n（仅记录开启后产生的消息）",
     "已关闭被踢撤回"},
};

bool toggleRecall(const Buf&, const CommandContext& c, std::string_view) {
    return group::handleSwitch(c.actions, c.event, c.group, c.text, kRecallSwitches);
}

// "禁言@x 时间": a bare number means minutes.
bool mute(const Buf& buf, const CommandContext& c, std::string_view arg) {
    const auto words = fields(arg);
    if (words.empty()) return false;
    auto x = group::parseAt(words[0]);
    if (!x) return false;
    if (words.size() < 2) {
        c.reply("用法：禁言@x 时间（默认分钟，如：禁言@x 10、也可 10分钟 / 2小时 / 1天）");
        return true;
    }
    if (!requireManager(c.actions, c.event, c.group)) return true;
    auto secs = group::parseMuteDurMin(joinFrom(words, 1));
    if (!secs) {
        c.reply("时长格式：纯数字为分钟，也可用 10分钟 / 2小时 / 1天");
        return true;
    }
    if (refusedForOwner(buf, c, *x, "禁言")) return true;
    c.actions.act(group::muteAct(c.groupId(), *x, *secs, c.why()), [reply = c.later(), group = c.groupId(), x = *x, secs = *secs,
                                                    who = c.actions.memberLabel(c.groupId(), *x)](Result<Json> r) {
        if (!r) {
            logErr("[禁言]", "失败 群 {} 用户 {}: {}", group, x, r.error());
            reply(group::peerFailureText("禁言", r.error()));
            return;
        }
        const std::string dur = fmtDur(std::chrono::seconds(secs));
        logLine("[群事件]", "已禁言 群 {} 用户 {} {}", group, x, dur);
        reply(fmt::format("已禁言 {} {}", who, dur));
    });
    return true;
}

// "解禁@x".
bool unmute(const Buf&, const CommandContext& c, std::string_view arg) {
    auto x = group::parseAt(arg);
    if (!x) return false;
    if (!requireManager(c.actions, c.event, c.group)) return true;
    c.actions.act(group::muteAct(c.groupId(), *x, 0, c.why()), [reply = c.later(), group = c.groupId(), x = *x,
                                                who = c.actions.memberLabel(c.groupId(), *x)](Result<Json> r) {
        if (!r) {
            logErr("[解禁]", "失败 群 {} 用户 {}: {}", group, x, r.error());
            reply(group::peerFailureText("解禁", r.error()));
            return;
        }
        logLine("[群事件]", "已解禁 群 {} 用户 {}", group, x);
        reply(fmt::format("已解禁 {}", who));
    });
    return true;
}

// "全体禁言" / "全体解禁".
bool wholeBan(const CommandContext& c, bool enable) {
    if (!requireManager(c.actions, c.event, c.group)) return true;
    c.actions.act(group::wholeMuteAct(c.groupId(), enable, c.why()), [reply = c.later(), group = c.groupId(), enable](Result<Json> r) {
        if (!r) {
            logErr("[禁言]", "{}失败 群 {}: {}", enable ? "全体禁言" : "全体解禁", group, r.error());
            reply(group::peerFailureText(enable ? "全体禁言" : "全体解禁", r.error()));
            return;
        }
        logLine("[群事件]", "{} 群 {}", enable ? "已开启全体禁言" : "已关闭全体禁言", group);
        reply(enable ? "已开启全体禁言" : "已关闭全体禁言");
    });
    return true;
}

// The commands in the order they are recognised; the first whose word matches decides.
constexpr group::CommandRoute<const Buf> kRoutes[] = {
    {"踢黑", Match::Prefix, [](const Buf& buf, const CommandContext& c, std::string_view a) { return kick(buf, c, a, true); }},
    {"踢", Match::Prefix, [](const Buf& buf, const CommandContext& c, std::string_view a) { return kick(buf, c, a, false); }},
    {"撤回", Match::Prefix, recallMember},
    {"撤以上", Match::Prefix, recallUpward},
    {"开退群撤回", Match::Whole, toggleRecall},
    {"关退群撤回", Match::Whole, toggleRecall},
    {"开被踢撤回", Match::Whole, toggleRecall},
    {"关被踢撤回", Match::Whole, toggleRecall},
    {"禁言", Match::Prefix, mute},
    {"解禁", Match::Prefix, unmute},
    {"全体禁言", Match::Whole, [](const Buf&, const CommandContext& c, std::string_view) { return wholeBan(c, true); }},
    {"全体解禁", Match::Whole, [](const Buf&, const CommandContext& c, std::string_view) { return wholeBan(c, false); }},
};

}  // namespace

bool handleBasicCmd(const group::CommandContext& c, const std::shared_ptr<MsgBuf>& buf) {
    return group::runRoutes(kRoutes, buf, c);
}

namespace {
// Counts the answers of a run of recalls; the last one reports.
struct RecallRun {
    std::mutex mu;
    std::vector<int64_t> done;
    std::size_t left = 0;
};

void recallEach(Engine& eng, int64_t group, const std::vector<MsgRec>& recs, const group::ActReason& why,
                std::function<void(int64_t id, const Result<Json>&)> logOne,
                std::function<void(std::size_t deleted)> finished) {
    auto run = std::make_shared<RecallRun>();
    run->left = recs.size();
    for (const MsgRec& rec : recs) {
        const int64_t id = rec.mid;
        eng.act(group::recallAct(group, id, rec.uid, why),
                [run, id, logOne, finished](Result<Json> r) {
                    logOne(id, r);
                    std::size_t deleted = 0;
                    {
                        std::lock_guard lock(run->mu);
                        if (r) run->done.push_back(id);
                        if (--run->left > 0) return;
                        deleted = run->done.size();
                    }
                    if (finished) finished(deleted);
                });
    }
}
}  // namespace

void deleteMsgs(Engine& eng, const Event& e, const std::vector<MsgRec>& recs, const group::ActReason& why,
                std::function<void(std::size_t deleted)> done) {
    const int64_t group = e.group_id;
    recallEach(eng, group, recs, why,
               [group](int64_t id, const Result<Json>& r) {
                   if (!r) logErr("[撤回]", "失败 群 {} 消息 {}: {}", group, id, r.error());
                   else logLine("[撤回]", "已撤回 群 {} 消息 {}（指令）", group, id);
               },
               std::move(done));
}

void recallLeaverMsgs(Engine& eng, const std::shared_ptr<MsgBuf>& buf, const GroupCfgPtr& gc, int64_t group,
                      int64_t member, std::size_t n) {
    if (!gc || listed(gc->whitelist, member)) return;
    const auto ids = collectNewest(buf->list(group), n, [&](const MsgRec& r) {
        return r.uid == member && !privilegedRole(r.role);
    });
    if (ids.empty()) return;
    recallEach(eng, group, ids, {"退群撤回", "", 0},
               [group, member](int64_t id, const Result<Json>& r) {
                   if (!r) logErr("[退群撤回]", "失败 群 {} 消息 {}: {}", group, id, r.error());
                   else logLine("[撤回]", "已撤回 群 {} 消息 {}（成员 {} 退群/被踢）", group, id, member);
               },
               [group, member, total = ids.size()](std::size_t deleted) {
                   logLine("[群事件]", "退群/被踢撤回 群 {} 用户 {} 完成 {}/{} 条", group, member, deleted, total);
               });
}

void BasicCommands::wire(group::Registry& reg) {
    reg.observe(group::Stage::Buffer, name(), [buf = buf_](const group::GroupMessage& m) {
        buf->push(m.groupId(), m.userId(), m.event.message_id, m.event.sender.role, m.senderName());
    });
    reg.claim(reg.services.recentMemberName, name(),
              [buf = buf_](int64_t group, int64_t user) { return buf->newestOf(group, user).name; });
    reg.claim(reg.services.removeMids, name(),
              [buf = buf_](int64_t group, const std::vector<int64_t>& ids) { buf->removeMids(group, ids); });
    reg.route(group::Route::Basic, name(),
              [buf = buf_](const group::CommandContext& c) { return handleBasicCmd(c, buf); });
}

}  // namespace orvinex::moderation
