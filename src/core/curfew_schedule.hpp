#pragma once
// The curfew's weekly periods: parsing "23:00-07:00" or "周一至周五 23:30-06:30", writing them
// back in one form, and finding where a moment stands in the schedule, in a given time zone.
// A period belongs to the day it starts on: "周五 23:00-07:00" runs from Friday night to
// Saturday morning.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/time_zone.hpp"

namespace orvinex::core {

inline constexpr uint8_t kEveryDay = 0x7f;
inline constexpr std::size_t kMaxCurfewPeriods = 4;

struct CurfewPeriod {
    uint8_t days = kEveryDay;  // bit d: the period starts on weekday d (0 Sunday … 6 Saturday)
    int start = 0;             // minutes after midnight
    int end = 0;               // minutes after midnight; at or before start: the next day
    bool operator==(const CurfewPeriod&) const = default;
};

// A period as typed; nothing when it is not one (equal times, bad clock times or days).
std::optional<CurfewPeriod> parseCurfewPeriod(std::string_view text);
// "23:00-07:00" (every day) or "周一至周五 23:30-06:30", "周六、周日 22:00-08:00".
std::string curfewPeriodText(const CurfewPeriod& p);
// The stored periods that parse, in order (a damaged entry is skipped).
std::vector<CurfewPeriod> parseCurfewPeriods(const std::vector<std::string>& stored);

// One run of a period, in real time.
struct CurfewSpan {
    platform::TimePoint start;
    platform::TimePoint end;
    bool operator==(const CurfewSpan&) const = default;
};

// The run that holds `now` (start <= now < end); of several, the one that ends last.
std::optional<CurfewSpan> activeCurfew(const std::vector<CurfewPeriod>& periods, platform::TimePoint now,
                                       const platform::TimeZone& zone);
// The next start or end of any run after `now`; nothing without periods.
std::optional<platform::TimePoint> nextCurfewChange(const std::vector<CurfewPeriod>& periods,
                                                    platform::TimePoint now, const platform::TimeZone& zone);

}  // namespace orvinex::core
