#include "moderation/audit.hpp"

#include <fmt/format.h>

#include "base/json_fields.hpp"
#include "base/lists.hpp"
#include "base/strings.hpp"
#include "core/log.hpp"
#include "core/text_fold.hpp"
#include "group/menus.hpp"
#include "group/pipeline.hpp"
#include "group/rights.hpp"
#include "group/setting_cmd.hpp"
#include "group/switches.hpp"

namespace orvinex::moderation {

using namespace std::chrono_literals;
using core::logErr;
using core::logLine;
using group::requireManager;
using group::requireOwner;
using std::chrono::milliseconds;

namespace {
int64_t unixMs(platform::TimePoint t) { return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count(); }

}  // namespace

// ---- the parked requests ----

int64_t auditMgr::add(joinReq r) {
    std::lock_guard lock(mu_);
    const auto now = clock_.now();
    for (auto it = reqs_.begin(); it != reqs_.end();)
        it = now - it->second.At >= kLifetime ? reqs_.erase(it) : std::next(it);
    r.At = now;
    const int64_t n = next_++;
    reqs_[n] = std::move(r);
    return n;
}

std::optional<joinReq> auditMgr::take(int64_t group, int64_t n) {
    std::lock_guard lock(mu_);
    auto it = reqs_.find(n);
    if (it == reqs_.end() || it->second.GroupID != group) return std::nullopt;
    joinReq r = std::move(it->second);
    reqs_.erase(it);
    if (clock_.now() - r.At >= kLifetime) return std::nullopt;
    return r;
}

void auditMgr::restore(int64_t n, joinReq r) {
    std::lock_guard lock(mu_);
    reqs_.emplace(n, std::move(r));
}

Json auditMgr::toJson() const {
    std::lock_guard lock(mu_);
    Json list = Json::array();
    for (const auto& [n, r] : reqs_)
        list.push_back(Json{{"number", n}, {"group_id", r.GroupID}, {"user_id", r.UserID}, {"flag", r.Flag}, {"at_ms", unixMs(r.At)}});
    return Json{{"next", next_}, {"requests", list}};
}

void auditMgr::clear() {
    std::lock_guard lock(mu_);
    reqs_.clear();
    next_ = 1;
}

void auditMgr::load(const Json& j) {
    if (!j.is_object()) return;
    std::lock_guard lock(mu_);
    int64_t next = 1;
    if (readField(j, "next", next) && next > next_) next_ = next;
    auto it = j.find("requests");
    if (it == j.end() || !it->is_array()) return;
    for (const auto& item : *it) {
        if (!item.is_object()) continue;
        int64_t n = 0, atMs = 0;
        joinReq r;
        if (!readField(item, "number", n) || !readField(item, "group_id", r.GroupID) ||
            !readField(item, "user_id", r.UserID) || !readField(item, "flag", r.Flag) || !readField(item, "at_ms", atMs) ||
            n <= 0 || r.Flag.empty())
            continue;
        r.At = platform::TimePoint{} + milliseconds(atMs);
        reqs_[n] = std::move(r);
        // Never hand out a number that is still parked.
        if (n >= next_) next_ = n + 1;
    }
}

// ---- the applicant ----

StrangerInfo strangerInfoOf(const Json& data) {
    StrangerInfo info;
    if (!data.is_object()) return info;
    info.nickname = textField(data, "nickname");
    for (const char* key : {"qq_level", "qqLevel", "level"}) {
        auto it = data.find(key);
        if (it == data.end() || it->is_null()) continue;
        if (auto n = lenientInt64(*it)) {
            info.level = *n;
            info.levelKnown = true;
        }
        break;
    }
    return info;
}

// ---- the answer ----

std::string_view joinAnswerOf(std::string_view comment) {
    std::size_t best = std::string_view::npos, skip = 0;
    for (std::string_view mark : {"答案：", "答案:"}) {
        const auto at = comment.rfind(mark);
        if (at != std::string_view::npos && (best == std::string_view::npos || at > best)) {
            best = at;
            skip = mark.size();
        }
    }
    return best == std::string_view::npos ? comment : comment.substr(best + skip);
}

bool joinAnswerMatches(const std::string& mode, const std::vector<std::string>& words, std::string_view comment) {
    const std::u32string answer = core::foldText(joinAnswerOf(comment));
    const bool all = mode == "all";
    bool any = false;
    for (const auto& w : words) {
        const std::u32string word = core::foldText(w);
        if (word.empty()) continue;
        const bool holds = answer.find(word) != std::u32string::npos;
        if (all && !holds) return false;
        any = any || holds;
    }
    return any;
}

// ---- the feature ----

JoinAudit::JoinAudit(Engine& eng, std::shared_ptr<core::PendingFile> file)
    : eng_(eng), file_(std::move(file)), mgr_(eng.clock()), scope_("audit", eng.clock()) {}

JoinAudit::~JoinAudit() { Stop(); }

void JoinAudit::Stop() { scope_.Stop(); }

void JoinAudit::Start() { mgr_.load(file_->read("join_requests")); }

void JoinAudit::accountSwitched() {
    mgr_.clear();
    Start();
}

void JoinAudit::wire(group::Registry& reg) {
    reg.route(group::Route::Audit, name(), [this](const group::CommandContext& c) { return handleAuditCmd(c); });
    reg.claim(reg.services.joinAudit, name(), [this](const Event& e) { auditJoin(e); });
}

void JoinAudit::persist() {
    std::lock_guard lock(persistMu_);
    if (auto w = file_->write("join_requests", mgr_.toJson()); !w) logErr("[审核]", "保存待审申请失败: {}", w.error());
}

StrangerInfo JoinAudit::strangerInfo(int64_t user) {
    auto r = eng_.link().calls().callAPIData("get_stranger_info", OrderedJson{{"user_id", user}, {"no_cache", false}}, 5s);
    if (!r) return {};
    return strangerInfoOf(*r);
}

void JoinAudit::judgeJoin(int64_t group, int64_t user, const std::string& flag, bool approve, const std::string& reason,
                          group::ActReason why, std::function<void(Result<Json>)> done) {
    eng_.act(group::joinRequestAct(group, user, flag, approve, reason, std::move(why)),
             [group, user, done = std::move(done)](Result<Json> r) {
        if (!r) logErr("[审核]", "审批失败 群 {} 用户 {}: {}", group, user, r.error());
        if (done) done(std::move(r));
    });
}

void JoinAudit::auditJoin(const Event& e) {
    if (e.flag.empty()) {
        logLine("[审核]", "入群申请缺少 flag, 无法处理 群 {} 用户 {}", e.group_id, e.user_id);
        return;
    }
    GroupCfgPtr gc = eng_.groups().find(e.group_id);
    if (!gc || !gc->script_on) return;
    const int64_t group = e.group_id, user = e.user_id;
    // An automatic decision that got no answer is put to the managers instead of being lost.
    auto decide = [this, gc, e](bool approve, const std::string& reason, std::function<void()> logged) {
        judgeJoin(e.group_id, e.user_id, e.flag, approve, reason, {"入群审核", e.comment, 0},
                  [this, gc, e, logged](Result<Json> r) {
            if (r) return logged();
            if (onebot::isTransportError(r.error()))
                scope_.spawn("join-ask", [this, gc, e] { sendJoinAsk(gc, e); });
        });
    };

    auto cfg = eng_.config().get();
    if (gc->join_black_on && !listed(cfg->global_white, user) &&
        (listed(cfg->global_black, user) || listed(gc->blacklist, user))) {
        decide(false, "是黑名单成员", [group, user] { logLine("[群事件]", "入群黑名审核 群 {} 已拒绝黑名单成员 {}", group, user); });
        return;
    }
    if (gc->join_level_on && gc->join_audit_level > 0) {
        const int64_t threshold = gc->join_audit_level;
        StrangerInfo info = strangerInfo(user);
        if (info.levelKnown) {
            if (info.level < threshold)
                decide(false, fmt::format("QQ等级未达到{}级", threshold), [group, user, level = info.level, threshold] {
                    logLine("[群事件]", "入群等级审核 群 {} 已拒绝 {}（{}级 未达 {}级）", group, user, level, threshold);
                });
            else
                decide(true, "", [group, user, level = info.level] {
                    logLine("[群事件]", "入群等级审核 群 {} 已同意 {}（{}级）", group, user, level);
                });
            return;
        }
        logLine("[群事件]", "入群等级审核 群 {} 用户 {} 查不到等级, 转入后续流程", group, user);
    }
    if (!gc->join_answer_words.empty()) {
        if (joinAnswerMatches(gc->join_answer_mode, gc->join_answer_words, e.comment)) {
            decide(true, "", [group, user] { logLine("[群事件]", "入群答案审核 群 {} 已同意 {}（答案符合）", group, user); });
        } else if (gc->join_ask_on) {
            sendJoinAsk(gc, e);
        } else {
            decide(false, gc->joinReject(),
                   [group, user] { logLine("[群事件]", "入群答案审核 群 {} 已拒绝 {}（答案不符）", group, user); });
        }
        return;
    }
    if (gc->join_ask_on) {
        sendJoinAsk(gc, e);
        return;
    }
    if (gc->join_default_act == "agree")
        decide(true, "", [group, user] { logLine("[群事件]", "入群审核 群 {} 默认动作同意 {}", group, user); });
    else if (gc->join_default_act == "reject")
        decide(false, gc->joinReject(), [group, user] { logLine("[群事件]", "入群审核 群 {} 默认动作拒绝 {}", group, user); });
}

void JoinAudit::sendJoinAsk(const GroupCfgPtr& gc, const Event& e) {
    (void)gc;
    StrangerInfo info = strangerInfo(e.user_id);
    const int64_t n = mgr_.add(joinReq{e.group_id, e.user_id, e.flag, {}});
    persist();
    const std::string text = fmt::format(
        "【新人申请入群询问】\n昵称：{}\n入群Q：{}\n邀请Q：(自主申请)\n等级：{}\n理由：{}\n"
        "———————————\n同意请发送：同意{}\n拒绝请发送：拒绝{}",
        info.nickname, e.user_id, info.levelKnown ? fmt::format("{} 级", info.level) : std::string("未知"), e.comment, n,
        n);
    const int64_t group = e.group_id, user = e.user_id;
    eng_.sendGroup(group, {onebot::textSeg(text)}, [group, user, n](Result<int64_t> r) {
        if (!r) logErr("[审核]", "发送入群询问失败 群 {} 编号 {}: {}", group, n, r.error());
        else logLine("[群事件]", "入群询问 群 {} 用户 {} 编号 {}", group, user, n);
    });
}

// ---- commands ----

bool JoinAudit::clearJoinAnswers(const group::CommandContext& c) {
    if (!requireOwner(eng_, c.event)) return true;
    if (c.group->join_answer_words.empty()) {
        c.reply("尚未设置入群答案");
        return true;
    }
    group::saveCfg(eng_, c.event, [](GroupCfg& g) { g.join_answer_words.clear(); }, "已清空入群答案");
    return true;
}

bool JoinAudit::setJoinAnswers(const group::CommandContext& c, std::string_view rest) {
    const Event& e = c.event;
    if (!requireOwner(eng_, e)) return true;
    std::vector<std::string> words = fields(rest);
    std::string mode = "any";
    if (!words.empty() && (words.front() == "任一" || words.front() == "全部")) {
        mode = words.front() == "全部" ? "all" : "any";
        words.erase(words.begin());
    }
    std::erase_if(words, [](const std::string& w) { return core::foldText(w).empty(); });
    if (words.empty()) {
        c.reply("用法：设置入群答案 任一 关键词1 关键词2\n或：设置入群答案 全部 关键词1 关键词2\n"
                "（答案含任一/全部关键词自动同意，否则拒绝；开启入群询问时转管理员处理）");
        return true;
    }
    std::string list;
    for (const auto& w : words) list += (list.empty() ? "" : "、") + w;
    const std::string reply = fmt::format(
        "已设置入群答案（{}）：{}\n答案含{}关键词自动同意，否则{}", mode == "all" ? "全部" : "任一", list,
        mode == "all" ? "全部" : "任一", c.group->join_ask_on ? "转管理员处理" : "拒绝");
    group::saveCfg(eng_, e,
                   [mode, words](GroupCfg& g) {
                       g.join_answer_mode = mode;
                       g.join_answer_words = words;
                   },
                   reply);
    return true;
}

namespace {
struct AuditSwitch {
    std::string_view name;
    bool GroupCfg::*field;
};
constexpr AuditSwitch kAuditSwitches[] = {
    {"入群询问", &GroupCfg::join_ask_on},
    {"入群黑名审核", &GroupCfg::join_black_on},
    {"入群等级审核", &GroupCfg::join_level_on},
};

std::string onText(const AuditSwitch& s, const GroupCfg& g) {
    if (s.field == &GroupCfg::join_ask_on)
        return "新人申请进群时群里会发询问卡片\n群主/管理员发送 同意/拒绝+编号 处理\n申请超1天未处理自动销毁";
    if (s.field == &GroupCfg::join_black_on) return "申请进群QQ在黑名单时自动拒绝\n拒绝理由：是黑名单成员";
    if (g.join_audit_level <= 0) return "尚未设置门槛，请先发送：设置入群审核等级x\n（未设门槛时不做等级判定）";
    return fmt::format("达到 {} 级自动同意进群\n未达到自动拒绝（查不到等级时转入后续流程）", g.join_audit_level);
}
}  // namespace

bool JoinAudit::toggleJoinAudit(const Event& e, const GroupCfgPtr& gc, std::string_view text) {
    static const std::vector<group::SwitchCmd> table = [] {
        std::vector<group::SwitchCmd> t;
        for (const auto& s : kAuditSwitches) {
            auto cmd = group::plainSwitch(std::string(s.name), s.field, group::SwitchRights::Owner);
            cmd.turnedOnFor = [s](const GroupCfg& g) { return "已开启" + std::string(s.name) + "\n" + onText(s, g); };
            t.push_back(std::move(cmd));
        }
        return t;
    }();
    return group::handleSwitch(eng_, e, gc, text, table);
}

bool JoinAudit::doJoinAudit(const Event& e, const GroupCfgPtr& gc, std::string_view text) {
    const bool approve = startsWith(text, "同意");
    const std::string_view word = approve ? "同意" : "拒绝";
    auto n = parseCommandNumber(text.substr(word.size()));
    if (!n || *n <= 0) return false;
    if (!requireManager(eng_, e, gc)) return true;
    auto req = mgr_.take(e.group_id, *n);
    persist();
    if (!req) {
        eng_.reply(e, fmt::format("编号 {} 不存在或已过期\n（申请超1天未处理会自动销毁）", *n));
        return true;
    }
    const std::string reason = gc->joinReject();
    const std::string who = e.sender.card.empty() ? e.sender.nickname : e.sender.card;
    judgeJoin(req->GroupID, req->UserID, req->Flag, approve, reason, group::commandReason(e, std::string(text)),
              [this, e, req = *req, n = *n, approve, reason, who, word = std::string(word)](Result<Json> r) {
                  if (!r) {
                      if (onebot::isTransportError(r.error())) {
                          // No answer: the request may still wait. Keep its number for another try.
                          mgr_.restore(n, req);
                          persist();
                          eng_.reply(e, fmt::format("{}失败：{}\n（编号 {} 已保留，可稍后重试）", word, r.error(), n));
                          return;
                      }
                      eng_.reply(e, fmt::format("{}失败：{}\n（申请可能已在QQ端被处理，编号已销毁）", word, r.error()));
                      return;
                  }
                  logLine("[指令]", "群 {} {}({}) {}入群申请 用户 {} 编号 {}", e.group_id, who, e.user_id, word, req.UserID, n);
                  eng_.reply(e, approve ? fmt::format("已同意 {} 的入群申请", req.UserID)
                                        : fmt::format("已拒绝 {} 的入群申请\n拒绝理由：{}", req.UserID, reason));
              });
    return true;
}

// "设置入群审核等级N" (the key's declared word).
bool JoinAudit::setLevel(const group::CommandContext& c, std::string_view rest) {
    if (requireOwner(eng_, c.event)) group::setNumber(eng_, c.event, &GroupCfg::join_audit_level, rest);
    return true;
}

// "设置入群拒绝理由xx".
bool JoinAudit::setRejectText(const group::CommandContext& c, std::string_view rest) {
    const Event& e = c.event;
    if (!requireOwner(eng_, e)) return true;
    const std::string reason = trim(rest);
    if (reason.empty()) {
        eng_.reply(e, "当前入群拒绝理由：\n" + c.group->joinReject() + "\n\n用法：设置入群拒绝理由xx");
        return true;
    }
    group::saveCfg(eng_, e, [&](GroupCfg& g) { g.join_reject_text = reason; }, "已设置入群拒绝理由：\n" + reason);
    return true;
}

// "设置入群同意" / "设置入群拒绝" / "设置入群忽略": what a request no check decided gets.
bool JoinAudit::setDefaultAct(const group::CommandContext& c, std::string_view act, std::string_view label) {
    if (!requireOwner(eng_, c.event)) return true;
    group::saveCfg(eng_, c.event, [act = std::string(act)](GroupCfg& g) { g.join_default_act = act; },
                   "入群默认动作已设置为：" + std::string(label) + "\n（黑名/等级/询问都未触发时按此处理）");
    return true;
}

bool JoinAudit::handleAuditCmd(const group::CommandContext& c) {
    using group::CommandContext;
    using group::Match;
    // The commands in the order they are recognised; the first whose word matches decides.
    // The menu word comes before the switches, the rest after them.
    static constexpr group::CommandRoute<JoinAudit> kMenu[] = {
        {"入群审核", Match::Whole, [](JoinAudit&, const CommandContext& c, std::string_view) {
             c.reply(*group::moduleMenu("入群审核"));
             return true;
         }},
    };
    static const group::CommandRoute<JoinAudit> kRoutes[] = {
        {"清空入群答案", Match::Whole, [](JoinAudit& j, const CommandContext& c, std::string_view) { return j.clearJoinAnswers(c); }},
        {"设置入群答案", Match::Prefix, [](JoinAudit& j, const CommandContext& c, std::string_view a) { return j.setJoinAnswers(c, a); }},
        {group::chatWord(&GroupCfg::join_audit_level), Match::Prefix, [](JoinAudit& j, const CommandContext& c, std::string_view a) { return j.setLevel(c, a); }},
        {"设置入群拒绝理由", Match::Prefix, [](JoinAudit& j, const CommandContext& c, std::string_view a) { return j.setRejectText(c, a); }},
        {"设置入群同意", Match::Whole, [](JoinAudit& j, const CommandContext& c, std::string_view) {
             return j.setDefaultAct(c, "agree", "同意");
         }},
        {"设置入群拒绝", Match::Whole, [](JoinAudit& j, const CommandContext& c, std::string_view) {
             return j.setDefaultAct(c, "reject", "拒绝（使用入群拒绝理由）");
         }},
        {"设置入群忽略", Match::Whole, [](JoinAudit& j, const CommandContext& c, std::string_view) {
             return j.setDefaultAct(c, "ignore", "忽略（不处理，留在QQ手动审）");
         }},
        {"同意", Match::Prefix, [](JoinAudit& j, const CommandContext& c, std::string_view) { return j.doJoinAudit(c.event, c.group, c.text); }},
        {"拒绝", Match::Prefix, [](JoinAudit& j, const CommandContext& c, std::string_view) { return j.doJoinAudit(c.event, c.group, c.text); }},
    };
    return group::runRoutes(kMenu, *this, c) || toggleJoinAudit(c.event, c.group, c.text) ||
           group::runRoutes(kRoutes, *this, c);
}

}  // namespace orvinex::moderation
