#include "group/engine.hpp"

#include <future>

#include "base/strings.hpp"
#include "core/brand.hpp"
#include "core/log.hpp"
#include "group/confirm.hpp"
#include "group/pace.hpp"
#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "platform/crypto.hpp"

namespace orvinex::group {

using core::logErr;
using core::logLine;

namespace {
// Replaces the built-in persona and brand words in every text segment.
void brandSegs(const core::Config& cfg, Message& segments) {
    if (core::brandIsBuiltin(cfg)) return;
    for (auto& seg : segments) {
        if (seg.type != "text") continue;
        if (const std::string* text = seg.data.find("text")) seg.data.set("text", core::brandText(cfg, *text));
    }
}
}  // namespace

Engine::Engine(onebot::Bot& link, core::GroupStore& groups, core::SharedConfig& cfg)
    : link_(link), groups_(groups), cfg_(cfg), scope_("engine", link.clock()) {
    pacer_ = std::make_unique<Pacer>(
        scope_, [this] { return cfg_.get()->pace; }, [this](const Act& a, onebot::ApiDone done) { issue(a, std::move(done)); },
        [this](int64_t group, Message segments, std::function<void(Result<int64_t>)> done) {
            sendNow(group, std::move(segments), std::move(done));
        },
        [this](const std::string& error, int64_t minutes) { tellMastersPaused(error, minutes); });
    digest_ = std::make_unique<ReplyDigest>(scope_, [this](int64_t group, Message summary) {
        sendRecalled(group, std::move(summary), "[提示]", "发送违规汇总失败");
    });
    ActionLogOptions record;
    record.keepDays = [this] { return cfg_.get()->action_days; };
    actions_ = std::make_unique<ActionLog>([&groups] { return groups.dir().parent_path(); }, link.clock(),
                                           std::move(record));
    ConfirmHooks hooks;
    hooks.callAgain = [this](const Act& a, ActDone done) { callLink(a, std::move(done)); };
    hooks.readMember = [this](int64_t group, int64_t user, ActDone done) {
        using namespace std::chrono_literals;
        link_.calls().callAsync("get_group_member_info",
                                OrderedJson{{"group_id", group}, {"user_id", user}, {"no_cache", true}}, 8s,
                                std::move(done));
    };
    hooks.inLane = [this](ActKind kind, std::function<void()> run) { pacer_->extra(kind, std::move(run)); };
    hooks.forget = [this](const Act& a) { pacer_->forget(a); };
    hooks.setResult = [this](const EntryRef& entry, std::string_view result) { actions_->setResult(entry, result); };
    hooks.tellGroup = [this](int64_t group, std::string text) {
        sendRecalled(group, {onebot::textSeg(std::move(text))}, "[核实]", "发送未生效提示失败");
    };
    hooks.tellMasters = [this](std::string text) { tellMasters(text); };
    hooks.selfID = [this] { return link_.link().selfID(); };
    confirm_ = std::make_unique<Confirmer>(scope_, std::move(hooks));
    names_ = std::make_unique<MemberNames>(link, scope_);
}

// Tasks and timers capture this and may use the pipeline, so they are stopped before any member is
// destroyed.
Engine::~Engine() { Stop(); }

void Engine::Stop() {
    pacer_->drain();
    scope_.Stop();
    actions_->flush();
}

void Engine::drainActions() { pacer_->drain(); }

void Engine::tellMastersPaused(const std::string& error, int64_t minutes) {
    tellMasters(fmt::format("操作连续失败（{}），已暂停发言{}分钟", error, minutes), true);
}

namespace {
void privateNote(onebot::Calls& calls, int64_t master, const std::string& text, std::function<void(bool)> sent) {
    using namespace std::chrono_literals;
    calls.callAsync("send_private_msg", OrderedJson{{"user_id", master}, {"message", text}}, 8s,
                    [master, sent = std::move(sent)](Result<Json> r) {
                        if (!r) logErr("[节流]", "私聊主人 {} 失败: {}", master, r.error());
                        sent(r.has_value());
                    });
}
}  // namespace

void Engine::tellMasters(const std::string& what, bool keepOnFailure) {
    const std::string text = core::brandText(*cfg_.get(), fmt::format("[雾橙] 账号 {} {}", link_.link().selfID(), what));
    for (int64_t master : cfg_.get()->masters)
        privateNote(link_.calls(), master, text, [this, master, text, keepOnFailure](bool sent) {
            if (sent || !keepOnFailure) return;
            std::lock_guard lock(notesMu_);
            failedNotes_.push_back({master, text});
            notesWaiting_.store(true);
        });
}

void Engine::retryMasterNotes() {
    if (!notesWaiting_.load()) return;
    std::vector<MasterNote> notes;
    {
        std::lock_guard lock(notesMu_);
        notes.swap(failedNotes_);
        notesWaiting_.store(false);
    }
    for (auto& n : notes)
        privateNote(link_.calls(), n.master, n.text, [this, n](bool sent) {
            if (sent) return;
            std::lock_guard lock(notesMu_);
            failedNotes_.push_back(n);
            notesWaiting_.store(true);
        });
}

Result<> Engine::freeze() {
    auto frozen = registry_.freeze();
    onebot::EventRoutes routes;
    const Services& s = registry_.services;
    routes.learn = s.learn.fn();
    routes.groupMessage = s.onMessage.fn();
    routes.notice = [this, features = s.onNotice.fn()](const Event& e) {
        seeNotice(e);
        if (features) features(e);
    };
    routes.joinAudit = s.joinAudit.fn();
    routes.online = [this, up = s.linkUp.fn(), catchUp = s.catchUp.fn(), curfews = s.resumeCurfews.fn()] {
        if (up) up();
        if (catchUp) catchUp();
        if (curfews) curfews();
        learnSelfRoles();
        // The member lists of the groups the bot is on in, for the names of the replies.
        std::vector<int64_t> on;
        for (const auto& [key, g] : groups_.all())
            if (g && g->script_on)
                if (auto id = parseInt64(key)) on.push_back(*id);
        names_->readAll(on);
    };
    link_.setRoutes(std::move(routes));
    // The action record is read off the event path before the first action needs it.
    scope_.spawn("action-log-load", [this] { actions_->preload(); });
    // Entries past the retention go once an hour (and when the record is opened).
    retention_ = scope_.every(std::chrono::hours(1), "action-log-retention", [this] { actions_->dropExpired(); });
    return frozen;
}

bool Engine::relay(int64_t group, const Message& segments, std::function<void(Result<int64_t>)> done) {
    if (!registry_.services.offiTrySend) return false;
    auto viaOneBot = [this, group, done](Message rest) { link_.actions().sendGroupMsg(group, rest, done); };
    return registry_.services.offiTrySend(group, segments, done, viaOneBot);
}

void Engine::seeNotice(const Event& e) {
    confirm_->onNotice(e);
    if (e.group_id == 0 || e.user_id == 0) return;
    // A member who left or came back starts afresh: a kick or mute remembered from before
    // is no reason to leave them be now.
    if (e.notice_type == "group_decrease" || e.notice_type == "group_increase") pacer_->forget(e.group_id, e.user_id);
    const int64_t self = link_.link().selfID();
    if (e.notice_type == "group_admin" && self != 0 && e.user_id == self) {
        roles_.set(e.group_id, e.sub_type == "set" ? "admin" : "member");
        logLine("[权限]", "群 {} 机器人身份：{}", e.group_id, e.sub_type == "set" ? "管理员" : "成员");
    }
}

bool Engine::askSelfRole(int64_t group) {
    int64_t self = link_.link().selfID();
    if (self == 0)
        if (auto login = link_.calls().callAPIData("get_login_info", std::chrono::seconds(6)); login && login->is_object())
            (void)readField(*login, "user_id", self);
    if (self == 0) return false;
    auto info = link_.actions().memberInfo(group, self);
    if (!info || info->role.empty()) return false;
    roles_.set(group, info->role);
    return true;
}

void Engine::learnSelfRole(int64_t group) {
    scope_.spawn("self-role", [this, group] { (void)askSelfRole(group); });
}

void Engine::learnSelfRoles() {
    int asked = 0, known = 0;
    for (const auto& [key, gc] : groups_.all())
        if (auto group = parseInt64(key); group && gc->script_on) {
            ++asked;
            known += askSelfRole(*group) ? 1 : 0;
        }
    logLine("[权限]", "已取得机器人在 {}/{} 个群的身份", known, asked);
}

void Engine::act(Act a, onebot::ApiDone done) {
    // Who the member is, as known now: their messages may be gone by the time it leaves.
    if (a.user != 0 && a.targetRole.empty() && registry_.services.recentMemberRole)
        a.targetRole = registry_.services.recentMemberRole(a.group, a.user);
    if (a.user != 0 && a.targetName.empty()) a.targetName = knownName(a.group, a.user);
    if (std::string why = refusalFor(roles_.role(a.group), a, link_.link().selfID()); !why.empty())
        return refuse(a, why, std::move(done));
    pacer_->act(std::move(a), std::move(done));
}

void Engine::refuse(const Act& a, const std::string& why, onebot::ApiDone done) {
    logLine("[权限]", "未{} 群 {}{}：{}", actKindText(a.kind), a.group,
            a.user != 0 ? " 用户 " + std::to_string(a.user) : std::string(), why);
    done = actions_->track(a, a.targetName, std::move(done));
    auto tell = [done = std::move(done), why] {
        if (done) done(fail("{}", why));
    };
    if (!scope_.spawn("act-refused", tell)) tell();
}

void Engine::issue(const Act& a, onebot::ApiDone done) {
    EntryRef entry;
    const std::string& name = a.targetName;
    if (a.reason.by != 0 && a.reason.byName.empty()) {
        // The record names who gave the command, as the replies do.
        Act named = a;
        named.reason.byName = knownName(a.group, a.reason.by);
        done = actions_->track(named, name, std::move(done), &entry);
    } else {
        done = actions_->track(a, name, std::move(done), &entry);
    }
    if (a.kind == ActKind::Kick) {
        // A member who is out has nothing left to answer.
        done = [this, group = a.group, user = a.user, done = std::move(done)](Result<Json> r) {
            const bool out = r.has_value();
            if (done) done(std::move(r));
            if (out && registry_.notices.dropVerification) registry_.notices.dropVerification(group, user);
        };
    }
    std::string who = a.user == 0 ? std::string() : name.empty() ? std::to_string(a.user) : fmt::format("{}（{}）", name, a.user);
    callLink(a, confirm_->watch(a, entry, std::move(who), std::move(done)));
}

void Engine::callLink(const Act& a, onebot::ApiDone done) {
    using namespace std::chrono_literals;
    switch (a.kind) {
        case ActKind::Recall:
            return link_.actions().deleteMsg(a.messageId, [this, group = a.group, mid = a.messageId,
                                                 done = std::move(done)](Result<Json> r) {
                if (r) {
                    link_.stats().countRecalled();
                    removeMids(group, {mid});
                }
                if (done) done(std::move(r));
            });
        case ActKind::OwnRecall: return link_.actions().deleteMsg(a.messageId, std::move(done));
        case ActKind::Mute: return link_.actions().setGroupBan(a.group, a.user, a.seconds, std::move(done));
        case ActKind::Unmute: return link_.actions().setGroupBan(a.group, a.user, 0, std::move(done));
        case ActKind::WholeMute: return link_.actions().setGroupWholeBan(a.group, true, std::move(done));
        case ActKind::WholeUnmute: return link_.actions().setGroupWholeBan(a.group, false, std::move(done));
        case ActKind::Kick: return link_.actions().setGroupKick(a.group, a.user, a.blockRejoin, std::move(done));
        case ActKind::Card: return link_.actions().setGroupCard(a.group, a.user, a.card, std::move(done));
        case ActKind::JoinRequest: {
            OrderedJson params{{"flag", a.flag}, {"sub_type", "add"}, {"approve", a.approve}};
            if (!a.approve) params["reason"] = a.card;
            return link_.calls().callAsync("set_group_add_request", params, 8s, std::move(done));
        }
    }
}

void Engine::sendGroup(int64_t group, Message segments, std::function<void(Result<int64_t>)> done) {
    pacer_->send(group, std::move(segments), std::move(done));
}

void Engine::sendNow(int64_t group, Message segments, std::function<void(Result<int64_t>)> done) {
    brandSegs(*cfg_.get(), segments);
    // A send that went out is the moment to try again the notes to masters that failed.
    done = [this, done = std::move(done)](Result<int64_t> r) {
        if (r) retryMasterNotes();
        if (done) done(std::move(r));
    };
    if (relay(group, segments, done)) return;
    link_.actions().sendGroupMsg(group, segments, std::move(done));
}

Result<int64_t> Engine::sendGroupWait(int64_t group, Message segments) {
    // The caller's task waits for its turn in the pacer, then sends and waits itself.
    using Report = std::function<void(Result<int64_t>)>;
    auto turn = std::make_shared<std::promise<Result<Report>>>();
    auto go = turn->get_future();
    pacer_->sendVia(
        group, [turn](Report report) { turn->set_value(std::move(report)); },
        [turn](Result<int64_t> r) { turn->set_value(std::unexpected(r ? Error("未发送") : r.error())); });
    Result<Report> report = go.get();
    if (!report) return std::unexpected(report.error());
    brandSegs(*cfg_.get(), segments);
    Result<int64_t> sent;
    auto outcome = std::make_shared<std::promise<Result<int64_t>>>();
    auto future = outcome->get_future();
    if (relay(group, segments, [outcome](Result<int64_t> r) { outcome->set_value(std::move(r)); }))
        sent = future.get();
    else
        sent = link_.actions().sendGroupMsgWait(group, segments);
    (*report)(sent);
    if (sent) retryMasterNotes();
    return sent;
}

void Engine::sendRecalled(int64_t group, Message segments, std::string_view failTag, std::string_view failText) {
    sendGroup(group, std::move(segments),
              [this, group, tag = std::string(failTag), text = std::string(failText)](Result<int64_t> id) {
                  if (!id) {
                      logErr(tag, "{} 群 {}: {}", text, group, id.error());
                      return;
                  }
                  scheduleSelfRecall(group, *id);
              });
}

void Engine::reply(const Event& e, const std::string& text) {
    // An unknown group, or a mode other than "text" and "image", falls through to the quoted
    // reply.
    auto gc = groups_.find(e.group_id);
    if (gc && gc->reply_mode == "text") return replyText(e, text);
    if (gc && gc->reply_mode == "image") return replyImage(e, text);
    replyQuote(e, text);
}

void Engine::replyText(const Event& e, const std::string& text) {
    sendRecalled(e.group_id, {onebot::textSeg(text)}, "[消息]", "发送群消息失败");
}

void Engine::replyQuote(const Event& e, const std::string& text) {
    sendRecalled(e.group_id, {onebot::replySeg(e.message_id), onebot::textSeg(text)}, "[消息]", "发送群消息失败");
}

void Engine::replyImage(const Event& e, const std::string& text) {
    if (!registry_.services.renderReplyImage) {
        logLine("[回复]", "图片渲染失败: {}", "图片回复资源缺失");
        return replyQuote(e, text);
    }
    // Drawing the card waits for the bot's avatar: it runs in a task, never on the event worker.
    const bool spawned = scope_.spawn("reply-card", [this, e, text] {
        Result<std::string> jpeg = registry_.services.renderReplyImage(text, link_.link().selfID());
        if (!jpeg) {
            logLine("[回复]", "图片渲染失败: {}", jpeg.error());
            return replyQuote(e, text);
        }
        sendRecalled(e.group_id, {onebot::imageSeg("base64://" + platform::base64Encode(*jpeg))}, "[消息]",
                     "发送图片回复失败");
    });
    if (!spawned) replyQuote(e, text);
}

void Engine::scheduleSelfRecall(int64_t group, int64_t messageId) {
    if (messageId == 0) return;
    auto gc = groups_.find(group);
    if (!gc) return;
    const int64_t s = gc->self_recall_seconds;
    if (s <= 0) return;
    scope_.after(std::chrono::seconds(s), "self-recall", [this, group, messageId, s] {
        act(ownRecallAct(group, messageId), [group, messageId, s](Result<Json> r) {
            if (!r) {
                logErr("[自撤]", "失败 群 {} 消息 {}: {}", group, messageId, r.error());
                return;
            }
            logLine("[撤回]", "已自撤 群 {} 消息 {}（发送 {} 秒后）", group, messageId, s);
        });
    });
}

bool Engine::nickReady(int64_t group, int64_t user) {
    std::string stored =
        registry_.services.storedMemberName ? registry_.services.storedMemberName(group, user) : std::string("未知");
    if (stored != "未知") return true;
    return !link_.actions().memberName(group, user).empty();
}

std::string Engine::knownName(int64_t group, int64_t user) {
    std::string name;
    if (registry_.services.recentMemberName) name = registry_.services.recentMemberName(group, user);
    if (name.empty() && registry_.services.storedMemberName) {
        name = registry_.services.storedMemberName(group, user);
        if (name == "未知") name.clear();
    }
    if (name.empty()) name = names_->find(group, user);
    return name;
}

std::string Engine::memberLabel(int64_t group, int64_t user) {
    const std::string name = knownName(group, user);
    if (name.empty()) return std::to_string(user);
    return fmt::format("{}（{}）", name, user);
}

void Engine::linkStateChanged(bool connected) {
    if (connected) {
        linkUp_.store(true);
        return;
    }
    if (!linkUp_.exchange(false)) return;  // a failed retry while already down
    const auto now = clock().now().time_since_epoch();
    downAtMs_.store(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::optional<platform::TimePoint> Engine::lastDownAt() const {
    const int64_t ms = downAtMs_.load();
    if (ms == 0) return std::nullopt;
    return platform::TimePoint{} + std::chrono::milliseconds(ms);
}

void Engine::removeMids(int64_t group, const std::vector<int64_t>& ids) {
    if (registry_.services.removeMids) registry_.services.removeMids(group, ids);
}

}  // namespace orvinex::group
