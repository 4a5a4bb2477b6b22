#pragma once
// Join verification: a new member answers a short challenge (a 4-digit number, a 4-character
// code or a small sum) within a time limit or is removed; the same switch keeps a member
// limit. Open verifications are kept in the account's "pending.json", so a restart neither
// forgets a newcomer nor resets their clock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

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

// Why a member is being removed.
enum class VerifyKick { None, Timeout, Answers };

// One open verification. Its fields change under the manager's mutex.
struct verifyState {
    std::string answer;
    std::string quiz;
    int64_t attempts = 0;
    int64_t timeoutMin = 5;  // the time to answer, counted from the moment the challenge was posted
    bool posted = false;     // the challenge reached the group
    platform::TimePoint deadline{};
    VerifyKick kick = VerifyKick::None;
    int64_t maxErr = 3;  // the limit that was used up (for the tip)
    bool busy = false;   // a post or a kick is waiting for its answer
    std::shared_ptr<platform::TimerHandle> timer;  // the time-out, or the next retry
};
using VerifyStatePtr = std::shared_ptr<verifyState>;

// The open verifications by group and member.
class verifyMgr {
public:
    VerifyStatePtr get(int64_t group, int64_t member) const;
    void set(int64_t group, int64_t member, VerifyStatePtr s);
    // Cancels the state's timer (never waiting for it) and removes it; false when absent.
    bool del(int64_t group, int64_t member);
    // Removes `s` only when it is still the member's state.
    bool delIf(int64_t group, int64_t member, const VerifyStatePtr& s);
    std::size_t clearGroup(int64_t group);
    // Cancels every timer and forgets every state.
    void clear();
    // Runs fn on the state under the mutex when `s` is still the member's state.
    template <typename F>
    bool edit(int64_t group, int64_t member, const VerifyStatePtr& s, F&& fn) {
        std::lock_guard lock(mu_);
        if (!current(group, member, s)) return false;
        fn(*s);
        return true;
    }
    // Every state, copied under the mutex.
    std::vector<std::tuple<int64_t, int64_t, VerifyStatePtr, verifyState>> snapshot() const;

private:
    bool current(int64_t group, int64_t member, const VerifyStatePtr& s) const;
    mutable std::mutex mu_;
    std::map<int64_t, std::map<int64_t, VerifyStatePtr>> pend_;
};

struct Challenge {
    std::string quiz;
    std::string answer;
};
// A challenge of the mode ("num", "mix", "algo"; anything else counts as "num").
Challenge genCode(const std::string& mode);
// An answer as compared: blanks dropped (also inside and full-width), full-width letters
// and digits made ASCII, upper case, a leading "验证" dropped.
std::string normAnswer(std::string_view text);
// "数字验证码", "混合验证码" or "算法验证码".
std::string verifyModeName(const std::string& mode);
// The limits as they apply: within their declared bounds (core::effectiveValue).
int64_t verifyMaxErr(const GroupCfg& g);
int64_t verifyTimeoutMin(const GroupCfg& g);

struct VerifyOptions {
    // A challenge that could not be posted, or a removal that got no answer, is tried
    // again after this pause (and whenever the link comes up again).
    std::chrono::milliseconds retryDelay = std::chrono::seconds(30);
};

class Verification final : public group::Feature {
public:
    Verification(Engine& eng, std::shared_ptr<core::PendingFile> file, VerifyOptions options = {});
    ~Verification() override;
    std::string_view name() const override { return "入群验证"; }
    void wire(group::Registry& reg) override;
    // Takes up the verifications kept in the file.
    void Start() override;
    void Stop() override;
    void accountSwitched() override;

    void verifyStart(const Event& e, const GroupCfgPtr& gc);
    bool verifyHandleMsg(const Event& e, const GroupCfgPtr& gc, std::string_view text);
    // The time to answer ran out. While the link is down the member is removed once it is up
    // again (`linkUp`: it has just come up).
    void verifyTimeout(int64_t group, int64_t member, const VerifyStatePtr& s, bool linkUp = false);
    void sendVerifyTip(int64_t group, int64_t member, const std::string& text);
    bool handleVerifyCmd(const group::CommandContext& c);
    verifyMgr& mgr() { return mgr_; }

private:
    // The commands, walked as route tables.
    bool skipCmd(const group::CommandContext& c, std::string_view rest);
    bool switchCmd(const group::CommandContext& c, bool want);
    bool recallOthersCmd(const group::CommandContext& c, bool want);
    bool modeCmd(const group::CommandContext& c, std::string_view mode, std::string_view reply);
    bool setNumberCmd(const group::CommandContext& c, int64_t GroupCfg::*member, std::string_view rest);
    void post(int64_t group, int64_t member, const VerifyStatePtr& s);
    void kickNow(int64_t group, int64_t member, const VerifyStatePtr& s, bool linkUp = false);
    void retryLater(int64_t group, int64_t member, const VerifyStatePtr& s);
    void armTimeout(int64_t group, int64_t member, const VerifyStatePtr& s, std::chrono::milliseconds delay);
    // The link came up: post what was never posted, remove whom a failed removal left and
    // whose time ran out while the link was down.
    void onLinkUp();
    void drop(int64_t group, int64_t member);
    void dropGroup(int64_t group);
    // Writes the open verifications to the file.
    void persist();

    Engine& eng_;
    std::shared_ptr<core::PendingFile> file_;
    VerifyOptions opts_;
    verifyMgr mgr_;
    std::mutex persistMu_;
    platform::TaskScope scope_;
};

}  // namespace orvinex::moderation
