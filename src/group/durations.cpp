#include "group/durations.hpp"

#include <algorithm>
#include <string>

#include <re2/re2.h>

#include "base/strings.hpp"

namespace orvinex::group {

namespace {

std::optional<int64_t> parseDuration(std::string_view text, int64_t bareMultiplier) {
    static const RE2 pattern(R"(^(\d+)[ \t\n\r\f]*(秒|s|分钟|分|min|m|小时|时|h|天|日|d)?[ \t\n\r\f]*$)");
    const std::string lower = toLower(trim(text));
    std::string digits, unit;
    if (!RE2::FullMatch(lower, pattern, &digits, &unit)) return std::nullopt;
    auto n = parseInt64(digits);
    if (!n || *n <= 0) return std::nullopt;
    int64_t mult = bareMultiplier;
    if (unit == "秒" || unit == "s") mult = 1;
    else if (unit == "分钟" || unit == "分" || unit == "min" || unit == "m") mult = 60;
    else if (unit == "小时" || unit == "时" || unit == "h") mult = 3600;
    else if (unit == "天" || unit == "日" || unit == "d") mult = 86400;
    if (*n > kMaxMuteSeconds / mult) return kMaxMuteSeconds;
    return std::min(*n * mult, kMaxMuteSeconds);
}

}  // namespace

std::optional<int64_t> parseMuteDuration(std::string_view text) { return parseDuration(text, 1); }
std::optional<int64_t> parseMuteDurMin(std::string_view text) { return parseDuration(text, 60); }

}  // namespace orvinex::group
