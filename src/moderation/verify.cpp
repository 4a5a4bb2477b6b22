#include "moderation/verify.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <tuple>

#include <fmt/format.h>

#include "base/json_fields.hpp"
#include "base/lists.hpp"
#include "base/strings.hpp"
#include "core/log.hpp"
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

// ---- the manager ----

bool verifyMgr::current(int64_t group, int64_t member, const VerifyStatePtr& s) const {
    auto g = pend_.find(group);
    if (g == pend_.end()) return false;
    auto m = g->second.find(member);
    return m != g->second.end() && m->second == s;
}

VerifyStatePtr verifyMgr::get(int64_t group, int64_t member) const {
    std::lock_guard lock(mu_);
    auto g = pend_.find(group);
    if (g == pend_.end()) return nullptr;
    auto m = g->second.find(member);
    return m == g->second.end() ? nullptr : m->second;
}

void verifyMgr::set(int64_t group, int64_t member, VerifyStatePtr s) {
    std::lock_guard lock(mu_);
    auto& slot = pend_[group][member];
    if (slot && slot->timer) slot->timer->cancel();
    slot = std::move(s);
}

bool verifyMgr::del(int64_t group, int64_t member) {
    std::lock_guard lock(mu_);
    auto g = pend_.find(group);
    if (g == pend_.end()) return false;
    auto m = g->second.find(member);
    if (m == g->second.end()) return false;
    if (m->second->timer) m->second->timer->cancel();
    g->second.erase(m);
    if (g->second.empty()) pend_.erase(g);
    return true;
}

bool verifyMgr::delIf(int64_t group, int64_t member, const VerifyStatePtr& s) {
    std::lock_guard lock(mu_);
    if (!current(group, member, s)) return false;
    if (s->timer) s->timer->cancel();
    pend_[group].erase(member);
    if (pend_[group].empty()) pend_.erase(group);
    return true;
}

std::size_t verifyMgr::clearGroup(int64_t group) {
    std::lock_guard lock(mu_);
    auto g = pend_.find(group);
    if (g == pend_.end()) return 0;
    for (auto& [member, s] : g->second)
        if (s->timer) s->timer->cancel();
    const std::size_t n = g->second.size();
    pend_.erase(g);
    return n;
}

void verifyMgr::clear() {
    std::lock_guard lock(mu_);
    for (auto& [group, members] : pend_)
        for (auto& [member, s] : members)
            if (s->timer) s->timer->cancel();
    pend_.clear();
}

std::vector<std::tuple<int64_t, int64_t, VerifyStatePtr, verifyState>> verifyMgr::snapshot() const {
    std::lock_guard lock(mu_);
    std::vector<std::tuple<int64_t, int64_t, VerifyStatePtr, verifyState>> out;
    for (const auto& [group, members] : pend_)
        for (const auto& [member, s] : members) out.emplace_back(group, member, s, *s);
    return out;
}

// ---- challenges ----

namespace {

std::mt19937& rng() {
    thread_local std::mt19937 gen{std::random_device{}()};
    return gen;
}
int64_t pick(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng()); }

std::string asciiUpper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

const char* kickName(VerifyKick k) { return k == VerifyKick::Timeout ? "timeout" : k == VerifyKick::Answers ? "answers" : ""; }
VerifyKick kickOf(const std::string& s) {
    return s == "timeout" ? VerifyKick::Timeout : s == "answers" ? VerifyKick::Answers : VerifyKick::None;
}

int64_t unixMs(platform::TimePoint t) {
    return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

Challenge genCode(const std::string& mode) {
    if (mode == "mix") {
        static constexpr std::string_view kChars = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
        std::string code;
        for (int i = 0; i < 4; ++i) code += kChars[static_cast<std::size_t>(pick(0, static_cast<int64_t>(kChars.size()) - 1))];
        return {code, code};
    }
    if (mode == "algo") {
        switch (pick(0, 2)) {
            case 0: {
                int64_t a = pick(1, 20), b = pick(1, 20);
                return {fmt::format("{}+{}=?", a, b), std::to_string(a + b)};
            }
            case 1: {
                int64_t a = pick(10, 29), b = pick(1, 10);
                return {fmt::format("{}-{}=?", a, b), std::to_string(a - b)};
            }
            default: {
                int64_t a = pick(2, 10), b = pick(2, 10);
                return {fmt::format("{}×{}=?", a, b), std::to_string(a * b)};
            }
        }
    }
    std::string n = std::to_string(pick(1000, 9999));
    return {n, n};
}

std::string normAnswer(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = decodeUtf8(text, pos);
        if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;  // full-width forms
        if (cp == 0x3000 || isSpace(cp)) continue;
        appendUtf8(out, cp);
    }
    out = asciiUpper(out);
    if (out.starts_with("验证")) out = out.substr(std::string_view("验证").size());
    return out;
}

