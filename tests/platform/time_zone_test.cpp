#include "platform/time_zone.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/clock.hpp"

namespace orvinex::platform {
namespace {

using namespace std::chrono_literals;

// 2026-12-15 12:00:00 UTC and 2026-07-01 12:00:00 UTC.
const TimePoint kWinterNoonUtc = TimePoint{} + std::chrono::seconds(1797336000);
const TimePoint kSummerNoonUtc = TimePoint{} + std::chrono::seconds(1782907200);

TEST(TimeZone, SystemClockShowsChinaTimeOnAUtcMachine) {
    // Most servers and containers run in UTC; the people in the groups live in UTC+8.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const std::tm t = systemClock().localTime(kWinterNoonUtc);
    EXPECT_EQ(t.tm_hour, 20);
    EXPECT_EQ(t.tm_mday, 15);
    EXPECT_EQ(systemClock().zone()->name(), "Asia/Shanghai");
    EXPECT_EQ(formatDateTime(kWinterNoonUtc), "2026-12-15 20:00:00");
}

TEST(TimeZone, NamedZonesGiveTheirCalendarTime) {
    struct Case {
        const char* zone;
        TimePoint at;
        int hour, minute, mday, wday;
        const char* offset;
    } cases[] = {
        {"Asia/Shanghai", kWinterNoonUtc, 20, 0, 15, 2, "UTC+8"},
        {"UTC", kWinterNoonUtc, 12, 0, 15, 2, "UTC+0"},
        {"Europe/Berlin", kWinterNoonUtc, 13, 0, 15, 2, "UTC+1"},
        {"Europe/Berlin", kSummerNoonUtc, 14, 0, 1, 3, "UTC+2"},
        {"America/St_Johns", kWinterNoonUtc, 8, 30, 15, 2, "UTC-3:30"},
        {"Pacific/Kiritimati", kWinterNoonUtc, 2, 0, 16, 3, "UTC+14"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        auto zone = TimeZone::load(c.zone);
        ASSERT_TRUE(zone.has_value()) << zone.error().message();
        const std::tm t = (*zone)->localTime(c.at);
        EXPECT_EQ(t.tm_hour, c.hour);
        EXPECT_EQ(t.tm_min, c.minute);
        EXPECT_EQ(t.tm_mday, c.mday);
        EXPECT_EQ(t.tm_wday, c.wday);
        EXPECT_EQ(utcOffsetText((*zone)->utcOffset(c.at)), c.offset);
    }
}

TEST(TimeZone, UnknownNamesAreRefused) {
    for (const char* name : {"", "Mars/Olympus", "../../etc/passwd", "/usr/share/zoneinfo/UTC", "Asia/../UTC"})
        EXPECT_FALSE(TimeZone::load(name).has_value()) << name;
}

TEST(TimeZone, ClockFollowsTheZoneItIsGiven) {
    VirtualClock clock;  // 2026-12-15 00:30 UTC
    EXPECT_EQ(clock.localTime(clock.now()).tm_hour, 8);
    clock.setZone(*TimeZone::load("America/New_York"));
    const std::tm t = clock.localTime(clock.now());
    EXPECT_EQ(t.tm_hour, 19);
    EXPECT_EQ(t.tm_mday, 14);
    EXPECT_EQ(clock.formatDateTime(clock.now()), "2026-12-14 19:30:00");
}

}  // namespace
}  // namespace orvinex::platform
