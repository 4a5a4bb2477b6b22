#include "moderation/curfew_schedule.hpp"

#include <algorithm>

namespace orvinex::moderation {

namespace {

constexpr int kDay = core::kMinutesPerDay;

using std::chrono::minutes;
using std::chrono::seconds;

// The real moment of a local wall-clock time given as minutes since the local epoch.
platform::TimePoint fromLocal(int64_t localMinutes, const platform::TimeZone& zone) {
    const platform::TimePoint asUtc{minutes(localMinutes)};
    const seconds guess = zone.utcOffset(asUtc);
    const seconds off = zone.utcOffset(asUtc - guess);
    return asUtc - off;
}

// Each run of each period whose start day lies from the day before `now` to a week after.
template <typename F>
void eachRun(const std::vector<CurfewPeriod>& periods, platform::TimePoint now, const platform::TimeZone& zone,
             F&& f) {
    const seconds off = zone.utcOffset(now);
    const int64_t localMin = std::chrono::floor<minutes>(now.time_since_epoch() + off).count();
    const int64_t today = localMin >= 0 ? localMin / kDay : (localMin - kDay + 1) / kDay;
    for (int64_t day = today - 1; day <= today + 8; ++day) {
        // 1970-01-01 was a Thursday (weekday 4).
        const int weekday = static_cast<int>(((day % 7) + 7 + 4) % 7);
        for (const auto& p : periods) {
            if (!(p.days & (1u << weekday))) continue;
            const int length = p.end > p.start ? p.end - p.start : p.end + kDay - p.start;
            const int64_t from = day * kDay + p.start;
            f(CurfewSpan{fromLocal(from, zone), fromLocal(from + length, zone)});
        }
    }
}

}  // namespace

std::optional<CurfewSpan> activeCurfew(const std::vector<CurfewPeriod>& periods, platform::TimePoint now,
                                       const platform::TimeZone& zone) {
    std::optional<CurfewSpan> best;
    eachRun(periods, now, zone, [&](const CurfewSpan& run) {
        if (run.start <= now && now < run.end && (!best || run.end > best->end)) best = run;
    });
    return best;
}

std::optional<platform::TimePoint> nextCurfewChange(const std::vector<CurfewPeriod>& periods,
                                                    platform::TimePoint now, const platform::TimeZone& zone) {
    std::optional<platform::TimePoint> next;
    eachRun(periods, now, zone, [&](const CurfewSpan& run) {
        for (auto t : {run.start, run.end})
            if (t > now && (!next || t < *next)) next = t;
    });
    return next;
}

}  // namespace orvinex::moderation
