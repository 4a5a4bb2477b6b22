#pragma once
// Durations as a command gives them: a number with an optional unit.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/group_settings.hpp"

namespace orvinex::group {

inline constexpr int64_t kMaxMuteSeconds = core::kMaxDurationSeconds;  // 30 days

// A typed duration: a number with an optional unit (秒/s, 分钟/分/min/m, 小时/时/h, 天/日/d),
// capped at 30 days. A bare number means seconds here …
std::optional<int64_t> parseMuteDuration(std::string_view text);
// … and minutes here.
std::optional<int64_t> parseMuteDurMin(std::string_view text);

}  // namespace orvinex::group