std::string verifyModeName(const std::string& mode) {
    if (mode == "mix") return "混合验证码";
    if (mode == "algo") return "算法验证码";
    return "数字验证码";
}

int64_t verifyMaxErr(const GroupCfg& g) { return core::effectiveValue(g, &GroupCfg::verify_max_err); }

int64_t verifyTimeoutMin(const GroupCfg& g) { return core::effectiveValue(g, &GroupCfg::verify_timeout); }

// ---- the feature ----

Verification::Verification(Engine& eng, std::shared_ptr<core::PendingFile> file, VerifyOptions options)
    : eng_(eng), file_(std::move(file)), opts_(options), scope_("verify", eng.clock()) {}

Verification::~Verification() { Stop(); }

void Verification::Stop() {
    scope_.Stop();
    for (auto& [group, member, s, copy] : mgr_.snapshot())
        if (s->timer) s->timer->cancel();
}

void Verification::wire(group::Registry& reg) {
    reg.route(group::Route::Verify, name(), [this](const group::CommandContext& c) { return handleVerifyCmd(c); });
    reg.stage(group::Stage::Verification, name(),
              [this](const group::GroupMessage& m) { return verifyHandleMsg(m.event, m.group, m.text); });
    reg.claim(reg.notices.startVerification, name(), [this](const Event& e, const GroupCfgPtr& gc) { verifyStart(e, gc); });
    reg.claim(reg.notices.dropVerification, name(), [this](int64_t group, int64_t member) { drop(group, member); });
    reg.claim(reg.services.dropVerifications, name(), [this](int64_t group) { dropGroup(group); });
    reg.claim(reg.services.linkUp, name(), [this] { onLinkUp(); });
}

void Verification::persist() {
    std::lock_guard lock(persistMu_);
    Json list = Json::array();
    for (const auto& [group, member, ptr, s] : mgr_.snapshot()) {
        list.push_back(Json{{"group_id", group},
                            {"user_id", member},
                            {"answer", s.answer},
                            {"quiz", s.quiz},
                            {"attempts", s.attempts},
                            {"timeout_min", s.timeoutMin},
                            {"posted", s.posted},
                            {"deadline_ms", s.posted ? unixMs(s.deadline) : 0},
                            {"kick", kickName(s.kick)},
                            {"max_err", s.maxErr}});
    }
    if (auto w = file_->write("verifications", std::move(list)); !w)
        logErr("[验证]", "保存待验证成员失败: {}", w.error());
}

void Verification::accountSwitched() {
    // The previous account's members are its own business: they wait in its file.
    mgr_.clear();
    Start();
}

void Verification::Start() {
    const Json list = file_->read("verifications");
    if (!list.is_array()) return;
    const auto now = eng_.clock().now();
    std::size_t restored = 0;
    for (const auto& item : list) {
        if (!item.is_object()) continue;
        auto s = std::make_shared<verifyState>();
        int64_t group = 0, member = 0, deadlineMs = 0;
        std::string kick;
        if (!readField(item, "group_id", group) || !readField(item, "user_id", member) ||
            !readField(item, "answer", s->answer) || !readField(item, "quiz", s->quiz) ||
            !readField(item, "attempts", s->attempts) || !readField(item, "timeout_min", s->timeoutMin) ||
            !readField(item, "posted", s->posted) || !readField(item, "deadline_ms", deadlineMs) ||
            !readField(item, "kick", kick) || !readField(item, "max_err", s->maxErr) || group == 0 || member == 0 ||
            s->answer.empty())
            continue;
        s->kick = kickOf(kick);
        s->deadline = platform::TimePoint{} + milliseconds(deadlineMs);
        mgr_.set(group, member, s);
        ++restored;
        const bool expired = s->posted && s->deadline <= now;
        if (s->kick == VerifyKick::None && s->posted && !expired) {
            armTimeout(group, member, s, std::chrono::duration_cast<milliseconds>(s->deadline - now));
            continue;
        }
        // A removal left undone, a challenge never posted, or a time that ran out while the
        // program was down: acted on once the link is up (at once when it is up already).
        if (!eng_.link().link().online()) continue;
        if (s->kick != VerifyKick::None) {
            scope_.spawn("verify-kick", [this, group, member, s] { kickNow(group, member, s); });
        } else if (!s->posted) {
            scope_.spawn("verify-post", [this, group, member, s] { post(group, member, s); });
        } else {
            scope_.spawn("verify-timeout", [this, group, member, s] { verifyTimeout(group, member, s); });
        }
    }
    if (restored > 0) logLine("[验证]", "已恢复 {} 个待完成的入群验证", restored);
}

