#pragma once
// A time zone of the system's time zone database (an IANA name such as "Asia/Shanghai"),
// independent of the machine's own zone and of the TZ variable.

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace orvinex::platform {

// The zone of the people in the groups, used unless `time_zone` in config.json says otherwise.
inline constexpr std::string_view kDefaultTimeZone = "Asia/Shanghai";

class TimeZone {
public:
    // The zone of that name from the system's database (tzdata); an error when unknown.
    static Result<std::shared_ptr<const TimeZone>> load(const std::string& name);
    // A zone that is always `offset` ahead of UTC, named `name`.
    static std::shared_ptr<const TimeZone> fixed(std::chrono::seconds offset, std::string name);
    // "Asia/Shanghai", or a fixed zone of 8 hours of that name when the database lacks it
    // (the zone has had no summer time since 1991).
    static std::shared_ptr<const TimeZone> defaultZone();

    ~TimeZone();
    const std::string& name() const { return name_; }
    // Calendar time of a point in this zone (tm_wday, tm_yday, tm_gmtoff set).
    std::tm localTime(std::chrono::system_clock::time_point t) const;
    // How far this zone is ahead of UTC at that point.
    std::chrono::seconds utcOffset(std::chrono::system_clock::time_point t) const;

    struct Impl;

private:
    explicit TimeZone(std::unique_ptr<Impl> impl, std::string name);
    std::unique_ptr<Impl> impl_;
    std::string name_;
};

// "UTC+8", "UTC-3:30", "UTC+0".
std::string utcOffsetText(std::chrono::seconds offset);

}  // namespace orvinex::platform
