#pragma once
// Per-group configuration records (`GroupCfg`) and the store that keeps them in memory and
// writes them, one JSON file per group, through a deferred write queue (`GroupStore`).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/stores.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "core/keyword_match.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::core {

// A question and its answer (both non-empty and trimmed).
struct QaPair {
    std::string q;
    std::string a;
    bool operator==(const QaPair&) const = default;
};

// A targeted member and what is done to the messages: "mute" or "recall".
struct TargetEntry {
    int64_t user_id = 0;
    std::string act;
    bool operator==(const TargetEntry&) const = default;
};

// A message posted every day at hour:minute.
struct SchedTask {
    int64_t hour = 0;
    int64_t minute = 0;
    std::string text;
    bool operator==(const SchedTask&) const = default;
};

// A message posted every `interval` seconds; `next` is the next due time in whole seconds
// since 1970 (0 = not yet scheduled).
struct LoopTask {
    int64_t interval = 0;
    std::string text;
    int64_t next = 0;
    bool operator==(const LoopTask&) const = default;
};

// A member's locked name card.
struct CardLock {
    int64_t qq = 0;
    std::string card;
    bool operator==(const CardLock&) const = default;
};

// One group's configuration. Members are named after the file's keys and declared in the
// file's order; the initial values are those of a record the store creates, so a new group
// has every feature switched off. Lists written as null when absent are optional.
struct GroupCfg {
    bool script_on = false;
    bool detect_on = false;
    bool notice_on = false;
    bool punish_on = false;
    std::string mode = "recall";
    int64_t mute_seconds = 600;
    int64_t self_recall_seconds = 0;
    std::vector<std::string> fuzzy;
    std::vector<std::string> precise;
    bool perm_on = false;
    std::vector<int64_t> extra_perms;
    std::vector<int64_t> blacklist;
    std::vector<int64_t> whitelist;
    bool black_kick = false;
    bool black_notice = false;
    // Kicks by the keyword, recall and card rules, the black list and failed verification
    // also refuse the member's later join requests.
    bool kick_blocks_rejoin = false;
    bool stats_on = false;
    bool invite_on = false;
    bool join_notice_on = false;
    bool leave_notice_on = false;
    bool kick_notice_on = false;
    bool promote_notice_on = false;
    std::string join_notice_text;
    std::string leave_notice_text;
    std::string kick_notice_text;
    std::string promote_notice_text;
    bool recall_notice_on = false;
    bool recall_card_on = false;
    bool recall_link_on = false;
    bool recall_num_on = false;
    bool recall_merge_on = false;
    bool recall_qr_on = false;
    int64_t num_digits = 6;
    int64_t recall_ban_secs = 600;
    std::string recall_action = "撤回";
    bool leave_recall_on = false;
    bool kick_recall_on = false;
    bool join_ask_on = false;
    bool join_black_on = false;
    bool join_level_on = false;
    int64_t join_audit_level = 0;
    std::string join_reject_text;
    std::string join_default_act;  // "agree", "reject" or empty
    std::string reply_mode;        // "text", "quote", "image"; not written when empty
    std::string checkin_ok_text;
    std::string checkin_fail_text;
    std::string checkin_word;
    bool qa_on = false;
    int64_t qa_interval = 0;
    std::optional<std::vector<QaPair>> qa_fuzzy;
    std::optional<std::vector<QaPair>> qa_precise;
    bool target_on = false;
    bool target_tip_off = false;
    int64_t target_mute_secs = 600;
    std::optional<std::vector<TargetEntry>> target_list;
    bool menu_perm_on = false;
    bool chime_on = false;
    bool chime_image = false;
    bool sched_on = false;
    bool loop_on = false;
    std::vector<SchedTask> sched_tasks;
    std::vector<LoopTask> loop_tasks;
    bool verify_on = false;
    std::string verify_mode = "num";
    bool verify_member_ctl = false;
    int64_t member_limit = 0;
    int64_t verify_max_err = 3;
    int64_t verify_timeout = 5;
    bool verify_ok_tip = false;
    bool verify_time_tip = false;
    // While a newcomer's verification is open, whatever else they post is recalled. Absent
    // in files written before it existed (those groups keep not recalling); set on when a
    // group switches verification on (turnVerifyOn) and it was never set.
    std::optional<bool> verify_recall_others;
    bool card_tip_on = false;
    bool card_check_on = false;
    bool card_join_on = false;
    // The anti-raid mode: joins or hits within a minute that start the protection, and its
    // minutes.
    bool raid_on = false;
    int64_t raid_joins = 10;
    int64_t raid_hits = 20;
    int64_t raid_minutes = 10;
    bool card_speak_on = false;
    bool card_lock_on = false;
    std::string card_mayi;
    std::vector<std::string> card_bad_words;
    int64_t card_check_mute = 10;
    std::string card_check_act = "禁言";
    std::vector<CardLock> card_locks;
    bool summon_on = false;
    std::vector<int64_t> summon_list;
    bool music_on = false;
    int64_t music_cool = 10;
    // Legacy official-bot binding, read once by the migration to the official-bot registry.
    bool offi_on = false;
    std::string offi_mode;
    std::string offi_app_id;
    std::string offi_open_id;
    std::optional<std::map<std::string, std::string>> offi_open_ids;
    std::string offi_top_img;

    bool operator==(const GroupCfg&) const = default;

    bool verifyRecallOthers() const { return verify_recall_others.value_or(false); }
    // Switches join verification on; a group that never chose about recalling the
    // newcomers' other messages gets it on.
    void turnVerifyOn();

