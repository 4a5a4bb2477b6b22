#include "moderation/basic_commands.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <string_view>

#include "core/log.hpp"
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

constexpr auto kApiTimeout = 8s;


// Messages sent by the owner or an admin (as recorded when they were sent) are never recalled.
bool privilegedRole(const std::string& role) { return role == "owner" || role == "admin"; }

// Walks the records from newest to oldest and collects the ids of those taken, at most `limit`.
std::vector<int64_t> collectNewest(const std::vector<MsgRec>& recs, std::size_t limit,
                                   const std::function<bool(const MsgRec&)>& take) {
    std::vector<int64_t> out;
    for (auto it = recs.rbegin(); it != recs.rend() && out.size() < limit; ++it)
        if (take(*it)) out.push_back(it->mid);
    return out;
}

std::string joinFrom(const std::vector<std::string>& words, std::size_t first) {
    std::string out;
    for (std::size_t i = first; i < words.size(); ++i) out += words[i];
    return out;
}

// One command being handled.
struct Cmd {
    Bot& bot;
    MsgBuf& buf;
    const Event& e;
    const GroupCfgPtr& gc;

    int64_t group() const { return e.group_id; }
    void reply(const std::string& text) const { bot.reply(e, text); }
};

// "踢@x" and "踢黑@x".
bool kick(Cmd& c, std::string_view arg, bool blacklist) {
    auto x = group::parseAt(arg);
    if (!x) return false;
    if (!requireManager(c.bot, c.e, c.gc)) return true;
    if (blacklist && !listed(c.gc->blacklist, *x)) {
        auto saved = c.bot.groups().update(c.group(), [&](GroupCfg& g) {
            if (!listed(g.blacklist, *x)) g.blacklist.push_back(*x);
        });
        if (!saved) logErr("[配置]", "保存失败: {}", saved.error());
    }
    // The blacklist, not OneBot's refusal flag, keeps the member out.
    if (auto r = c.bot.kickMember(c.group(), *x); !r) {
        logErr("[踢出]", "失败 群 {} 用户 {}: {}", c.group(), *x, r.error());
        c.reply("踢出失败：" + r.error().message());
        return true;
    }
    logLine("[群事件]", "已踢出 群 {} 用户 {}", c.group(), *x);
    c.reply(blacklist ? fmt::format("已踢出 {} 并加入本群黑名单", *x) : fmt::format("已踢出 {}", *x));
    return true;
}

// "撤回@x 条数": the member's newest buffered messages.
bool recallMember(Cmd& c, std::string_view arg) {
    const auto words = fields(arg);
    if (words.empty()) return false;
    auto x = group::parseAt(words[0]);
    if (!x) return false;
    if (words.size() < 2) {
        c.reply("用法：撤回@x 条数（如：撤回@123 3）");
        return true;
    }
    if (!requireManager(c.bot, c.e, c.gc)) return true;
    auto count = parseInt64(joinFrom(words, 1));
    if (!count || *count < 1) {
        c.reply("条数需为正整数，如：撤回@123 3");
        return true;
    }
    const std::size_t limit = std::min<std::size_t>(static_cast<std::size_t>(*count), kCommandRecallCap);
    const auto ids = collectNewest(c.buf.list(c.group()), limit, [&](const MsgRec& r) {
        return r.uid == *x && r.mid != c.e.message_id && !privilegedRole(r.role) && !listed(c.gc->whitelist, r.uid);
    });
    if (ids.empty()) {
        c.reply(fmt::format("缓冲区内没有 {} 的可撤回消息\n（仅记录启动后的消息，群主/管理员/白名单消息除外）", *x));
        return true;
    }
    const std::size_t deleted = deleteMsgs(c.bot, c.buf, c.e, ids);
    c.reply(fmt::format("已撤回 {} 的消息 {}/{} 条", *x, deleted, ids.size()));
    return true;
}

// "撤以上N": the newest messages of ordinary members above the command.
bool recallUpward(Cmd& c, std::string_view arg) {
    auto n = parseInt64(trimView(arg));
    if (!n || *n < 1) return false;
    if (!requireManager(c.bot, c.e, c.gc)) return true;
    const std::size_t limit = std::min<std::size_t>(static_cast<std::size_t>(*n), kCommandRecallCap);
    const auto ids = collectNewest(c.buf.list(c.group()), limit, [&](const MsgRec& r) {
        return r.mid != c.e.message_id && !privilegedRole(r.role) && !listed(c.gc->whitelist, r.uid);
    });
    if (ids.empty()) {
        c.reply("上方没有可撤回的普通成员消息");
        return true;
    }
    const std::size_t deleted = deleteMsgs(c.bot, c.buf, c.e, ids);
    c.reply(fmt::format("已从本条指令向上撤回成员消息 {}/{} 条", deleted, ids.size()));
    return true;
}