void Verification::armTimeout(int64_t group, int64_t member, const VerifyStatePtr& s, milliseconds delay) {
    auto timer = scope_.after(delay, "verify-timeout", [this, group, member, s] { verifyTimeout(group, member, s); });
    const bool kept = mgr_.edit(group, member, s, [&](verifyState& st) {
        if (st.timer) st.timer->cancel();
        st.timer = timer;
    });
    if (!kept && timer) timer->cancel();
}

void Verification::retryLater(int64_t group, int64_t member, const VerifyStatePtr& s) {
    auto timer = scope_.after(opts_.retryDelay, "verify-retry", [this, group, member, s] {
        bool posted = true;
        VerifyKick kick = VerifyKick::None;
        if (!mgr_.edit(group, member, s, [&](verifyState& st) { posted = st.posted, kick = st.kick; })) return;
        if (kick != VerifyKick::None) kickNow(group, member, s);
        else if (!posted) post(group, member, s);
    });
    const bool kept = mgr_.edit(group, member, s, [&](verifyState& st) {
        if (st.timer) st.timer->cancel();
        st.timer = timer;
    });
    if (!kept && timer) timer->cancel();
}

void Verification::onLinkUp() {
    const auto now = eng_.clock().now();
    for (const auto& [group, member, s, copy] : mgr_.snapshot()) {
        if (copy.busy) continue;
        if (copy.kick != VerifyKick::None) kickNow(group, member, s, true);
        else if (!copy.posted) post(group, member, s);
        else if (copy.deadline <= now) verifyTimeout(group, member, s, true);
    }
}

void Verification::verifyStart(const Event& e, const GroupCfgPtr& gc) {
    const int64_t group = e.group_id, member = e.user_id;
    if (eng_.config().get()->isMaster(member) || listed(gc->whitelist, member)) return;
    if (mgr_.get(group, member)) return;
    const std::string role = eng_.link().actions().memberRole(group, member);
    if (role == "owner" || role == "admin") return;

    if (gc->verify_member_ctl && gc->member_limit > 0) {
        if (auto count = eng_.link().actions().memberCount(group); count && *count >= gc->member_limit) {
            eng_.act(group::kickAct(group, member, {"人数控制", fmt::format("{}/{}", *count, gc->member_limit), 0}),
                     [group, member, count = *count, limit = gc->member_limit](Result<Json> r) {
                if (!r) logErr("[验证]", "人数控制踢出失败 群 {} 用户 {}: {}", group, member, r.error());
                else logLine("[群事件]", "人数控制 群 {} 已满({}/{}), 移出新成员 {}", group, count, limit, member);
            });
            return;
        }
    }

    Challenge c = genCode(gc->verify_mode);
    auto s = std::make_shared<verifyState>();
    s->answer = c.answer;
    s->quiz = c.quiz;
    s->timeoutMin = verifyTimeoutMin(*gc);
    s->maxErr = verifyMaxErr(*gc);
    mgr_.set(group, member, s);
    persist();
    post(group, member, s);
}

