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

constexpr std::string_view kRecallOthersLine = "验证完成前发送的其他消息将被撤回";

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
    reg.claim(reg.steps.verifying, name(),
              [this](int64_t group, int64_t member) { return mgr_.get(group, member) != nullptr; });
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
    std::string text = fmt::format(" 欢迎加入本群！\n--------\n入群验证（{}）\n验证内容：【 {} 】\n"
                                   "请直接发送该内容完成验证\n共 {} 次机会\n限时 {} 分钟，超时将被移出本群",
                                   mode, quiz, maxErr, minutes);
    if (gc && gc->verifyRecallOthers()) text += "\n" + std::string(kRecallOthersLine);
    onebot::Message msg{onebot::atSeg(member), onebot::textSeg(std::move(text))};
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
    const bool right = !trim(text).empty() && normAnswer(text) == asciiUpper(trim(answer));
    // Whatever else a newcomer posts while the challenge is open goes, when the group says so.
    if (!right && gc->verifyRecallOthers()) {
        group::Act a = group::recallAct(group, e.message_id, member, {"验证撤回", "", 0});
        a.targetRole = e.sender.role;
        eng_.act(std::move(a), [group, mid = e.message_id](Result<Json> r) {
            if (!r) logErr("[验证]", "撤回待验证成员的消息失败 群 {} 消息 {}: {}", group, mid, r.error());
        });
    }
    // Being removed already: nothing the member says counts any more.
    if (kick != VerifyKick::None) return true;
    if (trim(text).empty()) return true;
    if (right) {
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
    auto gcNow = eng_.groups().find(group);
    const bool blockRejoin = gcNow && gcNow->kick_blocks_rejoin;
    eng_.act(group::kickAct(group, member, {kick == VerifyKick::Timeout ? "入群验证超时" : "入群验证错误", quiz, 0},
                            blockRejoin),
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
        // The kick's notice may have ended the state already: the member is out either way.
        if (mgr_.delIf(group, member, s)) persist();
        // What the newcomer posted before they were removed goes with them.
        if (const auto& recall = eng_.registry().services.recallBuffered)
            recall(group, member, group::ActReason{"入群验证失败", "", 0});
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

}  // namespace orvinex::moderation
