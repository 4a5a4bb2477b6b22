#include "core/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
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
    // A stamp shows whole seconds: the clock's last tick is near enough.
    const auto now = clock_.coarseNow();
    const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::lock_guard lock(mu_);
    const uint64_t zone = clock_.zoneGeneration();
    if (second != stampSecond_ || zone != stampZone_) {
        stampSecond_ = second;
        stampZone_ = zone;
        stamp_ = clock_.formatDateTime(now);
    }
    out.seq = ++lastSeq_;
    out.time.assign(stamp_);
    out.level.assign(level);
    out.text.assign(text);
    if (max_ == 0) return;

    if (count_ == max_) dropOldest();
    const std::size_t need = stamp_.size() + level.size() + text.size();
    if (bytes_.empty() || used_ + need > bytes_.size()) regrow(std::max({used_ + need, bytes_.size() * 2, std::size_t{4096}}));
    const Slot slot{end_, static_cast<uint32_t>(stamp_.size()), static_cast<uint32_t>(level.size()), text.size()};
    // The slot ring grows (up to `max_`) only while it is full: its entries are then in
    // order from index `first_`, which regrow keeps at 0.
    if (slots_.size() < max_ && count_ == slots_.size()) slots_.push_back(slot);
    else slots_[slotIndex(count_)] = slot;
    std::size_t at = put(end_, stamp_.data(), stamp_.size());
    at = put(at, level.data(), level.size());
    end_ = put(at, text.data(), text.size());
    used_ += need;
    ++count_;
}

std::size_t LogBuffer::put(std::size_t at, const char* data, std::size_t n) {
    const std::size_t size = bytes_.size();
    const std::size_t first = std::min(n, size - at);
    std::memcpy(bytes_.data() + at, data, first);
    if (first < n) {
        std::memcpy(bytes_.data(), data + first, n - first);
        return n - first;
    }
    return at + n == size ? 0 : at + n;
}

std::size_t LogBuffer::get(std::size_t at, std::size_t n, std::string& out) const {
    const std::size_t size = bytes_.size();
    const std::size_t first = std::min(n, size - at);
    out.assign(bytes_.data() + at, first);
    if (first < n) {
        out.append(bytes_.data(), n - first);
        return n - first;
    }
    return at + n == size ? 0 : at + n;
}

LogEntry LogBuffer::entryAt(std::size_t index) const {
    const Slot& s = slots_[slotIndex(index)];
    LogEntry e;
    e.seq = lastSeq_ - static_cast<int64_t>(count_ - index) + 1;
    std::size_t at = get(s.at, s.timeLen, e.time);
    at = get(at, s.levelLen, e.level);
    get(at, s.textLen, e.text);
    return e;
}

void LogBuffer::dropOldest() {
    used_ -= slots_[first_].size();
    first_ = slotIndex(1);
    if (--count_ == 0) first_ = end_ = 0;
}

void LogBuffer::regrow(std::size_t bytes) {
    std::vector<char> grown(bytes);
    std::vector<Slot> slots;
    slots.reserve(slots_.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        Slot s = slots_[slotIndex(i)];
        const std::size_t size = s.size();
        const std::size_t head = std::min(size, bytes_.size() - s.at);
        std::memcpy(grown.data() + at, bytes_.data() + s.at, head);
        std::memcpy(grown.data() + at + head, bytes_.data(), size - head);
        s.at = at;
        at += size;
        slots.push_back(s);
    }
    slots.resize(slots_.size(), Slot{});
    bytes_ = std::move(grown);
    slots_ = std::move(slots);
    first_ = 0;
    end_ = at == bytes_.size() ? 0 : at;
}

std::vector<LogEntry> LogBuffer::Snapshot() const {
    std::lock_guard lock(mu_);
    std::vector<LogEntry> out;
    out.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) out.push_back(entryAt(i));
    return out;
}

std::pair<std::vector<LogEntry>, int64_t> LogBuffer::SnapshotAfter(int64_t after) const {
    constexpr std::size_t kFirstFetch = 100;
    std::lock_guard lock(mu_);
    // The kept entries are numbered on from the oldest, without gaps.
    const int64_t oldest = lastSeq_ - static_cast<int64_t>(count_) + 1;
    std::size_t from = after < oldest ? 0 : std::min(count_, static_cast<std::size_t>(after - oldest + 1));
    if (after <= 0 && count_ - from > kFirstFetch) from = count_ - kFirstFetch;
    std::vector<LogEntry> out;
    out.reserve(count_ - from);
    for (std::size_t i = from; i < count_; ++i) out.push_back(entryAt(i));
    return {std::move(out), lastSeq_};
}

void LogBuffer::Clear() {
    std::lock_guard lock(mu_);
    count_ = first_ = used_ = end_ = 0;
}

namespace {
std::atomic<LogBuffer*> mainBuffer{nullptr};
std::atomic<LogBuffer*> offiBuffer{nullptr};
// The sinks. A sink once set is kept until the program ends, also after it was replaced:
// a line then reads the current sink with one load, and a line that a replaced sink is
// still writing finishes safely. Sinks change a few times in a run.
std::atomic<const LogSink*> mainSink{nullptr};
std::atomic<const LogSink*> offiSink{nullptr};

void emit(const std::atomic<const LogSink*>& slot, const LogEntry& e) {
    if (const LogSink* sink = slot.load(std::memory_order_acquire)) (*sink)(e);
}

void setSink(std::atomic<const LogSink*>& slot, LogSink sink) {
    static std::mutex keptMu;
    // Never destroyed, so that a line logged while the program ends still finds its sink.
    static auto* kept = new std::vector<std::unique_ptr<const LogSink>>();
    const LogSink* current = nullptr;
    if (sink) {
        auto owned = std::make_unique<const LogSink>(std::move(sink));
        current = owned.get();
        std::lock_guard lock(keptMu);
        kept->push_back(std::move(owned));
    }
    slot.store(current, std::memory_order_release);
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
void addLine(LogBuffer& buffer, const std::atomic<const LogSink*>& sink, std::string_view level,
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

namespace {
bool debugFromEnvironment() {
    const char* v = std::getenv("ORVINEX_DEBUG");
    return v && *v && std::string_view(v) != "0";
}
std::atomic<bool> debugOn{debugFromEnvironment()};
}  // namespace

bool debugLogOn() { return debugOn.load(std::memory_order_relaxed); }

void setDebugLog(bool on) { debugOn.store(on, std::memory_order_relaxed); }

void setLogSink(LogSink sink) { setSink(mainSink, std::move(sink)); }

void setOffiLogSink(LogSink sink) { setSink(offiSink, std::move(sink)); }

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
