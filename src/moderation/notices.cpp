#include "moderation/notices.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <tuple>

#include "core/log.hpp"
#include "base/strings.hpp"
#include "group/pipeline.hpp"
#include "moderation/basic_commands.hpp"
#include "moderation/permissions.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "platform/tasks.hpp"

namespace orvinex::moderation {

using core::logErr;
using core::logLine;
using group::saveCfg;
using onebot::Segment;

const NoticeKind kJoinNotice{"进群提示", "进群", &GroupCfg::join_notice_on, &GroupCfg::join_notice_text,
                             "欢迎 [艾特] 加入 [群名]！\n[头像]"};
const NoticeKind kLeaveNotice{"退群提示", "退群", &GroupCfg::leave_notice_on, &GroupCfg::leave_notice_text,
                              "成员 [艾特] 已退出本群\n当前群人数：[群人数]"};
const NoticeKind kKickNotice{"被踢提示", "被踢", &GroupCfg::kick_notice_on, &GroupCfg::kick_notice_text,
                             "成员 [艾特] 已被移出本群\n当前群人数：[群人数]"};
const NoticeKind kPromoteNotice{"上管提示", "上管", &GroupCfg::promote_notice_on, &GroupCfg::promote_notice_text,
                                "恭喜 [艾特] 成为 [群名] 管理员！"};

namespace {

const NoticeKind* const kKinds[] = {&kJoinNotice, &kLeaveNotice, &kKickNotice, &kPromoteNotice};

// The template variables, matched exactly (case and brackets included).
enum class Var { GroupName, GroupNumber, Time, MemberCount, At, Avatar, Nickname, QQ };
struct VarName {
    std::string_view text;
    Var var;
};
constexpr VarName kVars[] = {
    {"[群名]", Var::GroupName}, {"[群号]", Var::GroupNumber}, {"[时间]", Var::Time},     {"[群人数]", Var::MemberCount},
    {"[艾特]", Var::At},        {"[头像]", Var::Avatar},      {"[昵称]", Var::Nickname}, {"[QQ]", Var::QQ},
};

}  // namespace

std::string noticeText(const GroupCfg& g, const NoticeKind& kind) {
    const std::string& stored = g.*kind.text;
    return trimView(stored).empty() ? std::string(kind.defaultText) : stored;
}

std::string normTpl(std::string_view tpl) { return replaceAll(replaceAll(tpl, "[换行]", "\n"), "\\n", "\n"); }

// ---- commands ----

void toggleNotice(Bot& bot, const Event& e, const GroupCfgPtr& gc, const NoticeKind& kind, bool want) {
    const std::string name(kind.name);
    if ((*gc).*kind.on == want) {
        bot.reply(e, name + (want ? "当前已开" : "当前已关"));
        return;
    }
    saveCfg(bot, e, [&](GroupCfg& g) { g.*kind.on = want; },
            want ? "已开启" + name + "\n发送：设置" + name + "xx 自定义内容\n发送：变量列表 查看可用变量"
                 : "已关闭" + name);
}

void setNoticeText(Bot& bot, const Event& e, const GroupCfgPtr& gc, std::string GroupCfg::*field,
                   std::string_view name, std::string_view def, std::string_view rest) {
    if (!requireOwner(bot, e)) return;
    const std::string n(name);
    const std::string text = trim(rest);
    if (!text.empty()) {
        const std::string stored = normTpl(text);
        saveCfg(bot, e, [&](GroupCfg& g) { g.*field = stored; }, "已设置" + n + "模板：\n" + stored);
        return;
    }
    const std::string& current = (*gc).*field;
    const std::string shown = trimView(current).empty() ? std::string(def) + "（默认）" : current;
    bot.reply(e, "当前" + n + "模板：\n" + shown + "\n\n用法：设置" + n + "xx\n发送：变量列表 查看可用变量");
}

void syncNoticeText(Bot& bot, const Event& e, const NoticeKind& kind) {
    saveCfg(bot, e, [&](GroupCfg& g) { (g.*kind.text).clear(); },
            "已同步" + std::string(kind.name) + "为默认模板：\n" + std::string(kind.defaultText));
}

bool handleNoticeCmd(Bot& bot, const Event& e, const GroupCfgPtr& gc, const std::string& text) {
    for (const NoticeKind* k : kKinds) {
        const std::string name(k->name);
        if (text != "开" + name && text != "关" + name) continue;
        if (requireOwner(bot, e)) toggleNotice(bot, e, gc, *k, text.starts_with("开"));
        return true;
    }
    for (const NoticeKind* k : kKinds) {
        const std::string word = "设置" + std::string(k->name);
        if (!text.starts_with(word)) continue;
        setNoticeText(bot, e, gc, k->text, k->name, k->defaultText, std::string_view(text).substr(word.size()));
        return true;
    }
    for (const NoticeKind* k : kKinds) {
        if (text != "同步" + std::string(k->stem) + "默认提示") continue;
        if (requireOwner(bot, e)) syncNoticeText(bot, e, *k);
        return true;
    }
    return false;
}

// ---- the handler ----

// The tasks of one handler: a stop signal that cuts their waits short, and a count of
// those not yet finished (or never started), which the handler's destructor waits out.
struct NoticeTasks {
    platform::StopSignal stop;
    std::mutex mu;
    std::condition_variable idle;
    int pending = 0;
};

namespace {
// Carried by a task's function and released with it, whether the task ran or the pool
// dropped it unstarted.
class TaskTicket {
public:
    explicit TaskTicket(std::shared_ptr<NoticeTasks> s) : s_(std::move(s)) {}
    ~TaskTicket() {
        std::lock_guard lock(s_->mu);
        --s_->pending;
        s_->idle.notify_all();
    }
    TaskTicket(const TaskTicket&) = delete;
    TaskTicket& operator=(const TaskTicket&) = delete;

private:
    std::shared_ptr<NoticeTasks> s_;
};
}  // namespace

Notices::Notices(Bot& bot, std::shared_ptr<MsgBuf> buf, NoticeOptions options)
    : bot_(bot), buf_(std::move(buf)), opts_(std::move(options)), tasks_(std::make_shared<NoticeTasks>()) {}

Notices::~Notices() {
    tasks_->stop.stop();
    std::unique_lock lock(tasks_->mu);
    tasks_->idle.wait(lock, [&] { return tasks_->pending == 0; });
}

void Notices::startTask(std::string name, std::function<void()> fn) {
    {
        std::lock_guard lock(tasks_->mu);
        if (tasks_->stop.stopped()) return;
        ++tasks_->pending;
    }
    auto ticket = std::make_shared<TaskTicket>(tasks_);
    platform::spawn(std::move(name), [ticket, fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {
            // Notice tasks end quietly: a lost notice or recall is not worth more.
        }
    });
}

void Notices::onGroupNotice(const Event& e) {
    const int64_t self = bot_.selfID();
    if (self != 0 && e.user_id == self) {
        // The bot itself joined or left: only the joined-group list changes.
        if (e.notice_type == "group_decrease") bot_.removeCachedGroup(e.group_id);
        else if (e.notice_type == "group_increase") bot_.addCachedGroup(e.group_id);
        else return;
        startTask("refresh-lists", [this] { bot_.refreshLists(); });
        return;
    }
    GroupCfgPtr gc = bot_.groups().find(e.group_id);
    if (!gc || !gc->script_on) return;
    const int64_t group = e.group_id, member = e.user_id;

    if (e.notice_type == "group_decrease" && hooks.dropVerification) hooks.dropVerification(group, member);

    if (e.notice_type == "group_increase") {
        onJoin(e, gc);
        return;
    }
    if (e.notice_type == "group_decrease" && (e.sub_type == "kick" || e.sub_type == "leave")) {
        const bool kicked = e.sub_type == "kick";
        if (kicked) logLine("[群事件]", "成员被踢 群 {} 用户 {} 操作者 {}", group, member, e.operator_id);
        else logLine("[群事件]", "成员退群 群 {} 用户 {}", group, member);
        if (kicked ? gc->kick_recall_on : gc->leave_recall_on)
            startTask("leave-recall", [this, gc, group, member] { recallLeaverMsgs(bot_, *buf_, gc, group, member); });
        const NoticeKind& kind = kicked ? kKickNotice : kLeaveNotice;
        if ((*gc).*kind.on) sendNotice(group, noticeText(*gc, kind), member);
        return;
    }
    if (e.notice_type == "group_admin" && e.sub_type == "set" && gc->promote_notice_on) {
        logLine("[群事件]", "新任管理员 群 {} 用户 {}", group, member);
        sendNotice(group, noticeText(*gc, kPromoteNotice), member);
    }
}

void Notices::onJoin(const Event& e, const GroupCfgPtr& gc) {
    const int64_t group = e.group_id, member = e.user_id, inviter = e.operator_id;
    if (gc->invite_on && (e.sub_type == "invite" || e.sub_type.empty()) && inviter != 0 && inviter != member &&
        inviter != bot_.selfID()) {
        if (hooks.countInvite) hooks.countInvite(group, inviter, member);
        logLine("[群事件]", "邀请统计 群 {} {} 邀请 {} 进群", group, inviter, member);
    }
    if (gc->join_notice_on) {
        logLine("[群事件]", "新成员 群 {} 用户 {}", group, member);
        sendJoinNotice(group, noticeText(*gc, kJoinNotice), member);
    }
    if (gc->verify_on && hooks.startVerification) hooks.startVerification(e, gc);
    if (gc->card_join_on && hooks.renameOnJoin) hooks.renameOnJoin(e, gc);
}

void Notices::sendJoinNotice(int64_t group, const std::string& tpl, int64_t member) {
    if (opts_.joinWaits.empty() || bot_.nickReady(group, member)) {
        sendNotice(group, tpl, member);
        return;
    }
    // A member who has just joined often has no name yet; give the server a moment.
    startTask("join-notice", [this, group, tpl, member] {
        const auto& waits = opts_.joinWaits;
        for (std::size_t i = 0; i < waits.size(); ++i) {
            if (tasks_->stop.waitFor(waits[i])) return;
            GroupCfgPtr g = bot_.groups().find(group);
            if (!g || !g->script_on || !g->join_notice_on) return;
            if (i + 1 == waits.size() || bot_.nickReady(group, member)) {
                sendNotice(group, tpl, member);
                return;
            }
        }
    });
}

void Notices::sendNotice(int64_t group, const std::string& tpl, int64_t member) {
    if (trimView(tpl).empty()) return;
    auto id = bot_.sendGroup(group, renderNotice(group, tpl, member));
    if (!id) {
        logErr("[提示]", "发送失败 群 {}: {}", group, id.error());
        return;
    }
    bot_.scheduleSelfRecall(group, *id);
}

std::string Notices::nickname(int64_t group, int64_t member) {
    if (bot_.storedMemberName) {
        std::string stored = bot_.storedMemberName(group, member);
        if (!stored.empty() && stored != "未知") return stored;
    }
    std::string live = bot_.memberName(group, member);
    return live.empty() ? std::string("未知") : live;
}

Message Notices::renderNotice(int64_t group, const std::string& tplIn, int64_t member) {
    std::string tpl = normTpl(tplIn);
    if (hooks.checkinVars)
        for (const auto& [name, value] : hooks.checkinVars(group, member)) tpl = replaceAll(tpl, name, value);

    std::string groupName, memberCount;
    if (contains(tpl, "[群名]") || contains(tpl, "[群人数]")) {
        std::tie(groupName, memberCount) = bot_.groupInfo(group);
        if (groupName.empty()) groupName = bot_.cachedGroupName(group);
        if (groupName.empty()) groupName = "本群";
        if (memberCount.empty()) memberCount = "未知";
    }
    std::optional<std::string> nick;  // looked up once, when first needed

    auto segmentOf = [&](Var v) -> Segment {
        switch (v) {
            case Var::GroupName: return onebot::textSeg(groupName);
            case Var::GroupNumber: return onebot::textSeg(std::to_string(group));
            case Var::Time: return onebot::textSeg(platform::formatDateTime(bot_.clock().now()));
            case Var::MemberCount: return onebot::textSeg(memberCount);
            case Var::At: return onebot::atSeg(member);
            case Var::Avatar: {
                const std::string url = opts_.web.avatarUrl(member, 640);
                // "url" is what NapCat reads first; "file" is the field of the plain standard.
                return Segment{"image", {{"file", url}, {"url", url}}};
            }
            case Var::Nickname:
                if (!nick) nick = nickname(group, member);
                return onebot::textSeg(*nick);
            case Var::QQ: return onebot::textSeg(std::to_string(member));
        }
        return onebot::textSeg("");
    };

    Message out;
    std::size_t textStart = 0, pos = 0;
    while ((pos = tpl.find('[', pos)) != std::string::npos) {
        const VarName* hit = nullptr;
        for (const auto& v : kVars)
            if (std::string_view(tpl).substr(pos).starts_with(v.text)) hit = &v;
        if (!hit) {
            ++pos;
            continue;
        }
        if (pos > textStart) out.push_back(onebot::textSeg(tpl.substr(textStart, pos - textStart)));
        out.push_back(segmentOf(hit->var));
        pos += hit->text.size();
        textStart = pos;
    }
    if (textStart < tpl.size()) out.push_back(onebot::textSeg(tpl.substr(textStart)));
    return out;
}

std::shared_ptr<Notices> wireNotices(Bot& bot, group::Pipeline& pipeline, std::shared_ptr<MsgBuf> buf,
                                     NoticeOptions options) {
    auto notices = std::make_shared<Notices>(bot, std::move(buf), std::move(options));
    bot.routes.notice = [weak = std::weak_ptr<Notices>(notices)](const Event& e) {
        if (auto n = weak.lock()) n->onGroupNotice(e);
    };
    // The command route owns the handler: the pipeline is torn down before the Bot, and
    // the handler's tasks with it.
    pipeline.setRoute("handleNoticeCmd", [&bot, notices](const Event& e, const GroupCfgPtr& gc,
                                                         const std::string& text) {
        return handleNoticeCmd(bot, e, gc, text);
    });
    return notices;
}

}  // namespace orvinex::moderation
