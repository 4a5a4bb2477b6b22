#pragma once
// The last messages of each sender, in their comparison form, so that a word split over
// several messages sent in quick succession is found: per group and sender, the messages of
// the last 10 seconds, at most 4 before the new one. Used by the event worker only.
//
// Nothing is allocated per sender or per message once the window has seen as many senders
// as it holds: the senders are slots of a pool (grown in chunks that never move), their slots
// are found through an index whose nodes come from a pool of their own, and a slot holds the
// texts of its messages in place (a longer one takes a cell of a second pool). A sender gone
// silent gives its slot back.
// Both pools are bounded: past kMaxSenders a new sender is not kept (a sweep comes first),
// and without a free cell a long message keeps only its last kShort characters.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <span>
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
    // Texts up to this long are kept in the sender's slot; longer ones in a cell.
    static constexpr std::size_t kShort = 16;
    // The pools grow by this many slots or cells at a time.
    static constexpr std::size_t kChunk = 256;
    static constexpr std::size_t kMaxSenders = std::size_t{1} << 16;
    static constexpr std::size_t kMaxCells = std::size_t{1} << 15;

    struct Part {
        int64_t messageId = 0;
        platform::TimePoint at;
        std::u32string_view folded;
        // Where the text is: one of the slot's short texts, or a cell (kNoCell: none).
        uint8_t text = 0;
        uint32_t cell = 0;
    };

    // The sender's messages still inside the window before `now`, oldest first (older ones
    // are dropped). The view lives until the next call.
    std::span<const Part> earlier(int64_t group, int64_t user, platform::TimePoint now);
    // Adds a message that hit nothing. An empty form (a picture, only symbols) is not kept.
    void add(int64_t group, int64_t user, int64_t messageId, platform::TimePoint now, std::u32string_view folded);
    // Forgets a sender's messages (after a hit).
    void forget(int64_t group, int64_t user);
    // Senders with messages kept (for tests and the memory bound).
    std::size_t senders() const { return index_.size(); }

private:
    static constexpr uint32_t kNoCell = UINT32_MAX;

    struct Key {
        int64_t group, user;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return std::hash<int64_t>{}(k.group * 1000003 ^ k.user);
        }
    };
    // A sender's kept messages, oldest first, and the room of their texts.
    struct Slot {
        std::array<Part, kEarlier> parts;
        std::array<std::array<char32_t, kShort>, kEarlier> texts;
        std::size_t count = 0;
    };
    using Index = std::pmr::unordered_map<Key, uint32_t, KeyHash>;

    // The sender's slot, taken from the pool for a new sender; nullptr when the pool is full.
    Slot* slotFor(const Key& key, platform::TimePoint now);
    void dropOldest(Slot& s, std::size_t n);
    void keepText(Slot& s, Part& part, std::u32string_view folded);
    void release(Index::iterator it);
    void sweep(platform::TimePoint now);

    std::pmr::unsynchronized_pool_resource nodes_;
    Index index_{&nodes_};
    using Cell = std::array<char32_t, kTail>;
    // The pools' items by number: chunk, then place in it.
    Slot& slot(uint32_t at) { return slotChunks_[at / kChunk][at % kChunk]; }
    Cell& cell(uint32_t at) { return cellChunks_[at / kChunk][at % kChunk]; }

    std::vector<std::unique_ptr<Slot[]>> slotChunks_;
    std::size_t slotCount_ = 0;
    std::vector<uint32_t> freeSlots_;
    std::vector<std::unique_ptr<Cell[]>> cellChunks_;
    std::size_t cellCount_ = 0;
    std::vector<uint32_t> freeCells_;
    std::size_t addsSinceSweep_ = 0;
};

}  // namespace orvinex::group
