#pragma once
// Time comes from an injectable clock, so tests can set the hour and the day.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace orvinex::platform {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    int64_t unixSeconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    }
};

// The machine's clock.
Clock& systemClock();

// Local calendar time of a point.
std::tm localTime(TimePoint t);
// "2026-01-31 08:05:09" in local time.
std::string formatDateTime(TimePoint t);

}  // namespace orvinex::platform
