#pragma once
// Log lines of one kind that an outsider can cause in floods (refused logins, refused webhook
// calls): the first is written, the rest are counted, and a summary of the count is written
// when the minute after the last written line is over — at most one line a minute, and the
// end of a flood is summed up too. The in-memory logs then keep their other lines.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/clock.hpp"

namespace orvinex::core {

class LogThrottle {
public:
    // `summary` writes the line for `held` lines held back (called from a timer of `clock`).
    LogThrottle(const platform::Clock& clock, std::function<void(uint64_t held)> summary,
                std::chrono::seconds period = std::chrono::seconds(60));
    ~LogThrottle();
    LogThrottle(const LogThrottle&) = delete;
    LogThrottle& operator=(const LogThrottle&) = delete;

    // Whether this line is to be written now; otherwise it is counted for the summary.
    bool admit();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace orvinex::core
