#include "platform/time_zone.hpp"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>

namespace orvinex::platform {

struct TimeZone::Impl {
    cctz::time_zone tz;
};

TimeZone::TimeZone(std::unique_ptr<Impl> impl, std::string name) : impl_(std::move(impl)), name_(std::move(name)) {}
TimeZone::~TimeZone() = default;

Result<std::shared_ptr<const TimeZone>> TimeZone::load(const std::string& name) {
    auto impl = std::make_unique<Impl>();
    // cctz also takes fixed offsets ("Fixed/UTC+08:00") and a path; only database names here.
    if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos ||
        !cctz::load_time_zone(name, &impl->tz))
        return fail("未知的时区 {}", name);
    return std::shared_ptr<const TimeZone>(new TimeZone(std::move(impl), name));
}

std::shared_ptr<const TimeZone> TimeZone::fixed(std::chrono::seconds offset, std::string name) {
    auto impl = std::make_unique<Impl>();
    impl->tz = cctz::fixed_time_zone(offset);
    return std::shared_ptr<const TimeZone>(new TimeZone(std::move(impl), std::move(name)));
}

std::shared_ptr<const TimeZone> TimeZone::defaultZone() {
    static const std::shared_ptr<const TimeZone> zone = [] {
        auto z = load(std::string(kDefaultTimeZone));
        return z ? *z : fixed(std::chrono::hours(8), std::string(kDefaultTimeZone));
    }();
    return zone;
}

std::tm TimeZone::localTime(std::chrono::system_clock::time_point t) const {
    const auto look = impl_->tz.lookup(std::chrono::floor<std::chrono::seconds>(t));
    const cctz::civil_second cs = look.cs;
    std::tm tm{};
    tm.tm_year = static_cast<int>(cs.year() - 1900);
    tm.tm_mon = cs.month() - 1;
    tm.tm_mday = cs.day();
    tm.tm_hour = cs.hour();
    tm.tm_min = cs.minute();
    tm.tm_sec = cs.second();
    // cctz counts Monday first; tm counts Sunday as 0.
    tm.tm_wday = (static_cast<int>(cctz::get_weekday(cctz::civil_day(cs))) + 1) % 7;
    tm.tm_yday = cctz::get_yearday(cctz::civil_day(cs)) - 1;
    tm.tm_isdst = look.is_dst ? 1 : 0;
    tm.tm_gmtoff = look.offset;
    return tm;
}

std::chrono::seconds TimeZone::utcOffset(std::chrono::system_clock::time_point t) const {
    return std::chrono::seconds(impl_->tz.lookup(std::chrono::floor<std::chrono::seconds>(t)).offset);
}

std::string utcOffsetText(std::chrono::seconds offset) {
    const long long total = offset.count();
    const long long a = total < 0 ? -total : total;
    const char sign = total < 0 ? '-' : '+';
    if (a % 3600 == 0) return fmt::format("UTC{}{}", sign, a / 3600);
    return fmt::format("UTC{}{}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

}  // namespace orvinex::platform
