#pragma once
// The strike ledger: per group and member, the punished violations with their time and
// reason. A strike is live until it wears off (the group's strike days) or is cleared;
// hits of one member within the first seconds of a strike are that strike. The ledger is
// bounded (a member's oldest strikes go past a limit, worn-off ones at each sweep) and
// holds nothing for members without strikes. It keeps its strikes through a backend: a
// file of the account folder now, a database table later, without the ledger changing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "group/ladder.hpp"
#include "platform/clock.hpp"

namespace orvinex::moderation {

struct Strike {
    int64_t atMs = 0;  // when it was counted (Unix milliseconds); also its number
    std::string reason;
    int64_t clearedBy = 0;  // the action record's entry that cleared it (0: not cleared)
    bool operator==(const Strike&) const = default;
};

// Group → member → strikes, oldest first.
using StrikeBook = std::map<int64_t, std::map<int64_t, std::vector<Strike>>>;

// Where the ledger keeps its strikes between runs.
class StrikeBackend {
public:
    virtual ~StrikeBackend() = default;
    // Everything kept (in the current account's data).
    virtual Result<StrikeBook> load() = 0;
    // A member's strikes are now these (none: the member is dropped). Cheap: the backend
    // writes later, off the caller's thread.
    virtual void put(int64_t group, int64_t member, const std::vector<Strike>& strikes) = 0;
    // Writes everything handed over now; true when nothing is left unwritten.
    virtual bool flush() = 0;
};

class StrikeLedger {
public:
    // Hits within this time of a strike's first are that strike.
    static constexpr std::chrono::seconds kMergeWindow{10};
    // A member keeps at most this many strikes (the oldest go first).
    static constexpr std::size_t kKeptPerMember = 32;

    explicit StrikeLedger(std::unique_ptr<StrikeBackend> backend);

    // Reads what the backend keeps (start-up, account switch); an error leaves it empty.
    Result<> load();
    // Counts a violation at `now` for a strike life of `life`.
    group::StrikeNote add(int64_t group, int64_t member, platform::TimePoint now, std::chrono::seconds life,
                          std::string reason);
    // The member's live strikes, oldest first.
    std::vector<Strike> live(int64_t group, int64_t member, platform::TimePoint now, std::chrono::seconds life);
    // Clears the live strikes as the action record's entry `n`; how many.
    int64_t clear(int64_t group, int64_t member, platform::TimePoint now, std::chrono::seconds life, int64_t n);
    // Takes back the clearing of entry `n`; how many strikes are live again (worn-off ones
    // stay gone).
    int64_t restore(int64_t group, int64_t member, int64_t n, platform::TimePoint now, std::chrono::seconds life);
    // Drops one strike (its punishment was undone); false when the ledger does not hold it.
    bool remove(int64_t group, int64_t member, int64_t strike);
    // Drops the strikes worn off by now, with each group's strike life.
    void sweep(platform::TimePoint now, const std::function<std::chrono::seconds(int64_t group)>& lifeOf);
    // Writes what is pending; true when nothing is left unwritten.
    bool flush();
    // Members with strikes kept (live or not).
    std::size_t members() const;

private:
    void changed(int64_t group, int64_t member);  // mu_ held
    // A member's strikes kept, or nullptr (mu_ held).
    std::vector<Strike>* strikesOf(int64_t group, int64_t member);

    std::unique_ptr<StrikeBackend> backend_;
    mutable std::mutex mu_;
    StrikeBook book_;
};

}  // namespace orvinex::moderation
