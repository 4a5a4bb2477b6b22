#include "core/log_throttle.hpp"

#include <fmt/format.h>

namespace orvinex::core {

std::optional<std::string> LogThrottle::admit() {
    const platform::TimePoint now = clock_.now();
    std::lock_guard lock(mu_);
    if (last_ && now - *last_ < period_) {
        ++held_;
        return std::nullopt;
    }
    std::string note;
    if (held_ > 0) {
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - *last_).count();
        note = fmt::format("（此前 {} 分钟内另有 {} 次同类记录未逐条写出）", std::max<int64_t>(minutes, 1), held_);
    }
    last_ = now;
    held_ = 0;
    return note;
}

uint64_t LogThrottle::held() const {
    std::lock_guard lock(mu_);
    return held_;
}

}  // namespace orvinex::core
