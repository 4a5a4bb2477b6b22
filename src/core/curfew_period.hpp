#pragma once
// A curfew period as the group's record keeps it: parsing "23:00-07:00" or "周一至周五
// 23:30-06:30" and writing it back in one form. A period belongs to the day it starts on:
// "周五 23:00-07:00" runs from Friday night to Saturday morning. Where a moment stands in the
// schedule is moderation/curfew_schedule.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvinex::core {

inline constexpr uint8_t kEveryDay = 0x7f;
inline constexpr int kMinutesPerDay = 24 * 60;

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

}  // namespace orvinex::core
