#include "platform/clock.hpp"

#include <fmt/format.h>

namespace orvinex::platform {

std::shared_ptr<const TimeZone> Clock::zone() const { return zone_.load(std::memory_order_acquire); }

void Clock::setZone(std::shared_ptr<const TimeZone> zone) const {
    if (!zone) return;
    zone_.store(std::move(zone), std::memory_order_release);
    zoneGeneration_.fetch_add(1, std::memory_order_acq_rel);
}

std::string Clock::formatDateTime(TimePoint t) const {
    std::tm tm = localTime(t);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::tm localTime(TimePoint t) { return systemClock().localTime(t); }

std::string formatDateTime(TimePoint t) { return systemClock().formatDateTime(t); }

// ---- the virtual clock ----

struct VirtualClock::Entry : TimerHandle {
    std::mutex mu;
    std::function<void()> onDue;
    void cancel() override {
        std::function<void()> drop;
        std::lock_guard lock(mu);
        drop.swap(onDue);
    }
    std::function<void()> take() {
        std::lock_guard lock(mu);
        return std::move(onDue);
    }
};

VirtualClock::VirtualClock(TimePoint start, std::chrono::seconds utcOffset) : now_(start) {
    if (utcOffset != std::chrono::hours(8))
        setZone(TimeZone::fixed(utcOffset, utcOffsetText(utcOffset)));
}

TimePoint VirtualClock::now() const {
    std::lock_guard lock(mu_);
    return now_;
}

std::shared_ptr<TimerHandle> VirtualClock::startTimer(milliseconds delay, std::function<void()> onDue) const {
    auto entry = std::make_shared<Entry>();
    entry->onDue = std::move(onDue);
    std::lock_guard lock(mu_);
    timers_.emplace(std::make_pair(now_ + std::max(delay, milliseconds(0)), ++seq_), entry);
    return entry;
}

void VirtualClock::advance(milliseconds d) { advanceTo(now() + d); }

void VirtualClock::advanceTo(TimePoint target) {
    std::lock_guard serial(advanceMu_);
    while (true) {
        std::shared_ptr<Entry> due;
        {
            std::lock_guard lock(mu_);
            auto it = timers_.begin();
            if (it == timers_.end() || it->first.first > target) {
                if (target > now_) now_ = target;
                return;
            }
            if (it->first.first > now_) now_ = it->first.first;
            due = it->second;
            timers_.erase(it);
        }
        if (auto fn = due->take()) fn();
    }
}

std::size_t VirtualClock::pendingTimers() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [key, entry] : timers_) {
        std::lock_guard l(entry->mu);
        if (entry->onDue) ++n;
    }
    return n;
}

}  // namespace orvinex::platform
