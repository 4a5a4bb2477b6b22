#pragma once
// The last messages of each sender, in their comparison form, so that a word split over
// several messages sent in quick succession is found: per group and sender, the messages of
// the last 10 seconds, at most 4 before the new one. Used by the event worker only.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/keyword_match.hpp"
#include "platform/clock.hpp"

namespace orvinex::group {

class WordWindow {
public:
    static constexpr std::chrono::seconds kSpan{10};
    static constexpr std::size_t kEarlier = 4;  // with the new message, 5 are matched together
    // Only the end of a long earlier message is kept: a word continued in the next message
    // starts in its last characters.
    static constexpr std::size_t kTail = core::kSpreadTail;

    struct Part {
        int64_t messageId;
        platform::TimePoint at;
        std::u32string folded;
    };

    // The sender's messages still inside the window before `now`, oldest first (older ones
    // are dropped). The view lives until the next call.
    std::span<const Part> earlier(int64_t group, int64_t user, platform::TimePoint now);
    // Adds a message that hit nothing. An empty form (a picture, only symbols) is not kept.
    void add(int64_t group, int64_t user, int64_t messageId, platform::TimePoint now, std::u32string_view folded);
    // Forgets a sender's messages (after a hit).
    void forget(int64_t group, int64_t user);
    // Senders with messages kept (for tests and the memory bound).
    std::size_t senders() const { return parts_.size(); }

private:
    struct Key {
        int64_t group, user;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return std::hash<int64_t>{}(k.group * 1000003 ^ k.user);
        }
    };
    // A sender's kept messages, oldest first, in slots that are used again: a sender who
    // goes on writing costs no allocation per message.
    struct Recent {
        std::array<Part, kEarlier> parts;
        std::size_t count = 0;

        // Drops the `n` oldest, keeping the slots (and the room of their texts).
        void dropOldest(std::size_t n) {
            std::rotate(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n),
                        parts.begin() + static_cast<std::ptrdiff_t>(count));
            count -= n;
        }
    };
    void sweep(platform::TimePoint now);

    std::unordered_map<Key, Recent, KeyHash> parts_;
    std::size_t addsSinceSweep_ = 0;
};

}  // namespace orvinex::group