void Verification::post(int64_t group, int64_t member, const VerifyStatePtr& s) {
    std::string quiz, mode;
    int64_t minutes = 0, maxErr = 0;
    bool go = mgr_.edit(group, member, s, [&](verifyState& st) {
        if (st.busy || st.posted) return;
        st.busy = true;
        quiz = st.quiz, minutes = st.timeoutMin, maxErr = st.maxErr;
    });
    if (!go || quiz.empty()) return;
    auto gc = eng_.groups().find(group);
    mode = verifyModeName(gc ? gc->verify_mode : "num");
    onebot::Message msg{onebot::atSeg(member),
                        onebot::textSeg(fmt::format(" 欢迎加入本群！\n--------\n入群验证（{}）\n验证内容：【 {} 】\n"
                                                    "请直接发送该内容完成验证\n共 {} 次机会\n限时 {} 分钟，超时将被移出本群",
                                                    mode, quiz, maxErr, minutes))};
    eng_.sendGroup(group, std::move(msg), [this, group, member, s, mode, minutes](Result<int64_t> sent) {
        if (!sent) {
            logErr("[验证]", "发送验证失败 群 {} 用户 {}: {}", group, member, sent.error());
            if (mgr_.edit(group, member, s, [](verifyState& st) { st.busy = false; })) retryLater(group, member, s);
            return;
        }
        // The time to answer runs from the moment the member can see the challenge.
        const auto deadline = eng_.clock().now() + std::chrono::minutes(minutes);
        if (!mgr_.edit(group, member, s, [&](verifyState& st) {
                st.busy = false, st.posted = true, st.deadline = deadline;
            }))
            return;
        armTimeout(group, member, s, std::chrono::minutes(minutes));
        persist();
        logLine("[群事件]", "入群验证 群 {} 用户 {} 已下发（{}）", group, member, mode);
    });
}

bool Verification::verifyHandleMsg(const Event& e, const GroupCfgPtr& gc, std::string_view text) {
    const int64_t group = e.group_id, member = e.user_id;
    VerifyStatePtr s = mgr_.get(group, member);
    if (!s) return false;
    std::string answer, quiz;
    VerifyKick kick = VerifyKick::None;
    if (!mgr_.edit(group, member, s, [&](verifyState& st) { answer = st.answer, quiz = st.quiz, kick = st.kick; }))
        return false;
    // Being removed already: nothing the member says counts any more.
    if (kick != VerifyKick::None) return true;
    if (trim(text).empty()) return true;
    if (normAnswer(text) == asciiUpper(trim(answer))) {
        if (!mgr_.delIf(group, member, s)) return false;
        persist();
        logLine("[群事件]", "验证通过 群 {} 用户 {}", group, member);
        if (gc->verify_ok_tip) sendVerifyTip(group, member, "🎉 验证通过\n--------\n欢迎加入本群～\n祝你玩得开心！");
        return true;
    }
    const int64_t maxErr = verifyMaxErr(*gc);
    int64_t attempts = 0;
    if (!mgr_.edit(group, member, s, [&](verifyState& st) {
            attempts = ++st.attempts;
            if (attempts >= maxErr) {
                st.kick = VerifyKick::Answers;
                st.maxErr = maxErr;
                if (st.timer) st.timer->cancel();
            }
        }))
        return false;
    persist();
    if (attempts < maxErr) {
        eng_.reply(e, fmt::format("验证码错误，还有 {} 次机会\n请重新发送验证内容：【 {} 】", maxErr - attempts, quiz));
        return true;
    }
    logLine("[群事件]", "验证失败(次数用尽) 群 {} 用户 {}", group, member);
    kickNow(group, member, s);
    return true;
}

void Verification::verifyTimeout(int64_t group, int64_t member, const VerifyStatePtr& s, bool linkUp) {
    // The state this timer was armed for may be gone (answered, left, skipped), or replaced
    // by a new one after the member left and joined again.
    if (!mgr_.get(group, member) || mgr_.get(group, member) != s) return;
    auto gc = eng_.groups().find(group);
    const auto& guarded = eng_.registry().notices.raidGuarded;
    if (!gc || !gc->script_on || (!gc->verify_on && !(guarded && guarded(group)))) {
        if (mgr_.delIf(group, member, s)) persist();
        return;
    }
    if (!mgr_.edit(group, member, s, [](verifyState& st) { st.kick = VerifyKick::Timeout; })) return;
    persist();
    logLine("[群事件]", "验证失败(超时) 群 {} 用户 {}", group, member);
    kickNow(group, member, s, linkUp);
}

