#pragma once
// The action scheduler of one account: every action and every group send waits here until
// its budget allows it (the "pace" settings), the urgent first — recalls, then mutes and
// kicks (a whole-group mute ahead of them), then card changes and join decisions, then what
// is said in the groups. A repeat of an action already taken or on its way (the same
// recall, a mute no longer than one of the last minute, the same kick) is not taken again:
// its `done` gets the first one's outcome. Three failures in a row with the same error
// within a minute pause the sends (5 minutes, doubling while it goes on, an hour at most)
// until a send succeeds again.
//
// Timers are the scope's, on its clock; nothing here sleeps and no caller waits: a caller
// only queues, and the budget's timer (or the caller, when the budget allows at once)
// hands the action on.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/config.hpp"
#include "group/act.hpp"
#include "onebot/event.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::group {

using ApiDone = std::function<void(Result<Json>)>;
using SendDone = std::function<void(Result<int64_t>)>;

// The lanes, most urgent first.
enum class Lane { Recall, Punish, Manage, Say, Count };
Lane laneOf(ActKind kind);

// What a burst left waiting, counted per lane.
struct PaceCounts {
    int64_t recalls = 0, punish = 0, manage = 0, sends = 0, collapsed = 0;
    int64_t total() const { return recalls + punish + manage + sends; }
};

class Pacer {
public:
    using IssueAct = std::function<void(const Act&, ApiDone)>;
    using IssueSend = std::function<void(int64_t group, onebot::Message, SendDone)>;
    // Sends were paused: the error that repeated and the minutes of the pause.
    using OnPause = std::function<void(const std::string& error, int64_t minutes)>;

    Pacer(platform::TaskScope& scope, std::function<core::PaceConfig()> budgets, IssueAct issueAct,
          IssueSend issueSend, OnPause onPause = {});
    ~Pacer();
    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;

    void act(Act a, ApiDone done);
    void send(int64_t group, onebot::Message segments, SendDone done);
    // A send its caller makes itself: `turn` is called when the budget allows, with the
    // `done` the caller must call with the outcome; `done` is called (with an error) only
    // when the send is refused instead.
    void sendVia(int64_t group, std::function<void(SendDone)> turn, SendDone refused);

    // At exit: on a real clock the queue runs on for up to the shutdown wait; what is left
    // then is logged as not done and its `done` gets an error. Later actions are refused.
    void drain();

    std::size_t queued() const;
    bool sendsPaused() const;
    // Everything issued so far, per lane (the benchmark's and the tests' view).
    PaceCounts issued() const;

private:
    struct Twins;
    struct Item {
        Lane lane = Lane::Say;
        uint64_t seq = 0;
        Act act;
        ApiDone done;                  // the caller's
        std::shared_ptr<Twins> twins;  // repeats waiting for this one's outcome
        std::optional<int> mark;       // the mark kind this action holds
        int64_t group = 0;
        onebot::Message segments;
        SendDone sendDone;
        std::function<void(SendDone)> via;
    };
    // GCRA: one action per `period`, up to `burst` at once after a quiet spell.
    struct Bucket {
        platform::TimePoint tat{};
        // The wait before the next one may go (zero: now); takes the slot when zero.
        std::chrono::microseconds take(platform::TimePoint now, std::chrono::microseconds period, int64_t burst);
    };
    // At most n in any window.
    struct Window {
        std::deque<platform::TimePoint> at;
        std::chrono::microseconds wait(platform::TimePoint now, std::chrono::microseconds window, int64_t n);
    };
    struct Key {
        int kind;
        int64_t group, target;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    struct Mark {
        platform::TimePoint at{};
        int64_t seconds = 0;
        std::shared_ptr<Twins> pending;  // null once done
    };

    // What one round of pump() takes off the queues, and when the next is due.
    struct Round {
        std::vector<Item> ready, refused;
        std::optional<std::chrono::microseconds> wake;
        void wakeIn(std::chrono::microseconds d);
    };
    // Hands on what the budgets allow now, and arms the timer of the next round.
    void pump();
    // The parts of a round, with mu_ held: the acts of the three lanes, then the sends.
    void takeActs(const core::PaceConfig& cfg, platform::TimePoint now, Round& round);
    void takeSends(const core::PaceConfig& cfg, platform::TimePoint now, Round& round);
    // Counts what still waits; the burst's summary line once the queue is empty ("" else).
    std::string noteBurst(platform::TimePoint now);
    void armWake(platform::TimePoint now, std::chrono::microseconds wake);
    // Issues the items taken (without the lock).
    void hand(std::vector<Item> ready);
    void enqueue(Item item);
    // Whether the pacer has stopped taking work (the program is going down).
    bool isDrained() const;
    // A group send's item with what it has in common: its lane, group and answer.
    static Item sayItem(int64_t group, SendDone done);
    // The answer of an act: its mark is kept (or dropped on failure), its repeats and its
    // caller are told; `counted` lets the answer count towards the failures in a row.
    void finish(Item& item, Result<Json> r, bool counted);
    void outcome(bool ok, const std::string& error, bool wasSend);
    void later(std::function<void()> fn);
    void pruneMarks(platform::TimePoint now);

    platform::TaskScope& scope_;
    std::function<core::PaceConfig()> budgets_;
    IssueAct issueAct_;
    IssueSend issueSend_;
    OnPause onPause_;

    mutable std::mutex mu_;
    std::condition_variable emptied_;
    std::deque<Item> lanes_[3];  // Recall, Punish, Manage
    std::map<int64_t, std::deque<Item>> sends_;
    std::size_t queued_ = 0;
    uint64_t seq_ = 0;
    Bucket recallBucket_, punishBucket_, manageBucket_;
    Window punishDay_;
    std::unordered_map<int64_t, Bucket> groupBuckets_;
    Window sendWindow_;
    std::unordered_map<Key, Mark, KeyHash> marks_;
    std::size_t sweepAt_ = 8192;
    std::optional<platform::TimePoint> armedAt_;
    bool draining_ = false, drained_ = false;
    // The burst: what waited since the queue was last empty.
    bool inBurst_ = false;
    platform::TimePoint burstStart_{};
    PaceCounts waited_;
    PaceCounts issued_;
    // Failures in a row and the pause of the sends.
    std::string streakError_;
    int streak_ = 0;
    platform::TimePoint streakStart_{};
    int64_t pauseMinutes_ = 0;
    platform::TimePoint pauseUntil_{};
    int64_t refusedInPause_ = 0;
};

}  // namespace orvinex::group
