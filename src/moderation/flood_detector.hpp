#pragma once
// Flood detection as the event worker sees it, per group and member: more than `msgs`
// messages within the window (the 9th of "more than 8 in 10 s" is a flood), `same`
// near-duplicates within a minute (the same text in its comparison form, the same
// picture, or texts a few edits apart), or `members` members posting one text within a
// minute. Lines in between change nothing: a member's newest messages are kept, not a run.
// Each message costs a bounded amount of work, and each group a bounded amount of memory
// (members quiet for a minute and texts posted over a minute ago are swept out).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/group_store.hpp"
#include "platform/clock.hpp"

namespace orvinex::moderation {

struct FloodRules {
    int64_t msgs = 8;
    std::chrono::seconds window{10};
    int64_t same = 4;
    int64_t members = 5;
    // The group's numbers, each held within its bounds.
    static FloodRules of(const core::GroupCfg& g);
};

// One message as flood detection sees it.
struct FloodMessage {
    int64_t messageId = 0;
    platform::TimePoint at{};
    std::u32string_view text;  // the comparison form of its text
    std::string_view raw;      // the text as sent, for a text without a comparison form (only emoji)
    std::string_view picture;  // the first picture's file name (empty: none)
};

enum class FloodKind {
    None,
    Rate,    // too many messages within the window
    Same,    // too many near-duplicates within a minute
    Raid,    // one text from several members within a minute
    Caught,  // one more message of a member's flood that was caught already
};

struct FloodPost {
    int64_t member = 0;
    int64_t messageId = 0;
    bool operator==(const FloodPost&) const = default;
};

struct FloodVerdict {
    FloodKind kind = FloodKind::None;
    // The messages of the flood, the new one among them.
    std::vector<FloodPost> posts;
    int64_t members = 0;  // Raid: the members posting the text
    // Raid: the text's flood was caught and announced already; this member joins it.
    bool announced = false;
};

// Whether two texts are at most k single-character edits apart.
bool withinEdits(std::u32string_view a, std::u32string_view b, std::size_t k);
// The characters of a text as a set of 64 bits (a few characters share a bit).
uint64_t charBits(std::u32string_view text);
// Whether two texts count as near-duplicates by edits (short ones must be equal). The
// character bits, when given, rule most pairs out without the edits: each character of one
// text that the other lacks is one edit at least.
bool nearText(std::u32string_view a, std::u32string_view b, uint64_t bitsA = 0, uint64_t bitsB = 0);

class FloodDetector {
public:
    static constexpr std::chrono::seconds kSameWindow{60};
    // A new message is compared with at most this many of the member's newest ones.
    static constexpr std::size_t kSameLook = 16;
    // Longer texts are compared by their hash only.
    static constexpr std::size_t kCompared = 64;
    // Shorter texts (and those of one repeated character) are not taken for a raid:
    // "哈哈哈" from five members is chat.
    static constexpr std::size_t kRaidMinLength = 6;
    // Texts a group keeps for the raid rule, in a table of fixed size (a power of two): a
    // text looks at this many places for its own, a free one or the oldest.
    static constexpr std::size_t kCrowdSlots = 1024;
    static constexpr std::size_t kCrowdProbes = 8;
    static constexpr std::size_t kMaxCrowdPosts = 64;
    static constexpr std::size_t kSweepMin = 1024;

    FloodVerdict see(int64_t group, int64_t member, const FloodMessage& m, const FloodRules& rules);
    // Forgets a group (its detection was switched off).
    void forget(int64_t group);
    // Members and texts kept, over all groups (for tests and the memory bound).
    std::size_t members() const;
    std::size_t crowds() const;

private:
    // The members' records of a group come from the group's own pool: a member seen for the
    // first time, or let go after a quiet minute, costs no call into the general allocator.
    using Alloc = std::pmr::polymorphic_allocator<>;
    struct Recent {
        using allocator_type = Alloc;
        int64_t atMs = 0;
        int64_t messageId = 0;
        uint64_t hash = 0;          // text (and picture); 0: nothing to compare
        uint64_t picture = 0;       // 0: none
        uint64_t bits = 0;          // charBits of the text
        std::pmr::u32string text;   // empty when too long to compare by edits

        explicit Recent(const allocator_type& a = {}) : text(a) {}
        Recent(const Recent& o, const allocator_type& a = {})
            : atMs(o.atMs), messageId(o.messageId), hash(o.hash), picture(o.picture), bits(o.bits), text(o.text, a) {}
        Recent(Recent&& o, const allocator_type& a)
            : atMs(o.atMs), messageId(o.messageId), hash(o.hash), picture(o.picture), bits(o.bits),
              text(std::move(o.text), a) {}
        Recent(Recent&& o) noexcept = default;
        Recent& operator=(const Recent&) = default;
        Recent& operator=(Recent&&) = default;
    };
    // A member's newest messages in a ring that is used again: once full, a new message
    // takes the slot of the oldest.
    struct Member {
        using allocator_type = Alloc;
        std::pmr::vector<Recent> ring;
        std::size_t head = 0;  // the oldest, once full
        int64_t lastMs = 0;
        int64_t caughtUntilMs = 0;

        explicit Member(const allocator_type& a = {}) : ring(a) {}
        Member(const Member& o, const allocator_type& a = {})
            : ring(o.ring, a), head(o.head), lastMs(o.lastMs), caughtUntilMs(o.caughtUntilMs) {}
        Member(Member&& o, const allocator_type& a)
            : ring(std::move(o.ring), a), head(o.head), lastMs(o.lastMs), caughtUntilMs(o.caughtUntilMs) {}
        Member(Member&& o) noexcept = default;

        // The i-th newest (0: the newest).
        const Recent& newest(std::size_t i) const {
            const std::size_t at = head + ring.size() - 1 - i;
            return ring[at >= ring.size() ? at - ring.size() : at];
        }
        void push(std::size_t capacity, int64_t atMs, int64_t mid, uint64_t hash, uint64_t picture,
                  std::u32string_view text);
        void clear() { ring.clear(), head = 0; }
    };
    // One text posted within the last minute: who posted it (the first post in place, so a
    // text posted once costs no allocation).
    struct Crowd {
        uint64_t hash = 0;  // 0: a free slot
        int64_t firstMs = 0;
        int64_t caughtUntilMs = 0;
        int64_t distinct = 0;
        FloodPost first;
        std::vector<FloodPost> more;
        bool stale(int64_t nowMs) const;
        std::size_t posts() const { return hash == 0 ? 0 : 1 + more.size(); }
    };
    struct Group {
        std::pmr::unsynchronized_pool_resource pool;
        std::pmr::unordered_map<int64_t, Member> members{&pool};
        std::vector<Crowd> crowds;  // kCrowdSlots once the group has seen a text
        std::size_t adds = 0;
        std::size_t sweepAfter = kSweepMin;
    };

    static bool near(const Recent& a, const Recent& b);
    static FloodVerdict rate(Member& m, int64_t member, int64_t nowMs, const FloodRules& r);
    static FloodVerdict same(Member& m, int64_t member, int64_t nowMs, const FloodRules& r);
    static FloodVerdict raid(Group& g, int64_t member, int64_t mid, uint64_t hash, int64_t nowMs, const FloodRules& r);
    static void sweep(Group& g, int64_t nowMs, const FloodRules& r);
    static Crowd& crowdOf(Group& g, uint64_t hash, int64_t nowMs);

    std::unordered_map<int64_t, std::unique_ptr<Group>> groups_;
};

}  // namespace orvinex::moderation
