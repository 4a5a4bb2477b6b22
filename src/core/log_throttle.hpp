#pragma once
// Log lines of one kind that an outsider can cause in floods (refused logins, refused webhook
// calls): the first is logged, the rest are counted, and at most one line per period goes
// out, carrying how many were held back since the last one. The in-memory logs then keep
// their other lines.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.hpp"

namespace orvinex::core {

class LogThrottle {
public:
    explicit LogThrottle(const platform::Clock& clock, std::chrono::seconds period = std::chrono::seconds(60))
        : clock_(clock), period_(period) {}

    // The text to append to this line when it is to be logged now (empty, or a note of the
    // lines held back since the last one); none when the line is only counted.
    std::optional<std::string> admit();
    // Lines held back since the last logged one.
    uint64_t held() const;

private:
    const platform::Clock& clock_;
    const std::chrono::seconds period_;
    mutable std::mutex mu_;
    std::optional<platform::TimePoint> last_;
    uint64_t held_ = 0;
};

}  // namespace orvinex::core
