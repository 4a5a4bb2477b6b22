#include "engage/calendar.hpp"

#include <chrono>

#include <fmt/format.h>

namespace orvinex::engage {

namespace {
std::chrono::year_month_day shifted(const std::tm& t, int days) {
    using namespace std::chrono;
    const year_month_day ymd{year{t.tm_year + 1900}, month{static_cast<unsigned>(t.tm_mon + 1)},
                             day{static_cast<unsigned>(t.tm_mday)}};
    return year_month_day{sys_days{ymd} - std::chrono::days{days}};
}
}  // namespace

std::string dayKey(const std::tm& t) { return fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday); }
std::string monthKey(const std::tm& t) { return fmt::format("{:04}-{:02}", t.tm_year + 1900, t.tm_mon + 1); }
std::string yearKey(const std::tm& t) { return fmt::format("{:04}", t.tm_year + 1900); }
std::string timeKey(const std::tm& t) { return fmt::format("{:02}:{:02}:{:02}", t.tm_hour, t.tm_min, t.tm_sec); }

std::string dayKeyBefore(const std::tm& t, int days) {
    const auto ymd = shifted(t, days);
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

std::string monthDay(const std::tm& t) { return fmt::format("{}/{}", t.tm_mon + 1, t.tm_mday); }

std::string monthDayBefore(const std::tm& t, int days) {
    const auto ymd = shifted(t, days);
    return fmt::format("{}/{}", static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

}  // namespace orvinex::engage