void Verification::kickNow(int64_t group, int64_t member, const VerifyStatePtr& s, bool linkUp) {
    // No removal is tried while the link is down: it would only fail; the link's return does it.
    if (!linkUp && !eng_.link().link().online()) {
        logLine("[验证]", "未连接，连接后再移出 群 {} 用户 {}", group, member);
        return;
    }
    VerifyKick kick = VerifyKick::None;
    std::string quiz;
    int64_t maxErr = 0;
    bool go = mgr_.edit(group, member, s, [&](verifyState& st) {
        if (st.busy || st.kick == VerifyKick::None) return;
        st.busy = true;
        kick = st.kick, quiz = st.quiz, maxErr = st.maxErr;
    });
    if (!go || kick == VerifyKick::None) return;
    eng_.act(group::kickAct(group, member, {kick == VerifyKick::Timeout ? "入群验证超时" : "入群验证错误", quiz, 0}),
             [this, group, member, s, kick, quiz, maxErr](Result<Json> r) {
        if (!r) {
            logErr("[验证]", "{}踢出失败 群 {} 用户 {}: {}", kick == VerifyKick::Timeout ? "超时" : "", group, member,
                   r.error());
            if (onebot::isTransportError(r.error())) {
                // No answer: the member may still be there. Keep the state and try again.
                if (mgr_.edit(group, member, s, [](verifyState& st) { st.busy = false; })) retryLater(group, member, s);
                return;
            }
            if (mgr_.delIf(group, member, s)) persist();
            return;
        }
        if (!mgr_.delIf(group, member, s)) return;
        persist();
        auto gc = eng_.groups().find(group);
        if (!gc || !gc->verify_time_tip) return;
        if (kick == VerifyKick::Timeout)
            sendVerifyTip(group, member,
                          fmt::format("验证失败\n--------\n原因：验证超时\n验证内容为【 {} 】\n你已被移出本群，欢迎重新申请", quiz));
        else
            sendVerifyTip(group, member,
                          fmt::format("验证失败\n--------\n原因：错误次数用尽（共 {} 次机会）\n验证内容为【 {} 】\n"
                                      "你已被移出本群，欢迎重新申请",
                                      maxErr, quiz));
    });
}

void Verification::sendVerifyTip(int64_t group, int64_t member, const std::string& text) {
    eng_.sendGroup(group, {onebot::atSeg(member), onebot::textSeg("\n" + text)}, [group](Result<int64_t> r) {
        if (!r) logErr("[验证]", "发送提示失败 群 {}: {}", group, r.error());
    });
}

void Verification::drop(int64_t group, int64_t member) {
    if (mgr_.del(group, member)) persist();
}

void Verification::dropGroup(int64_t group) {
    if (mgr_.clearGroup(group) > 0) persist();
}

// ---- commands ----

namespace {

const group::SwitchCmd kTipSwitches[] = {
    {"开验证成功提示", "关验证成功提示", &GroupCfg::verify_ok_tip, group::SwitchRights::Owner, "验证成功提示当前已开",
     "验证成功提示当前已关", "已开验证成功提示", "已关验证成功提示"},
    {"开验证超时提示", "关验证超时提示", &GroupCfg::verify_time_tip, group::SwitchRights::Owner, "验证超时提示当前已开",
     "验证超时提示当前已关", "已开验证超时提示", "已关验证超时提示"},
    {"开人数控制", "关人数控制", &GroupCfg::verify_member_ctl, group::SwitchRights::Owner, "人数控制当前已开",
     "人数控制当前已关", "", "已关闭人数控制",
     [](const GroupCfg& g) { return fmt::format("已开启人数控制（当前上限 {}，达到上限后新成员直接移出）", g.member_limit); }},
};

}  // namespace

// "跳验证@x": drops the member's open verification.
bool Verification::skipCmd(const group::CommandContext& c, std::string_view rest) {
    const Event& e = c.event;
    auto x = group::parseTarget(rest);
    if (!x) return false;
    if (!requireManager(eng_, e, c.group)) return true;
    if (!mgr_.del(e.group_id, *x)) {
        eng_.reply(e, fmt::format("{} 没有待完成的入群验证", *x));
        return true;
    }
    persist();
    group::LogEntry skip;
    skip.group = e.group_id;
    skip.kind = std::string(group::kKindVerifySkip);
    skip.target = *x;
    skip.targetName = eng_.knownName(e.group_id, *x);
    skip.reason = group::reasonText(group::commandReason(e, std::string(c.text)));
    skip.by = e.user_id;
    eng_.actions().note(std::move(skip));
    logLine("[群事件]", "跳过验证 群 {} 用户 {}", e.group_id, *x);
    eng_.reply(e, fmt::format("已跳过 {} 的入群验证", *x));
    return true;
}