// The leave and kick recall switches.
struct RecallSwitch {
    bool GroupCfg::*field;
    std::string_view name;
};
constexpr RecallSwitch kLeaveRecall{&GroupCfg::leave_recall_on, "退群撤回"};
constexpr RecallSwitch kKickRecall{&GroupCfg::kick_recall_on, "被踢撤回"};

bool toggleRecall(Cmd& c, const RecallSwitch& s, bool want) {
    if (!requireOwner(c.bot, c.e)) return true;
    const std::string name(s.name);
    if ((*c.gc).*s.field == want) {
        c.reply(name + (want ? "当前已开" : "当前已关"));
        return true;
    }
    group::saveCfg(c.bot, c.e, [&](GroupCfg& g) { g.*s.field = want; },
                   want ? "已开启" + name + "\n成员退群/被踢时自动撤回其最近10条消息\n（仅记录开启后产生的消息）"
                        : "已关闭" + name);
    return true;
}

// "禁言@x 时间": a bare number means minutes.
bool mute(Cmd& c, std::string_view arg) {
    const auto words = fields(arg);
    if (words.empty()) return false;
    auto x = group::parseAt(words[0]);
    if (!x) return false;
    if (words.size() < 2) {
        c.reply("用法：禁言@x 时间（默认分钟，如：禁言@x 10、也可 10分钟 / 2小时 / 1天）");
        return true;
    }
    if (!requireManager(c.bot, c.e, c.gc)) return true;
    auto secs = group::parseMuteDurMin(joinFrom(words, 1));
    if (!secs) {
        c.reply("时长格式：纯数字为分钟，也可用 10分钟 / 2小时 / 1天");
        return true;
    }
    auto r = c.bot.callAPIData("set_group_ban", OrderedJson{{"group_id", c.group()}, {"user_id", *x}, {"duration", *secs}},
                               kApiTimeout);
    if (!r) {
        logErr("[禁言]", "失败 群 {} 用户 {}: {}", c.group(), *x, r.error());
        c.reply("禁言失败：" + r.error().message());
        return true;
    }
    const std::string dur = fmtDur(std::chrono::seconds(*secs));
    logLine("[群事件]", "已禁言 群 {} 用户 {} {}", c.group(), *x, dur);
    c.reply(fmt::format("已禁言 {} {}", *x, dur));
    return true;
}

// "解禁@x".
bool unmute(Cmd& c, std::string_view arg) {
    auto x = group::parseAt(arg);
    if (!x) return false;
    if (!requireManager(c.bot, c.e, c.gc)) return true;
    auto r = c.bot.callAPIData("set_group_ban", OrderedJson{{"group_id", c.group()}, {"user_id", *x}, {"duration", 0}},
                               kApiTimeout);
    if (!r) {
        logErr("[解禁]", "失败 群 {} 用户 {}: {}", c.group(), *x, r.error());
        c.reply("解禁失败：" + r.error().message());
        return true;
    }
    logLine("[群事件]", "已解禁 群 {} 用户 {}", c.group(), *x);
    c.reply(fmt::format("已解禁 {}", *x));
    return true;
}

// "全体禁言" / "全体解禁".
bool wholeBan(Cmd& c, bool enable) {
    if (!requireManager(c.bot, c.e, c.gc)) return true;
    auto r = c.bot.callAPIData("set_group_whole_ban", OrderedJson{{"group_id", c.group()}, {"enable", enable}},
                               kApiTimeout);
    if (!r) {
        logErr("[禁言]", "{}失败 群 {}: {}", enable ? "全体禁言" : "全体解禁", c.group(), r.error());
        c.reply((enable ? "全体禁言失败：" : "全体解禁失败：") + r.error().message());
        return true;
    }
    logLine("[群事件]", "{} 群 {}", enable ? "已开启全体禁言" : "已关闭全体禁言", c.group());
    c.reply(enable ? "已开启全体禁言" : "已关闭全体禁言");
    return true;
}

