#pragma once
// Whether what the peer answered "ok" really happened. OneBot implementations answer some
// actions with success and do nothing (a mute of an admin by an admin bot, some recalls
// and kicks), so a recall, mute, unmute, kick or card change is confirmed by the notice the
// platform sends after it (group_recall by the bot, group_ban, group_decrease "kick",
// group_card) or, where none arrives within the wait, by one read-back of the member
// (get_group_member_info: shut_up_timestamp, card, presence; a recall has none, get_msg may
// answer from a cache). An action not confirmed is tried once more; when that shows nothing
// either, its record entry says "unconfirmed", the group is told "<动作>未生效（平台未执行）"
// and the masters get a line with the count, at most once a minute.
//
// A peer that sends no notices at all (none after any action of its first minute) is then
// judged by read-backs alone, without a second try, and its recalls by the answer: nothing
// that could not be checked is reported as having no effect.
//
// Nothing here waits: the waits are timers, the read-back and the second try queue in the
// pacer's lane of the action, and the answers come on the completions thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "group/act.hpp"
#include "group/action_log.hpp"
#include "onebot/event.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::group {

using ActDone = std::function<void(Result<Json>)>;

struct ConfirmOptions {
    // How long a notice is waited for after the answer (and after the second try).
    std::chrono::milliseconds noticeWait = std::chrono::seconds(3);
    // A peer none of whose actions got a notice this long after its first is judged a
    // peer that sends none.
    std::chrono::milliseconds noticeLessAfter = std::chrono::minutes(1);
    // The group's reports of actions without effect are gathered this long into one message.
    std::chrono::milliseconds reportGather = std::chrono::seconds(1);
    // The masters hear of them at most this often.
    std::chrono::milliseconds mastersEvery = std::chrono::minutes(1);
};

// What the confirmation needs of the engine.
struct ConfirmHooks {
    // Sends the action to the peer again (no record, no pacing of its own).
    std::function<void(const Act&, ActDone)> callAgain;
    // get_group_member_info of a member, answered later.
    std::function<void(int64_t group, int64_t user, ActDone)> readMember;
    // Queues work in the pacer's lane of an action kind.
    std::function<void(ActKind, std::function<void()>)> inLane;
    // The pacer forgets an action that had no effect (so a later one is not collapsed).
    std::function<void(const Act&)> forget;
    // The record entry's later result.
    std::function<void(const EntryRef& entry, std::string_view result)> setResult;
    // Says a text in a group, and tells the masters a text.
    std::function<void(int64_t group, std::string text)> tellGroup;
    std::function<void(std::string text)> tellMasters;
    std::function<int64_t()> selfID;
};

class Confirmer {
public:
    Confirmer(platform::TaskScope& scope, ConfirmHooks hooks, ConfirmOptions options = {});
    ~Confirmer();
    Confirmer(const Confirmer&) = delete;
    Confirmer& operator=(const Confirmer&) = delete;

    // Whether an action of this kind is confirmed at all.
    static bool watched(ActKind kind);
    // An action leaves (record entry `entry`, member as named in reports `who`): `done` is
    // wrapped to start the wait once the peer answers "ok". The answer itself reaches `done`
    // at once, as it came.
    ActDone watch(const Act& a, EntryRef entry, std::string who, ActDone done);
    // Every notice event: the one that confirms an action ends its wait.
    void onNotice(const onebot::Event& e);

    // Since start: actions confirmed (by a notice, a read-back, or by the answer where
    // nothing else could tell) and actions without effect.
    int64_t confirmed() const;
    int64_t unconfirmed() const;
    // Actions still waiting for their confirmation.
    std::size_t waiting() const;
    // Whether the peer has been judged one that sends no notices.
    bool noticeLess() const;

private:
    enum class Phase { Answer, Notice, ReadBack, Again, AfterAgain };
    enum class Peer { Unknown, Notices, NoNotices };
    struct Watch {
        Act act;
        EntryRef entry;
        std::string who;
        Phase phase = Phase::Answer;
        bool noticeSeen = false;
        std::shared_ptr<platform::TimerHandle> timer;
    };
    struct Key {
        int kind;
        int64_t group, target;
        auto operator<=>(const Key&) const = default;
    };
    static Key keyOf(const Act& a);

    void answered(uint64_t id, const Result<Json>& r);
    // mu_ held: the wait for a notice, then `next`.
    void arm(uint64_t id, Watch& w, Phase phase);
    void waitOver(uint64_t id, Phase phase);
    void readBack(uint64_t id);
    void judgeReadBack(uint64_t id, const Result<Json>& r);
    void tryAgain(uint64_t id);
    void confirm(uint64_t id);
    void noEffect(uint64_t id, const std::string& why);
    // The watch's action while it is there (and in `phase`, when given).
    std::optional<Act> actOf(uint64_t id, std::optional<Phase> phase = std::nullopt) const;
    // mu_ held: takes the watch out of the tables.
    std::optional<Watch> take(uint64_t id);
    void report(int64_t group, std::string line);
    void flushReports(int64_t group);
    void noteMasters();
    void peerSilentCheck();

    platform::TaskScope& scope_;
    ConfirmHooks hooks_;
    ConfirmOptions opts_;

    mutable std::mutex mu_;
    uint64_t nextId_ = 0;
    std::map<uint64_t, Watch> watches_;
    std::multimap<Key, uint64_t> byKey_;
    Peer peer_ = Peer::Unknown;
    bool silentCheckArmed_ = false;
    int64_t confirmed_ = 0, unconfirmed_ = 0;
    std::map<int64_t, std::vector<std::string>> reports_;
    int64_t mastersCount_ = 0;
    bool mastersArmed_ = false;
    std::optional<platform::TimePoint> mastersLast_;
};

}  // namespace orvinex::group
