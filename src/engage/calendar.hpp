#pragma once
// Local calendar keys of the counters ("2026-12-15", "2026-12", "2026") and day arithmetic on
// the calendar itself, so month ends, year ends and leap days come out right.

#include <ctime>
#include <string>

namespace orvinex::engage {

std::string dayKey(const std::tm& t);    // YYYY-MM-DD
std::string monthKey(const std::tm& t);  // YYYY-MM
std::string yearKey(const std::tm& t);   // YYYY
std::string timeKey(const std::tm& t);   // HH:MM:SS
// The calendar day `days` before (negative: after) the day of t, as YYYY-MM-DD.
std::string dayKeyBefore(const std::tm& t, int days = 1);
// The day of t as "M/D" without leading zeros.
std::string monthDay(const std::tm& t);
// "M/D" of the calendar day before t.
std::string monthDayBefore(const std::tm& t, int days = 1);

}  // namespace orvinex::engage
