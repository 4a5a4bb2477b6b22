#pragma once
// Join-request audit: every request to join a group is screened in a fixed order
// (blacklist, QQ level, a question to the managers, the default action). A request put to
// the managers is parked under a number and decided by "同意N" / "拒绝N". Parked requests
// and the numbering are kept in the account's "pending.json", so a number typed after a
// restart still means the same applicant.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/group_store.hpp"
#include "core/pending_file.hpp"
#include "group/engine.hpp"
#include "group/registry.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::moderation {

using core::GroupCfg;
using core::GroupCfgPtr;
using group::Engine;
using onebot::Event;

// One parked request.
struct joinReq {
    int64_t GroupID = 0;
    int64_t UserID = 0;
    std::string Flag;
    platform::TimePoint At{};
};

// The parked requests by number. Numbers go on across groups and are never reused.
class auditMgr {
public:
    static constexpr std::chrono::seconds kLifetime{86400};

    explicit auditMgr(const platform::Clock& clock) : clock_(clock) {}
    // Drops requests at least a day old, parks this one (now) and returns its number.
    int64_t add(joinReq r);
    // The request of that number when it belongs to the group and is younger than a day
    // (removed); an old one is removed and nothing returned; another group's is left.
    std::optional<joinReq> take(int64_t group, int64_t n);
    // Parks a request again under its old number (a decision that got no answer).
    void restore(int64_t n, joinReq r);

    Json toJson() const;
    void load(const Json& j);
    // Forgets every request and starts the numbering again (before loading another file).
    void clear();

private:
    const platform::Clock& clock_;
    mutable std::mutex mu_;
    std::map<int64_t, joinReq> reqs_;
    int64_t next_ = 1;
};

// What get_stranger_info tells about an applicant.
struct StrangerInfo {
    std::string nickname;
    int64_t level = 0;
    bool levelKnown = false;
};
// Reads the stranger's answer: the level from "qq_level", then "qqLevel", then "level", each
// a number or a decimal string.
StrangerInfo strangerInfoOf(const Json& data);

// The applicant's answer in a request's comment: the part after the last "答案：" when the
// peer gives the question too ("问题：…\n答案：…"), else the whole comment.
std::string_view joinAnswerOf(std::string_view comment);
// Whether the answer holds any ("any") or all ("all") of the words, compared in their
// folded forms (width, case, traditional forms and symbols do not count).
bool joinAnswerMatches(const std::string& mode, const std::vector<std::string>& words, std::string_view comment);

class JoinAudit final : public group::Feature {
public:
    JoinAudit(Engine& eng, std::shared_ptr<core::PendingFile> file);
    ~JoinAudit() override;
    std::string_view name() const override { return "入群审核"; }
    void wire(group::Registry& reg) override;
    void Start() override;
    void accountSwitched() override;
    void Stop() override;

    StrangerInfo strangerInfo(int64_t user);
    // Answers a request; done gets the outcome (failures are logged).
    void judgeJoin(int64_t group, int64_t user, const std::string& flag, bool approve, const std::string& reason,
                   group::ActReason why, std::function<void(Result<Json>)> done);
    // The automatic screening (in a task of its own).
    void auditJoin(const Event& e);
    void sendJoinAsk(const GroupCfgPtr& gc, const Event& e);
    bool handleAuditCmd(const group::CommandContext& c);
    auditMgr& mgr() { return mgr_; }

private:
    bool toggleJoinAudit(const Event& e, const GroupCfgPtr& gc, std::string_view text);
    bool setLevel(const group::CommandContext& c, std::string_view rest);
    bool setRejectText(const group::CommandContext& c, std::string_view rest);
    bool setDefaultAct(const group::CommandContext& c, std::string_view act, std::string_view label);
    // "设置入群答案 [任一|全部] 关键词…" and "清空入群答案".
    bool setJoinAnswers(const group::CommandContext& c, std::string_view rest);
    bool clearJoinAnswers(const group::CommandContext& c);
    bool doJoinAudit(const Event& e, const GroupCfgPtr& gc, std::string_view text);
    void persist();

    Engine& eng_;
    std::shared_ptr<core::PendingFile> file_;
    auditMgr mgr_;
    std::mutex persistMu_;
    platform::TaskScope scope_;
};

}  // namespace orvinex::moderation