    // "撤回+踢出", "撤回+禁言" or "仅撤回", by "mode".
    std::string modeText() const;
    // "N 秒", or "关闭" when self-recall is off.
    std::string selfRecallText() const;
    // The rejection reason given to refused join requests.
    std::string joinReject() const;
    // Empties the fuzzy and the exact words; returns how many each held.
    std::pair<std::size_t, std::size_t> clearAll();

    // The first hit of the text among the words ("precise" first, then "fuzzy").
    WordHit matchWords(std::string_view text) const;
    // The matcher of the word lists, shared with every record holding equal lists.
    const WordMatcher& wordMatcher() const { return matcher.get(*this); }
    // Builds the matcher now (a big word list takes milliseconds), so the first message
    // to be checked does not wait for it.
    void warmMatcher() const { (void)matcher.get(*this); }

    // The matcher of this record's word lists, taken on first use from the shared ones
    // (core/keyword_match.hpp). Records are replaced whole when they change, and a copy
    // starts without a matcher, so it never goes stale.
    class MatcherCache {
    public:
        MatcherCache() = default;
        MatcherCache(const MatcherCache&) {}
        MatcherCache& operator=(const MatcherCache&) { return *this; }
        bool operator==(const MatcherCache&) const { return true; }
        // Lives as long as the record: callers hold the record while they match.
        const WordMatcher& get(const GroupCfg& cfg) const;

    private:
        mutable std::mutex mu_;
        mutable std::shared_ptr<const WordMatcher> matcher_;
        // Set once the matcher is built: later matches take it without the lock.
        mutable std::atomic<const WordMatcher*> ready_{nullptr};
    };
    MatcherCache matcher;
};

// The record as the group file holds it, keys in file order.
OrderedJson toJson(const GroupCfg& cfg);
// Reads a record from a group file's JSON: keys present overlay the defaults (null keeps
// the default), unknown keys are ignored, a value of the wrong type is an error.
Result<GroupCfg> groupCfgFromJson(const Json& j);
// The file's bytes: two-space indented JSON.
Result<std::string> serialize(const GroupCfg& cfg);

using GroupCfgPtr = std::shared_ptr<const GroupCfg>;

// Records keyed by the group number as decimal text. Records are shared, immutable
// snapshots: a reader keeps its snapshot as long as it likes, and a change is a whole new
// record handed to `save` (or made through `update`). Writes are deferred: `save` queues the
// serialised record and the flush loop writes the queue every `flushPeriod`; `commit` is
// the one change that is written at once.
class GroupStore : public core::ManagedStore {
public:
    static constexpr std::chrono::milliseconds kFlushPeriod{10000};

    explicit GroupStore(std::filesystem::path dir, std::chrono::milliseconds flushPeriod = kFlushPeriod);
    ~GroupStore() override;
    GroupStore(const GroupStore&) = delete;
    GroupStore& operator=(const GroupStore&) = delete;

    // The record of a group, or nullptr; creates nothing.
    GroupCfgPtr find(int64_t group) const;
    // The record of a group; an unknown group gets a record with the defaults, which is
    // queued for writing.
    GroupCfgPtr get(int64_t group);
    // Replaces the record and queues it, replacing an older queued form. Fails only when
    // the record cannot be serialised; then nothing changes.
    Result<> save(int64_t group, const GroupCfg& cfg);
    // Applies a change to the current record (created when absent) and saves the result.
    // Changes made through `update` never lose one another.
    Result<GroupCfgPtr> update(int64_t group, const std::function<void(GroupCfg&)>& change);
    // As `update`, but the group's file is written before it returns (and the group's
    // queued write dropped), so a success means the change survives a crash. Writes of a
    // group never overtake one another: the file is never left older than the record.
    // When the write fails the record is changed all the same, the write stays queued for
    // the next flush, and the error is returned.
    Result<GroupCfgPtr> commit(int64_t group, const std::function<void(GroupCfg&)>& change);

    // Writes every queued record. A write that fails stays queued for the next flush
    // (unless a newer form was queued meanwhile).
    void flush() override;
    // Reads every "*.json" file of the folder into the records (creating the folder).
    // A group file that cannot be read or parsed is reported, kept aside as
    // "<n>.json.bad-<time>" when it can be read, and not written over until a change of
    // that group's settings is saved; other files that are no group record are skipped.
    Result<> load();
    // Points the store at another folder: empties the records and the write queue and
    // loads that folder. Stop the loop and flush before.
    void repoint(const std::filesystem::path& dir) override;
    // As repoint, reporting a folder that cannot be created or listed.
    Result<> repointAndLoad(const std::filesystem::path& dir);

    // Starts the flush loop; Stop ends it (idempotent; no final flush).
    void Start() override;
    void Stop() override;

    // Number of records (every "*.json" file of the folder counts) and of queued writes.
    std::size_t count() const;
    std::size_t size() const { return count(); }
    std::size_t pendingCount() const;
    // A copy of the record map.
    std::map<std::string, GroupCfgPtr> all() const;
    std::filesystem::path dir() const;

    // Serialises a record and writes dir/key.json at once (the legacy migration).
    Result<> saveFile(std::string_view key, const GroupCfg& cfg);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::chrono::milliseconds flushPeriod_;
    std::mutex loopMu_;
    platform::TaskScope scope_{"群配置写入"};
    std::shared_ptr<platform::Loop> loop_;
    // Serialises update and commit. Lock order: updateMu_, then State::flushMu, then State::mu.
    std::mutex updateMu_;
};

}  // namespace orvinex::core
