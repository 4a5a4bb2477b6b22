#include "group/punish.hpp"

#include <mutex>

#include "core/log.hpp"
#include "group/peer_errors.hpp"

namespace orvinex::group {

using core::logErr;
using core::logLine;
using namespace std::chrono_literals;

std::string PunishOutcome::failures() const {
    std::vector<std::string> parts;
    if (recalled < recalls && recallError) parts.push_back(peerFailureText("撤回", *recallError));
    if (penalty != Penalty::None && !penaltyDone && penaltyError)
        parts.push_back(peerFailureText(penalty == Penalty::Kick ? "踢出" : "禁言", *penaltyError));
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "；") + p;
    return out;
}

std::string keywordActionText(const PunishOutcome& o) {
    std::vector<std::string> done;
    if (o.recalls > 0 && o.recalled == o.recalls) done.push_back("撤回");
    else if (o.recalled > 0) done.push_back(fmt::format("撤回{}/{}条", o.recalled, o.recalls));
    if (o.penaltyDone && o.penalty != Penalty::None && !o.penaltyText.empty()) done.push_back(o.penaltyText);
    else if (o.penaltyDone && o.penalty == Penalty::Mute) done.push_back(fmt::format("禁言{}秒", o.muteSeconds));
    else if (o.penaltyDone && o.penalty == Penalty::Kick) done.push_back("踢出");
    std::string text;
    if (done.empty()) text = "未处理";
    else if (done.size() == 1 && o.penalty == Penalty::None && o.recalled == o.recalls) text = "仅撤回";
    else
        for (const auto& d : done) text += (text.empty() ? "" : "+") + d;
    const std::string failed = o.failures();
    return failed.empty() ? text : text + "（" + failed + "）";
}

PunishNotice fixedNotice(Message notice) {
    return [notice = std::move(notice)](const PunishOutcome&) { return std::optional<Message>(notice); };
}

void recallAndPunish(Engine& eng, const Event& e, Penalty penalty, int64_t muteSeconds, const PunishTexts& texts,
                     const ActReason& why, std::optional<Message> notice, const std::vector<int64_t>& messageIds) {
    recallAndPunish(eng, e, penalty, muteSeconds, texts, why, notice ? fixedNotice(std::move(*notice)) : PunishNotice(),
                    messageIds);
}

namespace {
// The answers of one hit's actions, gathered until the last.
struct PunishRun {
    std::mutex mu;
    PunishOutcome outcome;
    int left = 0;
};
}  // namespace

void recallAndPunish(Engine& eng, const Event& e, Penalty penalty, int64_t muteSeconds, const PunishTexts& t,
                     const ActReason& why, PunishNotice notice, const std::vector<int64_t>& messageIds,
                     bool blockRejoin) {
    const int64_t group = e.group_id, user = e.user_id;
    if (const auto& count = eng.registry().services.countViolation) count(group);
    const std::vector<int64_t> own{e.message_id};
    const std::vector<int64_t>& mids = messageIds.empty() ? own : messageIds;
    auto run = std::make_shared<PunishRun>();
    run->outcome.recalls = static_cast<int64_t>(mids.size());
    run->outcome.penalty = penalty;
    run->outcome.muteSeconds = muteSeconds;
    run->left = static_cast<int>(mids.size()) + (penalty == Penalty::None ? 0 : 1);
    const ReplyDigest::Ticket ticket = eng.replyDigest().hit(group, static_cast<bool>(notice));
    // The last answer writes the notice from what was done.
    auto settle = [&eng, run, group, user, ticket, notice = std::move(notice), t](auto&& note) {
        PunishOutcome o;
        {
            std::lock_guard lock(run->mu);
            note(run->outcome);
            if (--run->left > 0) return;
            o = run->outcome;
        }
        eng.replyDigest().settle(ticket, user, o.recalled, o.penaltyDone ? o.penalty : Penalty::None);
        if (!ticket.alone) return;
        if (std::optional<Message> text = notice(o))
            eng.sendRecalled(group, std::move(*text), t.noticeTag, t.noticeFailed);
    };
    for (int64_t mid : mids) {
        Act a = recallAct(group, mid, user, why);
        a.targetRole = e.sender.role;
        a.targetName = e.sender.card.empty() ? e.sender.nickname : e.sender.card;
        eng.act(std::move(a), [group, mid, t, settle](Result<Json> r) {
            if (!r) logErr(t.recallTag, "{} 群 {} 消息 {}: {}", t.recallFailed, group, mid, r.error());
            else if (t.logRecalled && !isRepeat(r)) logLine(t.recallTag, "已撤回 群 {} 消息 {}", group, mid);
            settle([&](PunishOutcome& o) {
                if (r) ++o.recalled;
                else if (!o.recallError) o.recallError = r.error();
            });
        });
    }
    if (penalty == Penalty::None) return;
    Act a = penalty == Penalty::Kick ? kickAct(group, user, why, blockRejoin) : muteAct(group, user, muteSeconds, why);
    a.targetRole = e.sender.role;
    a.targetName = e.sender.card.empty() ? e.sender.nickname : e.sender.card;
    eng.act(std::move(a), [group, user, penalty, muteSeconds, tag = std::string(t.punishTag), settle](Result<Json> r) {
        const bool kick = penalty == Penalty::Kick;
        if (!r) logErr(tag, "{}失败 群 {} 用户 {}: {}", kick ? "踢出" : "禁言", group, user, r.error());
        else if (!isRepeat(r) && kick) logLine("[群事件]", "已踢出 群 {} 用户 {}", group, user);
        else if (!isRepeat(r)) logLine("[群事件]", "已禁言 群 {} 用户 {} {} 秒", group, user, muteSeconds);
        settle([&](PunishOutcome& o) {
            o.penaltyDone = r.has_value();
            if (!r) o.penaltyError = r.error();
        });
    });
}

}  // namespace orvinex::group
