#pragma once
// One entry of the action record and a result that comes for it later: their fields, their
// JSON form (a line of the old files, a row of the database) and their words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "group/act.hpp"

namespace orvinex::group {

// The record's file of earlier versions (its rotated ones are it with ".1", ".2" … after it).
inline constexpr std::string_view kActionLogFile = "操作记录.jsonl";

inline constexpr std::string_view kResultPending = "pending";
inline constexpr std::string_view kResultOk = "ok";

// Kinds beyond the link's actions.
inline constexpr std::string_view kKindListAdd = "list_add";
inline constexpr std::string_view kKindListRemove = "list_remove";
inline constexpr std::string_view kKindVerifySkip = "verify_skip";
inline constexpr std::string_view kKindStrikesClear = "strikes_clear";
inline constexpr std::string_view kKindStrikesRestore = "strikes_restore";
inline constexpr std::string_view kKindSandboxRelease = "sandbox_release";

// The lists an entry can name ("blacklist", "whitelist", "target"…) and their words.
std::string_view listWords(std::string_view list);

struct LogEntry {
    int64_t n = 0;
    int64_t at = 0;    // Unix seconds
    std::string time;  // "2027-01-02 13:05:09" in the clock's zone
    int64_t group = 0;
    std::string kind;  // "mute", "card", "list_add" …
    int64_t target = 0;
    std::string targetName;
    std::string value;  // seconds, the new card, the list …
    std::string reason;
    int64_t by = 0;
    std::string result{kResultPending};  // "ok", "pending" or the error
    std::optional<std::string> previousCard;
    std::string list;  // list_add / list_remove: which list
    int64_t undoes = 0;
    int64_t strike = 0;   // the member's strike the action punished (0: none)
    bool undone = false;  // an undo of this entry succeeded (not stored in the entry's line)

    bool ok() const { return result == kResultOk; }
};

OrderedJson toJson(const LogEntry& e);
// An entry from its JSON object (a line of the old files, a row of the database); nothing
// when it is not one (no number, group or kind of the right type).
std::optional<LogEntry> entryFromJson(const Json& j);
// The kind in words: "禁言", "加入黑名单" …
std::string kindText(const LogEntry& e);
std::string_view kindCode(ActKind kind);
// The reason in words: "违禁词「广告」", "指令「禁言@123 10」，由 20002".
std::string reasonText(const ActReason& why);

// A result for an entry recorded before (and the entry it undoes, when it is an undo).
struct ActionResult {
    int64_t group = 0;
    int64_t n = 0;
    std::string result;
    int64_t undoes = 0;
};

}  // namespace orvinex::group
