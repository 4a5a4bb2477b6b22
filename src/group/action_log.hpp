#pragma once
// The record of what the engine did to groups and members ("操作记录.jsonl" in the account
// folder): one JSON object a line, appended as it happens. Every entry has a number of its
// own group, counted on across restarts; the result of an action that waits for the peer's
// answer follows later as a short line naming the entry. The file is rotated at a size limit,
// keeping a few older files, which are read back at start-up.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "group/act.hpp"
#include "onebot/bot.hpp"
#include "platform/clock.hpp"

namespace orvinex::group {

inline constexpr std::string_view kActionLogFile = "操作记录.jsonl";
inline constexpr std::string_view kResultPending = "pending";
inline constexpr std::string_view kResultOk = "ok";
// The peer answered "ok" but the action had no effect that could be seen (no notice of it,
// a read-back that shows it undone, a second try alike).
inline constexpr std::string_view kResultUnconfirmed = "unconfirmed";

// Kinds beyond the link's actions.
inline constexpr std::string_view kKindListAdd = "list_add";
inline constexpr std::string_view kKindListRemove = "list_remove";
inline constexpr std::string_view kKindVerifySkip = "verify_skip";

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
    bool undone = false;  // an undo of this entry succeeded (not stored in the entry's line)

    bool ok() const { return result == kResultOk; }
};

OrderedJson toJson(const LogEntry& e);
// The kind in words: "禁言", "加入黑名单" …
std::string kindText(const LogEntry& e);
std::string_view kindCode(ActKind kind);
// The reason in words: "违禁词「广告」", "指令「禁言@123 10」，由 20002".
std::string reasonText(const ActReason& why);

struct ActionLogOptions {
    std::uintmax_t maxBytes = 10u * 1024u * 1024u;
    int keepFiles = 3;  // the current file and the older ones
};

class ActionLog {
public:
    // `folder` gives the account folder at the time of each use (it follows account switches).
    ActionLog(std::function<std::filesystem::path()> folder, const platform::Clock& clock,
              ActionLogOptions options = {});
    ~ActionLog();
    ActionLog(const ActionLog&) = delete;
    ActionLog& operator=(const ActionLog&) = delete;

    // Records an action as it leaves and returns `done` wrapped to record its result. The
    // bot's self-recall of its own messages is not recorded. `number`, when given, gets the
    // entry's number (0 when nothing was recorded).
    onebot::ApiDone track(const Act& a, std::string targetName, onebot::ApiDone done, int64_t* number = nullptr);
    // Records a later result of entry `n` ("unconfirmed" when the action turned out to have
    // no effect).
    void setResult(int64_t group, int64_t n, std::string_view result);
    // Records a finished action that does not go through the link (a list change); returns
    // its number.
    int64_t note(LogEntry e);
    // Records a member added to or removed from a list ("blacklist", "target" …).
    int64_t noteList(int64_t group, int64_t target, std::string targetName, std::string_view list, bool added,
                     const ActReason& why, int64_t undoes = 0);

    std::optional<LogEntry> entry(int64_t group, int64_t n);
    // Whether an undo of entry `n` is waiting for the peer's answer.
    bool undoPending(int64_t group, int64_t n);
    struct Page {
        std::vector<LogEntry> entries;  // newest first
        std::size_t total = 0;          // of the group (or the member)
        bool more = false;
    };
    // The newest entries of a group (of one member when `target` is set) numbered below
    // `before` (0: from the newest).
    Page page(int64_t group, std::optional<int64_t> target, int64_t before, std::size_t limit);
    // Reads the files now (start-up, account switch), so the first action does not wait.
    void preload();
    // Lines of the files that could not be read at the last load.
    std::size_t skippedLines();

private:
    struct GroupLog {
        int64_t last = 0;
        std::map<int64_t, LogEntry> entries;
    };
    void ensureLoaded();  // mu_ held
    void loadFile(const std::filesystem::path& file);
    void apply(const Json& line);
    // The entry an undo names is undone while the undo's result is a success.
    static void markUndone(GroupLog& g, const LogEntry& undo);
    int64_t add(LogEntry& e);  // mu_ held: numbers, stamps and writes the entry
    void finish(int64_t group, int64_t n, std::string result);
    void append(const std::string& line);  // mu_ held: hands the line to writeWaiting
    // Writes the lines handed over so far, each to the file it was meant for; called after
    // the record's lock is released.
    void writeWaiting();
    void writeLines(const std::filesystem::path& file, const std::string& lines);  // fileMu_ held
    bool writeChunk(const std::filesystem::path& file, const std::string& text);   // fileMu_ held
    void rotate();                                                                 // fileMu_ held

    std::function<std::filesystem::path()> folder_;
    const platform::Clock& clock_;
    ActionLogOptions opts_;
    std::mutex mu_;
    std::filesystem::path file_;  // the file loaded ("" before the first use)
    std::size_t skipped_ = 0;
    std::map<int64_t, GroupLog> groups_;

    // Lines handed over and not yet written (waitMu_ is taken last, under either lock).
    struct Waiting {
        std::filesystem::path file;
        std::string lines;
    };
    std::mutex waitMu_;
    std::vector<Waiting> waiting_;
    // The file being written.
    std::mutex fileMu_;
    std::filesystem::path openFile_;
    std::FILE* out_ = nullptr;
    std::uintmax_t size_ = 0;
    bool cutShort_ = false;  // the file ends inside a line
};

}  // namespace orvinex::group
