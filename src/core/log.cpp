#include "core/log.hpp"

#include <atomic>
#include <memory>

#include "base/strings.hpp"

namespace orvinex::core {

OrderedJson toJson(const LogEntry& e) {
    return OrderedJson{{"seq", e.seq}, {"time", e.time}, {"level", e.level}, {"text", e.text}};
}

LogBuffer::LogBuffer(std::size_t max, const platform::Clock& clock) : max_(max), clock_(clock) {}

LogEntry LogBuffer::Add(std::string_view level, std::string_view text) {
    LogEntry e;
    Add(level, text, e);
    return e;
}

void LogBuffer::Add(std::string_view level, std::string_view text, LogEntry& out) {
    const auto now = clock_.now();
    const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::lock_guard lock(mu_);
    if (second != stampSecond_) {
        stampSecond_ = second;
        stamp_ = clock_.formatDateTime(now);
    }
    // A full buffer hands its oldest entry over for the new one: its strings keep their
    // room, so a busy log copies into it without allocating.
    LogEntry kept;
    if (max_ > 0 && entries_.size() >= max_) {
        kept = std::move(entries_.front());
        entries_.pop_front();
    }
    kept.seq = ++lastSeq_;
    kept.time.assign(stamp_);
    kept.level.assign(level);
    kept.text.assign(text);
    out.seq = kept.seq;
    out.time.assign(kept.time);
    out.level.assign(kept.level);
    out.text.assign(kept.text);
    entries_.push_back(std::move(kept));
    while (entries_.size() > max_) entries_.pop_front();
}

std::vector<LogEntry> LogBuffer::Snapshot() const {
    std::lock_guard lock(mu_);
    return {entries_.begin(), entries_.end()};
}

std::pair<std::vector<LogEntry>, int64_t> LogBuffer::SnapshotAfter(int64_t after) const {
    constexpr std::size_t kFirstFetch = 100;
    std::lock_guard lock(mu_);
    // Entries are in ascending order: find the first one past `after`.
    auto it = entries_.begin();
    while (it != entries_.end() && it->seq <= after) ++it;
    if (after <= 0 && static_cast<std::size_t>(entries_.end() - it) > kFirstFetch)
        it = entries_.end() - kFirstFetch;
    return {std::vector<LogEntry>(it, entries_.end()), lastSeq_};
}

void LogBuffer::Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
}

namespace {
std::atomic<LogBuffer*> mainBuffer{nullptr};
std::atomic<LogBuffer*> offiBuffer{nullptr};
std::mutex sinkMu;
// Shared, so a line takes a reference to the sink instead of a copy of it.
std::shared_ptr<const LogSink> mainSink;
std::shared_ptr<const LogSink> offiSink;

void emit(const std::shared_ptr<const LogSink>& sinkRef, const LogEntry& e) {
    std::shared_ptr<const LogSink> sink;
    {
        std::lock_guard lock(sinkMu);
        sink = sinkRef;
    }
    if (sink && *sink) (*sink)(e);
}

std::shared_ptr<const LogSink> shareSink(LogSink sink) {
    return sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
}

// "tag message" in `line`, without white space at either end.
std::string_view joinLine(std::string& line, std::string_view tag, std::string_view message) {
    line.assign(tag);
    line.push_back(' ');
    line.append(message);
    return trimView(line);
}

// Adds a line to a buffer and hands it to the sink. The line is built in storage kept by
// the thread, so a steady stream of lines allocates nothing; a sink that logs in turn gets
// storage of its own.
void addLine(LogBuffer& buffer, const std::shared_ptr<const LogSink>& sink, std::string_view level,
             std::string_view tag, std::string_view message) {
    struct Scratch {
        std::string line;
        LogEntry entry;
        bool busy = false;
    };
    thread_local Scratch kept;
    Scratch fresh;
    Scratch& s = kept.busy ? fresh : kept;
    s.busy = true;
    try {
        buffer.Add(level, joinLine(s.line, tag, message), s.entry);
        emit(sink, s.entry);
    } catch (...) {
        s.busy = false;
        throw;
    }
    s.busy = false;
}
}  // namespace

void connectLogs(LogBuffer* main, LogBuffer* offi) {
    mainBuffer.store(main);
    offiBuffer.store(offi);
}

void disconnectLogs(LogBuffer* main, LogBuffer* offi) {
    mainBuffer.compare_exchange_strong(main, nullptr);
    offiBuffer.compare_exchange_strong(offi, nullptr);
}

void setLogSink(LogSink sink) {
    auto shared = shareSink(std::move(sink));
    std::lock_guard lock(sinkMu);
    mainSink = std::move(shared);
}

void setOffiLogSink(LogSink sink) {
    auto shared = shareSink(std::move(sink));
    std::lock_guard lock(sinkMu);
    offiSink = std::move(shared);
}

void emitToSink(const LogEntry& e) { emit(mainSink, e); }

void addMainLine(std::string_view level, std::string_view tag, std::string_view message) {
    if (LogBuffer* buffer = mainBuffer.load()) addLine(*buffer, mainSink, level, tag, message);
}

void addOffiLine(std::string_view level, std::string_view kind, std::string_view message) {
    if (LogBuffer* buffer = offiBuffer.load()) addLine(*buffer, offiSink, level, fmt::format("[官机·{}]", kind), message);
}

std::string maskTail(std::string_view id) {
    std::vector<char32_t> cps = codePoints(id);
    std::string out = "*";
    std::size_t from = cps.size() > 4 ? cps.size() - 4 : 0;
    for (std::size_t i = from; i < cps.size(); ++i) appendUtf8(out, cps[i]);
    return out;
}

}  // namespace orvinex::core
