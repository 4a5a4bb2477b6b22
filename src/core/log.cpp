#include "core/log.hpp"

#include <atomic>
#include <memory>

#include "base/strings.hpp"

namespace orvinex::core {

OrderedJson toJson(const LogEntry& e) {
    return OrderedJson{{"seq", e.seq}, {"time", e.time}, {"level", e.level}, {"text", e.text}};
}

LogBuffer::LogBuffer(std::size_t max, const platform::Clock& clock) : max_(max), clock_(clock) {}

LogEntry LogBuffer::Add(std::string_view level, std::string text) {
    LogEntry e;
    const auto now = clock_.now();
    const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    e.level = std::string(level);
    e.text = std::move(text);
    std::lock_guard lock(mu_);
    if (second != stampSecond_) {
        stampSecond_ = second;
        stamp_ = clock_.formatDateTime(now);
    }
    e.time = stamp_;
    e.seq = ++lastSeq_;
    // A full buffer hands its oldest entry over for the new one: its strings keep their
    // room, so a busy log copies into it without allocating.
    LogEntry kept;
    if (max_ > 0 && entries_.size() >= max_) {
        kept = std::move(entries_.front());
        entries_.pop_front();
    }
    kept.seq = e.seq;
    kept.time.assign(e.time);
    kept.level.assign(e.level);
    kept.text.assign(e.text);
    entries_.push_back(std::move(kept));
    while (entries_.size() > max_) entries_.pop_front();
    return e;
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

// "tag message", without white space at either end, built in one piece.
std::string joinLine(std::string_view tag, std::string_view message) {
    std::string text;
    text.reserve(tag.size() + 1 + message.size());
    text.append(tag);
    text.push_back(' ');
    text.append(message);
    if (std::string_view trimmed = trimView(text); trimmed.size() != text.size()) return std::string(trimmed);
    return text;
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
    LogBuffer* buffer = mainBuffer.load();
    if (buffer == nullptr) return;
    std::string text = joinLine(tag, message);
    emit(mainSink, buffer->Add(level, std::move(text)));
}

void addOffiLine(std::string_view level, std::string_view kind, std::string_view message) {
    LogBuffer* buffer = offiBuffer.load();
    if (buffer == nullptr) return;
    std::string text = joinLine(fmt::format("[官机·{}]", kind), message);
    emit(offiSink, buffer->Add(level, std::move(text)));
}

std::string maskTail(std::string_view id) {
    std::vector<char32_t> cps = codePoints(id);
    std::string out = "*";
    std::size_t from = cps.size() > 4 ? cps.size() - 4 : 0;
    for (std::size_t i = from; i < cps.size(); ++i) appendUtf8(out, cps[i]);
    return out;
}

}  // namespace orvinex::core
