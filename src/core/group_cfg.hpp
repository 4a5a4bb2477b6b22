#pragma once
// One group's configuration record (`GroupCfg`) and the small records its lists hold. The
// members, their order (the group file's key order) and their initial values come from the
// settings' declarations in core/group_settings.def; what is checked and how they are read
// and written is in core/group_settings.hpp.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/keyword_match.hpp"
#include "core/ladder_rung.hpp"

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

// The legacy official-bot binding's OpenIDs by app id.
using OpenIdMap = std::map<std::string, std::string>;

// One group's configuration. Members are named after the file's keys and declared in the
// file's order; the initial values are those of a record the store creates, so a new group
// has every feature switched off. Lists written as null when absent are optional.
struct GroupCfg {
#define ORVINEX_SETTING(key, type, initial, ...) type key = initial;
#include "core/group_settings.def"
#undef ORVINEX_SETTING

    bool operator==(const GroupCfg&) const = default;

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

using GroupCfgPtr = std::shared_ptr<const GroupCfg>;

}  // namespace orvinex::core
