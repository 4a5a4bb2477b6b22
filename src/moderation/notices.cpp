#include "moderation/notices.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <tuple>

#include "base/strings.hpp"
#include "core/log.hpp"
#include "group/pipeline.hpp"
#include "group/rights.hpp"
#include "group/switches.hpp"
#include "moderation/basic_commands.hpp"
#include "platform/clock.hpp"

namespace orvinex::moderation {

using core::logErr;
using core::logLine;
using group::saveCfg;
using group::requireOwner;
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

namespace {
group::SwitchCmd switchOf(const NoticeKind& kind) {
    const std::string name(kind.name);
    auto s = group::plainSwitch(name, kind.on, group::SwitchRights::Owner);
    s.turnedOn = "已开启" + name + "\n发送：设置" + name + "xx 自定义内容\n发送：变量列表 查看可用变量";
    return s;
}
const std::vector<group::SwitchCmd>& noticeSwitches() {
    static const std::vector<group::SwitchCmd> table = [] {
        std::vector<group::SwitchCmd> t;
        for (const NoticeKind* k : kKinds) t.push_back(switchOf(*k));
        return t;
    }();
    return table;
}
}  // namespace

void setNoticeText(Engine& eng, const Event& e, const GroupCfgPtr& gc, std::string GroupCfg::*field,
                   std::string_view name, std::string_view def, std::string_view rest) {
    if (!requireOwner(eng, e)) return;
    const std::string n(name);
    const std::string text = trim(rest);
    if (!text.empty()) {
        const std::string stored = normTpl(text);
        saveCfg(eng, e, [&](GroupCfg& g) { g.*field = stored; }, "已设置" + n + "模板：\n" + stored);
        return;
    }
    const std::string& current = (*gc).*field;
    const std::string shown = trimView(current).empty() ? std::string(def) + "（默认）" : current;
    eng.reply(e, "当前" + n + "模板：\n" + shown + "\n\n用法：设置" + n + "xx\n发送：变量列表 查看可用变量");
}

void syncNoticeText(Engine& eng, const Event& e, const NoticeKind& kind) {
    saveCfg(eng, e, [&](GroupCfg& g) { (g.*kind.text).clear(); },
            "已同步" + std::string(kind.name) + "为默认模板：\n" + std::string(kind.defaultText));
}

namespace {
using group::CommandContext;
using group::Match;

// "设置进群提示xx" and the others.
bool setText(const CommandContext& c, const NoticeKind& k, std::string_view rest) {
    setNoticeText(c.actions, c.event, c.group, k.text, k.name, k.defaultText, rest);
    return true;
}

// "同步进群默认提示" and the others.
bool syncText(const CommandContext& c, const NoticeKind& k) {
    if (requireOwner(c.actions, c.event)) syncNoticeText(c.actions, c.event, k);
    return true;
}

// The commands after the switches, in the order they are recognised.
constexpr group::CommandRoute<> kRoutes[] = {
    {"设置进群提示", Match::Prefix, [](const CommandContext& c, std::string_view a) { return setText(c, kJoinNotice, a); }},
    {"设置退群提示", Match::Prefix, [](const CommandContext& c, std::string_view a) { return setText(c, kLeaveNotice, a); }},
    {"设置被踢提示", Match::Prefix, [](const CommandContext& c, std::string_view a) { return setText(c, kKickNotice, a); }},
    {"设置上管提示", Match::Prefix, [](const CommandContext& c, std::string_view a) { return setText(c, kPromoteNotice, a); }},
    {"同步进群默认提示", Match::Whole, [](const CommandContext& c, std::string_view) { return syncText(c, kJoinNotice); }},
    {"同步退群默认提示", Match::Whole, [](const CommandContext& c, std::string_view) { return syncText(c, kLeaveNotice); }},
    {"同步被踢默认提示", Match::Whole, [](const CommandContext& c, std::string_view) { return syncText(c, kKickNotice); }},
    {"同步上管默认提示", Match::Whole, [](const CommandContext& c, std::string_view) { return syncText(c, kPromoteNotice); }},
};
}  // namespace

bool handleNoticeCmd(const group::CommandContext& c) {
    return group::handleSwitch(c.actions, c.event, c.group, c.text, noticeSwitches()) || group::runRoutes(kRoutes, c);
}

// ---- the handler ----

Notices::Notices(Engine& eng, std::shared_ptr<MsgBuf> buf, NoticeOptions options)
    : eng_(eng), buf_(std::move(buf)), opts_(std::move(options)), scope_("notices", eng.clock()) {}

Notices::~Notices() { Stop(); }

void Notices::Stop() { scope_.Stop(); }

void Notices::wire(group::Registry& reg) {
    reg.claim(reg.services.onNotice, name(), [this](const Event& e) { onGroupNotice(e); });
    reg.claim(reg.services.renderNotice, name(),
              [this](int64_t group, const std::string& tpl, int64_t member) { return renderNotice(group, tpl, member); });
    reg.claim(reg.services.setNoticeText, name(),
              [this](const Event& e, const GroupCfgPtr& gc, std::string GroupCfg::*field, std::string_view label,
                     std::string_view def, std::string_view rest) {
                  setNoticeText(eng_, e, gc, field, label, def, rest);
              });
    reg.route(group::Route::Notice, name(), handleNoticeCmd);
}

void Notices::onGroupNotice(const Event& e) {
    // The notices the handler reacts to; any other notice type is ignored.
    static constexpr std::pair<std::string_view, void (Notices::*)(const Event&, const GroupCfgPtr&)> kNoticeTypes[] = {
        {"group_increase", &Notices::onJoin},
        {"group_decrease", &Notices::onLeave},
        {"group_admin", &Notices::onAdmin},
        {"group_ban", &Notices::onBan},
    };
    const auto route = std::find_if(std::begin(kNoticeTypes), std::end(kNoticeTypes),
                                    [&](const auto& r) { return r.first == e.notice_type; });
    if (route == std::end(kNoticeTypes)) {
        core::logDebug("[群事件]", "忽略通知 notice_type={} 群 {}", e.notice_type, e.group_id);
        return;
    }
    const int64_t self = eng_.link().link().selfID();
    if (self != 0 && e.user_id == self) return ownMembership(e);
    GroupCfgPtr gc = eng_.groups().find(e.group_id);
    if (!gc || !gc->script_on) return;
    (this->*route->second)(e, gc);
}

void Notices::ownMembership(const Event& e) {
    // The bot itself joined or left: only the joined-group list changes.
    if (e.notice_type == "group_decrease") eng_.link().actions().removeCachedGroup(e.group_id);
    else if (e.notice_type == "group_increase") eng_.link().actions().addCachedGroup(e.group_id);
    else return;
    scope_.spawn("refresh-lists", [this] { eng_.link().actions().refreshLists(); });
}

void Notices::onLeave(const Event& e, const GroupCfgPtr& gc) {
    const int64_t group = e.group_id, member = e.user_id;
    if (hooks().dropVerification) hooks().dropVerification(group, member);
    if (e.sub_type != "kick" && e.sub_type != "leave") return;
    const bool kicked = e.sub_type == "kick";
    if (kicked) logLine("[群事件]", "成员被踢 群 {} 用户 {} 操作者 {}", group, member, e.operator_id);
    else logLine("[群事件]", "成员退群 群 {} 用户 {}", group, member);
    if (kicked ? gc->kick_recall_on : gc->leave_recall_on) recallLeaverMsgs(eng_, buf_, gc, group, member);
    const NoticeKind& kind = kicked ? kKickNotice : kLeaveNotice;
    if ((*gc).*kind.on) sendNotice(group, noticeText(*gc, kind), member);
}

void Notices::onBan(const Event& e, const GroupCfgPtr&) {
    // A whole-group mute switched on or off (no member named); a member's mute is no notice's business.
    if (e.user_id == 0 && hooks().wholeBan) hooks().wholeBan(e);
}

void Notices::onAdmin(const Event& e, const GroupCfgPtr& gc) {
    if (e.sub_type != "set" || !gc->promote_notice_on) return;
    logLine("[群事件]", "新任管理员 群 {} 用户 {}", e.group_id, e.user_id);
    sendNotice(e.group_id, noticeText(*gc, kPromoteNotice), e.user_id);
}

void Notices::onJoin(const Event& e, const GroupCfgPtr& gc) {
    const int64_t group = e.group_id, member = e.user_id, inviter = e.operator_id;
    if (gc->invite_on && (e.sub_type == "invite" || e.sub_type.empty()) && inviter != 0 && inviter != member &&
        inviter != eng_.link().link().selfID()) {
        if (hooks().countInvite) hooks().countInvite(group, inviter, member);
        logLine("[群事件]", "邀请统计 群 {} {} 邀请 {} 进群", group, inviter, member);
    }
    if (gc->join_notice_on) {
        logLine("[群事件]", "新成员 群 {} 用户 {}", group, member);
        if (joinAlone(group, member)) sendJoinNotice(group, noticeText(*gc, kJoinNotice), member);
    }
    const bool guarded = hooks().raidJoin && hooks().raidJoin(e, gc);
    if ((gc->verify_on || guarded) && hooks().startVerification) hooks().startVerification(e, gc);
    if ((gc->verify_on || gc->sandbox_on) && hooks().memberJoined) hooks().memberJoined(group, member);
    if (gc->sandbox_on && hooks().sandboxJoin) hooks().sandboxJoin(group, member, eng_.clock().now());
    if (gc->card_join_on && hooks().renameOnJoin) hooks().renameOnJoin(e, gc);
}

namespace {
constexpr auto kJoinBurst = std::chrono::seconds(10);
constexpr int64_t kJoinsAlone = 3;
constexpr std::size_t kMergedAts = 20;
}  // namespace

bool Notices::joinAlone(int64_t group, int64_t member) {
    std::lock_guard lock(burstMu_);
    const auto now = eng_.clock().now();
    JoinBurst& b = bursts_[group];
    if (b.held.empty() && (b.count == 0 || now - b.first > kJoinBurst)) {
        b.first = now;
        b.count = 0;
    }
    ++b.count;
    if (b.count <= kJoinsAlone) return true;
    b.held.push_back(member);
    const uint64_t generation = ++b.generation;
    scope_.after(kJoinBurst, "join-merge", [this, group, generation] { sendMergedJoins(group, generation); });
    return false;
}

void Notices::sendMergedJoins(int64_t group, uint64_t generation) {
    std::vector<int64_t> members;
    {
        std::lock_guard lock(burstMu_);
        auto it = bursts_.find(group);
        if (it == bursts_.end() || it->second.generation != generation) return;
        members = std::move(it->second.held);
        bursts_.erase(it);
    }
    if (members.empty()) return;
    GroupCfgPtr gc = eng_.groups().find(group);
    if (!gc || !gc->script_on || !gc->join_notice_on) return;
    Message out{onebot::textSeg(fmt::format("欢迎以下 {} 位新成员加入本群：", members.size()))};
    // The mentions apart, as a member would type them: "@甲 @乙 @丙".
    for (std::size_t i = 0; i < members.size() && i < kMergedAts; ++i) {
        if (i > 0) out.push_back(onebot::textSeg(" "));
        out.push_back(onebot::atSeg(members[i]));
    }
    if (members.size() > kMergedAts) out.push_back(onebot::textSeg(" 等"));
    logLine("[群事件]", "群 {} 合并 {} 位新成员的进群提示", group, members.size());
    eng_.sendRecalled(group, std::move(out), "[提示]", "发送失败");
}

void Notices::sendJoinNotice(int64_t group, const std::string& tpl, int64_t member) {
    if (opts_.joinWaits.empty() || eng_.nickReady(group, member)) {
        sendNotice(group, tpl, member);
        return;
    }
    // A member who has just joined often has no name yet; give the server a moment.
    joinNoticeWait(group, tpl, member, 0);
}

// After the i-th pause: send when the name is known or no pause is left, else wait again.
void Notices::joinNoticeWait(int64_t group, std::string tpl, int64_t member, std::size_t i) {
    scope_.after(opts_.joinWaits[i], "join-notice", [this, group, tpl = std::move(tpl), member, i] {
        GroupCfgPtr g = eng_.groups().find(group);
        if (!g || !g->script_on || !g->join_notice_on) return;
        if (i + 1 == opts_.joinWaits.size() || eng_.nickReady(group, member)) {
            sendNotice(group, tpl, member);
            return;
        }
        joinNoticeWait(group, tpl, member, i + 1);
    });
}

void Notices::sendNotice(int64_t group, const std::string& tpl, int64_t member) {
    if (trimView(tpl).empty()) return;
    eng_.sendRecalled(group, renderNotice(group, tpl, member), "[提示]", "发送失败");
}

std::string Notices::nickname(int64_t group, int64_t member) {
    if (eng_.registry().services.storedMemberName) {
        std::string stored = eng_.registry().services.storedMemberName(group, member);
        if (!stored.empty() && stored != "未知") return stored;
    }
    std::string live = eng_.link().actions().memberName(group, member);
    return live.empty() ? std::string("未知") : live;
}

Message Notices::renderNotice(int64_t group, const std::string& tplIn, int64_t member) {
    std::string tpl = normTpl(tplIn);
    if (hooks().checkinVars)
        for (const auto& [name, value] : hooks().checkinVars(group, member)) tpl = replaceAll(tpl, name, value);

    std::string groupName, memberCount;
    if (contains(tpl, "[群名]") || contains(tpl, "[群人数]")) {
        std::tie(groupName, memberCount) = eng_.link().actions().groupInfo(group);
        if (groupName.empty()) groupName = eng_.link().actions().cachedGroupName(group);
        if (groupName.empty()) groupName = "本群";
        if (memberCount.empty()) memberCount = "未知";
    }
    std::optional<std::string> nick;  // looked up once, when first needed

    auto segmentOf = [&](Var v) -> Segment {
        switch (v) {
            case Var::GroupName: return onebot::textSeg(groupName);
            case Var::GroupNumber: return onebot::textSeg(std::to_string(group));
            case Var::Time: return onebot::textSeg(eng_.clock().formatDateTime(eng_.clock().now()));
            case Var::MemberCount: return onebot::textSeg(memberCount);
            case Var::At: return onebot::atSeg(member);
            case Var::Avatar: {
                const std::string url = core::avatarUrl(eng_.config().get()->avatar_base, member, 640);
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

}  // namespace orvinex::moderation