// The commands in the order they are recognised; the first whose word matches decides.
struct Route {
    std::string_view word;
    bool prefix;  // the text starts with the word (the rest is the argument), else the whole text
    bool (*run)(Cmd& c, std::string_view arg);
};
constexpr Route kRoutes[] = {
    {"踢黑", true, [](Cmd& c, std::string_view a) { return kick(c, a, true); }},
    {"踢", true, [](Cmd& c, std::string_view a) { return kick(c, a, false); }},
    {"撤回", true, recallMember},
    {"撤以上", true, recallUpward},
    {"开退群撤回", false, [](Cmd& c, std::string_view) { return toggleRecall(c, kLeaveRecall, true); }},
    {"关退群撤回", false, [](Cmd& c, std::string_view) { return toggleRecall(c, kLeaveRecall, false); }},
    {"开被踢撤回", false, [](Cmd& c, std::string_view) { return toggleRecall(c, kKickRecall, true); }},
    {"关被踢撤回", false, [](Cmd& c, std::string_view) { return toggleRecall(c, kKickRecall, false); }},
    {"禁言", true, mute},
    {"解禁", true, unmute},
    {"全体禁言", false, [](Cmd& c, std::string_view) { return wholeBan(c, true); }},
    {"全体解禁", false, [](Cmd& c, std::string_view) { return wholeBan(c, false); }},
};

}  // namespace

bool handleBasicCmd(Bot& bot, MsgBuf& buf, const Event& e, const GroupCfgPtr& gc, const std::string& text) {
    Cmd c{bot, buf, e, gc};
    const std::string_view t = text;
    for (const auto& route : kRoutes) {
        if (route.prefix ? t.starts_with(route.word) : t == route.word)
            return route.run(c, route.prefix ? t.substr(route.word.size()) : std::string_view());
    }
    return false;
}

std::size_t deleteMsgs(Bot& bot, MsgBuf& buf, const Event& e, const std::vector<int64_t>& ids) {
    std::vector<int64_t> done;
    for (int64_t id : ids) {
        if (auto r = bot.callAPIData("delete_msg", OrderedJson{{"message_id", id}}, kApiTimeout); !r) {
            logErr("[撤回]", "失败 群 {} 消息 {}: {}", e.group_id, id, r.error());
            continue;
        }
        logLine("[撤回]", "已撤回 群 {} 消息 {}（指令）", e.group_id, id);
        done.push_back(id);
    }
    if (!done.empty()) buf.removeMids(e.group_id, done);
    return done.size();
}

void recallLeaverMsgs(Bot& bot, MsgBuf& buf, const GroupCfgPtr& gc, int64_t group, int64_t member, std::size_t n) {
    try {
        if (!gc || listed(gc->whitelist, member)) return;
        const auto ids = collectNewest(buf.list(group), n, [&](const MsgRec& r) {
            return r.uid == member && !privilegedRole(r.role);
        });
        if (ids.empty()) return;
        std::vector<int64_t> done;
        for (int64_t id : ids) {
            if (auto r = bot.callAPIData("delete_msg", OrderedJson{{"message_id", id}}, kApiTimeout); !r) {
                logErr("[退群撤回]", "失败 群 {} 消息 {}: {}", group, id, r.error());
                continue;
            }
            logLine("[撤回]", "已撤回 群 {} 消息 {}（成员 {} 退群/被踢）", group, id, member);
            done.push_back(id);
        }
        buf.removeMids(group, done);
        logLine("[群事件]", "退群/被踢撤回 群 {} 用户 {} 完成 {}/{} 条", group, member, done.size(), ids.size());
    } catch (...) {
        // The run ends quietly; nothing was promised to the group.
    }
}

std::shared_ptr<MsgBuf> wireBasic(Bot& bot, group::Pipeline& pipeline) {
    auto buf = std::make_shared<MsgBuf>();
    pipeline.steps.bufferPush = [buf](const Event& e) {
        buf->push(e.group_id, e.user_id, e.message_id, e.sender.role);
    };
    bot.removeMids = [buf](int64_t group, const std::vector<int64_t>& ids) { buf->removeMids(group, ids); };
    pipeline.setRoute("handleBasicCmd", [&bot, buf](const Event& e, const GroupCfgPtr& gc, const std::string& text) {
        return handleBasicCmd(bot, *buf, e, gc, text);
    });
    return buf;
}

}  // namespace orvinex::moderation
