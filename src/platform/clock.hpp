#pragma once
// Time comes from an injectable clock, and so do timers: the machine's clock runs them on
// the I/O threads, a virtual clock runs them when a test moves it forward. Local calendar
// time goes through the clock too, so a test can fix the time zone.

#include <chrono>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/time_zone.hpp"

namespace orvinex::platform {

using TimePoint = std::chrono::system_clock::time_point;
using std::chrono::milliseconds;

// A point in time as Unix milliseconds (the form kept in files), and back.
inline int64_t unixMs(TimePoint t) {
    return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}
inline TimePoint fromUnixMs(int64_t ms) { return TimePoint{} + milliseconds(ms); }

// A timer that has been started; cancel() makes sure its callback does not run (if it has
// not begun yet). Idempotent and safe from any thread.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
    virtual void cancel() = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // The time to within a few milliseconds, cheaper to read than now() (log stamps).
    virtual TimePoint coarseNow() const { return now(); }
    // Calendar time of a point in this clock's time zone.
    std::tm localTime(TimePoint t) const { return zone()->localTime(t); }
    // The time zone of everything users see and rules use: "Asia/Shanghai" unless set.
    std::shared_ptr<const TimeZone> zone() const;
    // Changes the zone (the `time_zone` setting); readers on other threads see the old zone
    // or the new one, whole.
    void setZone(std::shared_ptr<const TimeZone> zone) const;
    // Counts the zone changes: text made from a calendar time is stale once it moves.
    uint64_t zoneGeneration() const { return zoneGeneration_.load(std::memory_order_acquire); }
    // Calls onDue once the clock has advanced by `delay`. The machine's clock calls it on an
    // I/O thread (it must not block); a virtual clock on the thread that advances it.
    virtual std::shared_ptr<TimerHandle> startTimer(milliseconds delay, std::function<void()> onDue) const = 0;
    // Whether time only moves when a test moves it (timer work then runs on that thread).
    virtual bool isVirtual() const { return false; }

    int64_t unixSeconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    }
    // "2026-01-31 08:05:09" in this clock's time zone.
    std::string formatDateTime(TimePoint t) const;

private:
    mutable std::atomic<std::shared_ptr<const TimeZone>> zone_{TimeZone::defaultZone()};
    mutable std::atomic<uint64_t> zoneGeneration_{0};
};

// The machine's clock, in the zone set for it (the `time_zone` setting).
Clock& systemClock();

// Local calendar time of a point in the system clock's time zone.
std::tm localTime(TimePoint t);
// "2026-01-31 08:05:09" in the system clock's time zone.
std::string formatDateTime(TimePoint t);

// A clock for tests: it stands still until advanced, and advancing runs every timer that
// falls due on the way, in due order, each at its own due time, on the advancing thread.
// Its time zone is a fixed offset from UTC ("Asia/Shanghai" for the default 8 hours), or
// any zone set with setZone.
class VirtualClock final : public Clock {
public:
    // Starts at 2026-12-15 00:30:00 UTC, 08:30 in its default time zone (UTC+8).
    explicit VirtualClock(TimePoint start = TimePoint{} + std::chrono::seconds(1797294600),
                          std::chrono::seconds utcOffset = std::chrono::hours(8));

    TimePoint now() const override;
    std::shared_ptr<TimerHandle> startTimer(milliseconds delay, std::function<void()> onDue) const override;
    bool isVirtual() const override { return true; }

    // Moves time forward by d, firing the timers due on the way (including timers that
    // those timers start, when they fall due within d).
    void advance(milliseconds d);
    // Moves to a point in time (only forward).
    void advanceTo(TimePoint t);
    // Timers waiting.
    std::size_t pendingTimers() const;

private:
    struct Entry;
    mutable std::mutex mu_;
    TimePoint now_;
    mutable uint64_t seq_ = 0;
    mutable std::multimap<std::pair<TimePoint, uint64_t>, std::shared_ptr<Entry>> timers_;
    std::mutex advanceMu_;
};

}  // namespace orvinex::platform
