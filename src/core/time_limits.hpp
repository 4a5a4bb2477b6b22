#pragma once
// Limits of time that several settings share.

#include <cstdint>

namespace orvinex::core {

// The longest duration a chat command sets (30 days).
inline constexpr int64_t kMaxDurationSeconds = 2'592'000;

}  // namespace orvinex::core
