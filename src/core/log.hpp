#pragma once
// The two in-memory logs (the main log and the official-bot log) and the logging
// functions of the whole program. Nothing is written to disk.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <iterator>

#include <fmt/format.h>

#include "base/json.hpp"
#include "platform/clock.hpp"

namespace orvinex::core {

inline constexpr std::string_view kInfo = "INFO";
inline constexpr std::string_view kError = "ERROR";
inline constexpr std::string_view kDebug = "DEBUG";

struct LogEntry {
    int64_t seq = 0;
    std::string time;
    std::string level;
    std::string text;
};
OrderedJson toJson(const LogEntry& e);

class LogBuffer {
public:
    explicit LogBuffer(std::size_t max = 800, const platform::Clock& clock = platform::systemClock());

    // Appends an entry (the text is taken literally) and trims to capacity.
    LogEntry Add(std::string_view level, std::string_view text);
    // The same, copying the new entry into `out`, whose strings keep their room from one
    // call to the next: a busy logger appends without allocating.
    void Add(std::string_view level, std::string_view text, LogEntry& out);
    std::vector<LogEntry> Snapshot() const;
    // Entries after `after`; with after <= 0 at most the newest 100. Also the last number given out.
    std::pair<std::vector<LogEntry>, int64_t> SnapshotAfter(int64_t after) const;
    void Clear();

private:
    // An entry as kept: its time, level and text lie one after the other in `bytes_`,
    // starting at `at` and running on at the ring's start when they reach its end.
    struct Slot {
        std::size_t at;
        uint32_t timeLen;
        uint32_t levelLen;
        std::size_t textLen;
        std::size_t size() const { return timeLen + levelLen + textLen; }
    };
    // Copies `n` bytes into the ring at `at`, wrapping at its end; returns where they end.
    std::size_t put(std::size_t at, const char* data, std::size_t n);
    // Copies `n` bytes of the ring from `at` into `out`; returns where they end.
    std::size_t get(std::size_t at, std::size_t n, std::string& out) const;
    LogEntry entryAt(std::size_t index) const;  // index 0 is the oldest
    // The position in `slots_` of the entry `index` places after the oldest (index <= count_).
    std::size_t slotIndex(std::size_t index) const {
        const std::size_t i = first_ + index;
        return i >= slots_.size() ? i - slots_.size() : i;
    }
    void dropOldest();
    // Moves the kept entries to the front of a ring of at least `bytes` bytes.
    void regrow(std::size_t bytes);

    mutable std::mutex mu_;
    std::size_t max_;
    const platform::Clock& clock_;
    // The entries live in two rings, so that a busy log writes to memory that follows the
    // last line instead of a different place for every line: `slots_` (of up to `max_`
    // entries, the oldest at `first_`) and `bytes_`, which holds their text back to back
    // and grows when the entries it must keep do not fit.
    std::vector<Slot> slots_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    std::vector<char> bytes_;
    std::size_t used_ = 0;  // bytes held by the kept entries
    std::size_t end_ = 0;   // where the next entry's bytes go
    int64_t lastSeq_ = 0;
    // The time text of the last second seen, reused while the second lasts.
    int64_t stampSecond_ = -1;
    uint64_t stampZone_ = 0;  // the clock's zone generation the stamp was made in
    std::string stamp_;
};

using LogSink = std::function<void(const LogEntry&)>;

// Start-up connects the logging functions to the buffers and installs the sinks that
// push each new entry to the front-end. Before that, log calls are dropped.
void connectLogs(LogBuffer* main, LogBuffer* offi);
// Disconnects the buffers if they are still the connected ones (their owner is going away).
void disconnectLogs(LogBuffer* main, LogBuffer* offi);
void setLogSink(LogSink sink);
void setOffiLogSink(LogSink sink);
// Hands an entry of the main log to the installed sink (used by emitLog).
void emitToSink(const LogEntry& e);

void addMainLine(std::string_view level, std::string_view tag, std::string_view message);
void addOffiLine(std::string_view level, std::string_view kind, std::string_view message);

// A main-log line at `level`: the message is formatted on the stack; only the finished
// line is allocated.
template <typename... Args>
void addMainLineFormatted(std::string_view level, std::string_view tag, fmt::format_string<Args...> format,
                          Args&&... args) {
    fmt::memory_buffer message;
    fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
    addMainLine(level, tag, std::string_view(message.data(), message.size()));
}
// Main log, level INFO: "tag message".
template <typename... Args>
void logLine(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
    addMainLineFormatted(kInfo, tag, format, std::forward<Args>(args)...);
}
// Main log, level ERROR.
template <typename... Args>
void logErr(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
    addMainLineFormatted(kError, tag, format, std::forward<Args>(args)...);
}
// Whether main-log lines at level DEBUG are kept: off unless the environment variable
// ORVINEX_DEBUG is set (to anything but "0") when the program starts, or a caller switches it.
bool debugLogOn();
void setDebugLog(bool on);
// Main log, level DEBUG (what is ignored on purpose and why); dropped while debugLogOn() is false.
template <typename... Args>
void logDebug(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
    if (debugLogOn()) addMainLineFormatted(kDebug, tag, format, std::forward<Args>(args)...);
}
// Official log: "[官机·kind] message".
template <typename... Args>
void logOLine(std::string_view level, std::string_view kind, fmt::format_string<Args...> format,
              Args&&... args) {
    addOffiLine(level, kind, fmt::format(format, std::forward<Args>(args)...));
}

// A secret (token, password, client secret) as it may appear in a log line: never the
// value, only whether one is set.
struct Secret {
    std::string_view value;
};
// An identifier shown by its last four characters only: "*" + tail.
struct Masked {
    std::string_view value;
};
std::string maskTail(std::string_view id);

}  // namespace orvinex::core

template <>
struct fmt::formatter<orvinex::core::Secret> : fmt::formatter<std::string_view> {
    auto format(const orvinex::core::Secret& s, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(s.value.empty() ? "（未设置）" : "******", ctx);
    }
};
template <>
struct fmt::formatter<orvinex::core::Masked> : fmt::formatter<std::string_view> {
    auto format(const orvinex::core::Masked& s, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(orvinex::core::maskTail(s.value), ctx);
    }
};
