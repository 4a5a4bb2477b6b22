#include "core/curfew_schedule.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/strings.hpp"

namespace orvinex::core {

namespace {

constexpr int kDay = 24 * 60;
// Weekday names in their order (0 Sunday), as "周X" takes them.
constexpr std::array<std::string_view, 7> kDayNames = {"日", "一", "二", "三", "四", "五", "六"};

std::optional<int> weekdayOf(char32_t cp) {
    static constexpr std::array<char32_t, 7> kChars = {U'日', U'一', U'二', U'三', U'四', U'五', U'六'};
    if (cp == U'天' || cp == U'七') return 0;
    for (int d = 0; d < 7; ++d)
        if (kChars[d] == cp) return d;
    return std::nullopt;
}

// "23:30" (also "23：30", one-digit hours); "24:00" only where `end` allows it.
std::optional<int> clockMinutes(std::string_view text, bool end) {
    const std::string t = replaceAll(trimView(text), "：", ":");
    const auto colon = t.find(':');
    if (colon == std::string::npos || colon == 0 || colon > 2 || t.size() - colon - 1 != 2) return std::nullopt;
    auto h = parseInt64(t.substr(0, colon));
    auto m = parseInt64(t.substr(colon + 1));
    if (!h || !m || *h < 0 || *m < 0 || *m > 59) return std::nullopt;
    if (*h == 24 && *m == 0 && end) return 0;
    if (*h > 23) return std::nullopt;
    return static_cast<int>(*h * 60 + *m);
}

// The days of "周一至周五", "周六、周日", "星期一 星期三", "工作日", "周末", "每天".
std::optional<uint8_t> parseDays(std::string_view text) {
    std::string t = replaceAll(text, "星期", "周");
    for (std::string_view sep : {"、", "，", ",", " ", "\t"}) t = replaceAll(t, sep, "");
    for (std::string_view to : {"到", "-", "~", "～", "－"}) t = replaceAll(t, to, "至");
    if (t.empty() || t == "每天" || t == "每日") return kEveryDay;
    if (t == "工作日") return uint8_t{0x3e};
    if (t == "周末") return uint8_t{0x41};
    uint8_t days = 0;
    const std::vector<char32_t> cps = codePoints(t);
    std::optional<int> rangeFrom;
    for (std::size_t i = 0; i < cps.size();) {
        if (cps[i] == U'至') {
            if (!rangeFrom) return std::nullopt;
            ++i;
            if (i + 1 >= cps.size() || cps[i] != U'周') return std::nullopt;
            auto to = weekdayOf(cps[i + 1]);
            if (!to) return std::nullopt;
            for (int d = *rangeFrom;; d = (d + 1) % 7) {
                days |= static_cast<uint8_t>(1u << d);
                if (d == *to) break;
            }
            rangeFrom.reset();
            i += 2;
            continue;
        }
        if (cps[i] != U'周' || i + 1 >= cps.size()) return std::nullopt;
        auto d = weekdayOf(cps[i + 1]);
        if (!d) return std::nullopt;
        days |= static_cast<uint8_t>(1u << *d);
        rangeFrom = *d;
        i += 2;
    }
    return days == 0 ? std::nullopt : std::optional<uint8_t>(days);
}

std::string daysText(uint8_t days) {
    if (days == kEveryDay) return "";
    // A single run of two or more days (Monday first) is written as a range.
    std::vector<int> order;
    for (int d : {1, 2, 3, 4, 5, 6, 0})
        if (days & (1u << d)) order.push_back(d);
    const auto pos = [](int d) { return d == 0 ? 6 : d - 1; };
    const bool run = order.size() > 2 && pos(order.back()) - pos(order.front()) + 1 == static_cast<int>(order.size());
    if (run) return fmt::format("周{}至周{}", kDayNames[order.front()], kDayNames[order.back()]);
    std::string out;
    for (int d : order) {
        if (!out.empty()) out += "、";
        out += "周";
        out += kDayNames[d];
    }
    return out;
}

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

std::optional<CurfewPeriod> parseCurfewPeriod(std::string_view text) {
    const std::string t = trim(text);
    const auto space = t.find_last_of(" \t");
    const std::string range = space == std::string::npos ? t : t.substr(space + 1);
    const std::string dayPart = space == std::string::npos ? std::string() : t.substr(0, space);
    std::string r = range;
    for (std::string_view to : {"至", "~", "～", "－", "—"}) r = replaceAll(r, to, "-");
    const auto dash = r.find('-');
    if (dash == std::string::npos) return std::nullopt;
    auto start = clockMinutes(std::string_view(r).substr(0, dash), false);
    auto end = clockMinutes(std::string_view(r).substr(dash + 1), true);
    auto days = parseDays(dayPart);
    if (!start || !end || !days || *start == *end) return std::nullopt;
    return CurfewPeriod{*days, *start, *end};
}

std::string curfewPeriodText(const CurfewPeriod& p) {
    const std::string times = fmt::format("{:02}:{:02}-{:02}:{:02}", p.start / 60, p.start % 60, p.end / 60, p.end % 60);
    const std::string days = daysText(p.days);
    return days.empty() ? times : days + " " + times;
}

std::vector<CurfewPeriod> parseCurfewPeriods(const std::vector<std::string>& stored) {
    std::vector<CurfewPeriod> out;
    for (const auto& s : stored)
        if (auto p = parseCurfewPeriod(s)) out.push_back(*p);
    return out;
}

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

}  // namespace orvinex::core