// "开入群验证码" / "关入群验证码".
bool Verification::switchCmd(const group::CommandContext& c, bool want) {
    const Event& e = c.event;
    if (!requireOwner(eng_, e)) return true;
    if (c.group->verify_on == want) {
        eng_.reply(e, want ? "入群验证当前已开" : "入群验证当前已关");
        return true;
    }
    if (want) {
        group::saveCfg(eng_, e, [](GroupCfg& g) { g.verify_on = true; },
                       "已开启入群验证（当前模式：" + verifyModeName(c.group->verify_mode) + "，新成员进群需完成验证）");
        return true;
    }
    dropGroup(e.group_id);
    group::saveCfg(eng_, e, [](GroupCfg& g) { g.verify_on = false; }, "已关闭入群验证（已解除全部待验证成员）");
    return true;
}

// "设置数字验证码" and the other modes.
bool Verification::modeCmd(const group::CommandContext& c, std::string_view mode, std::string_view reply) {
    if (!requireOwner(eng_, c.event)) return true;
    group::saveCfg(eng_, c.event, [mode](GroupCfg& g) { g.verify_mode = std::string(mode); }, std::string(reply));
    return true;
}

// "设置人数上限N", "验证错误次数N", "验证超时时间N": one number each, by its key's declared word.
bool Verification::setNumberCmd(const group::CommandContext& c, int64_t GroupCfg::*member, std::string_view rest) {
    if (requireOwner(eng_, c.event)) group::setNumber(eng_, c.event, member, rest);
    return true;
}

bool Verification::handleVerifyCmd(const group::CommandContext& c) {
    using group::CommandContext;
    using group::Match;
    using V = Verification;
    // The commands in the order they are recognised; the first whose word matches decides.
    // The tip switches come between the modes and the numbers.
    static constexpr group::CommandRoute<V> kRoutes[] = {
        {"跳验证", Match::Prefix, [](V& v, const CommandContext& c, std::string_view a) { return v.skipCmd(c, a); }},
        {"开入群验证码", Match::Whole, [](V& v, const CommandContext& c, std::string_view) { return v.switchCmd(c, true); }},
        {"关入群验证码", Match::Whole, [](V& v, const CommandContext& c, std::string_view) { return v.switchCmd(c, false); }},
        {"设置数字验证码", Match::Whole, [](V& v, const CommandContext& c, std::string_view) {
             return v.modeCmd(c, "num", "验证码已设置为数字验证码（4 位数字）");
         }},
        {"设置混合验证码", Match::Whole, [](V& v, const CommandContext& c, std::string_view) {
             return v.modeCmd(c, "mix", "验证码已设置为混合验证码（4 位数字+字母，不含易混淆字符）");
         }},
        {"设置算法验证码", Match::Whole, [](V& v, const CommandContext& c, std::string_view) {
             return v.modeCmd(c, "algo", "验证码已设置为算法验证码（如 8+5=?，回答计算结果）");
         }},
    };
    static const group::CommandRoute<V> kAfterSwitches[] = {
        {group::chatWord(&GroupCfg::member_limit), Match::Prefix,
         [](V& v, const CommandContext& c, std::string_view a) { return v.setNumberCmd(c, &GroupCfg::member_limit, a); }},
        {group::chatWord(&GroupCfg::verify_max_err), Match::Prefix,
         [](V& v, const CommandContext& c, std::string_view a) { return v.setNumberCmd(c, &GroupCfg::verify_max_err, a); }},
        {group::chatWord(&GroupCfg::verify_timeout), Match::Prefix,
         [](V& v, const CommandContext& c, std::string_view a) { return v.setNumberCmd(c, &GroupCfg::verify_timeout, a); }},
    };
    return group::runRoutes(kRoutes, *this, c) || group::handleSwitch(eng_, c.event, c.group, c.text, kTipSwitches) ||
           group::runRoutes(kAfterSwitches, *this, c);
}

}  // namespace orvinex::moderation
