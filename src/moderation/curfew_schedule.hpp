#pragma once
// Where a moment stands in the curfew's weekly periods (core/curfew_period.hpp), in a given
// time zone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/curfew_period.hpp"
#include "platform/clock.hpp"
#include "platform/time_zone.hpp"

namespace orvinex::moderation {

using core::CurfewPeriod;
using core::curfewPeriodText;
using core::kEveryDay;
using core::parseCurfewPeriod;
using core::parseCurfewPeriods;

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

}  // namespace orvinex::moderation
