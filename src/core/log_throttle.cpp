#include "core/log_throttle.hpp"

#include <mutex>
#include <optional>

namespace orvinex::core {

struct LogThrottle::State : std::enable_shared_from_this<LogThrottle::State> {
    const platform::Clock& clock;
    std::function<void(uint64_t)> summary;
    std::chrono::seconds period;
    std::mutex mu;
    std::optional<platform::TimePoint> last;  // when the last line (or summary) was written
    uint64_t held = 0;
    std::shared_ptr<platform::TimerHandle> timer;

    State(const platform::Clock& c, std::function<void(uint64_t)> s, std::chrono::seconds p)
        : clock(c), summary(std::move(s)), period(p) {}

    // Under mu: the summary is due when the period after the last line is over.
    void armLocked(platform::TimePoint now) {
        if (timer) return;
        auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(*last + period - now);
        timer = clock.startTimer(std::max(delay, std::chrono::milliseconds(1)),
                                 [weak = weak_from_this()] {
                                     if (auto self = weak.lock()) self->due();
                                 });
    }

    void due() {
        uint64_t n = 0;
        {
            std::lock_guard lock(mu);
            timer.reset();
            if (held == 0) return;
            n = held;
            held = 0;
            last = clock.now();
        }
        summary(n);
    }
};

LogThrottle::LogThrottle(const platform::Clock& clock, std::function<void(uint64_t)> summary,
                         std::chrono::seconds period)
    : state_(std::make_shared<State>(clock, std::move(summary), period)) {}

LogThrottle::~LogThrottle() {
    std::shared_ptr<platform::TimerHandle> timer;
    {
        std::lock_guard lock(state_->mu);
        timer = std::move(state_->timer);
    }
    if (timer) timer->cancel();
}

bool LogThrottle::admit() {
    const platform::TimePoint now = state_->clock.now();
    std::lock_guard lock(state_->mu);
    if (state_->last && now - *state_->last < state_->period) {
        ++state_->held;
        state_->armLocked(now);
        return false;
    }
    state_->last = now;
    return true;
}

}  // namespace orvinex::core
