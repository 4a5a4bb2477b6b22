#pragma once
// The recent-message buffer: per group, the newest messages the pipeline has seen (sender,
// message id, the sender's role at that moment). OneBot cannot list sent messages, so
// recalls by command and the recall of a leaver's messages look their ids up here.
// In memory only; everything before the start of the program is unknown.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvinex::moderation {

// One buffered message.
struct MsgRec {
    int64_t uid = 0;   // sender
    int64_t mid = 0;   // OneBot message id
    std::string role;  // "owner", "admin", "member" or empty, as the event reported it
    std::string name;  // the sender's card, else nickname, as the event reported it

    bool operator==(const MsgRec&) const = default;
};

// Thread-safe: the event worker pushes while recall tasks read and trim. Every operation
// holds the lock for its whole body and calls nothing else meanwhile.
class MsgBuf {
public:
    static constexpr std::size_t kCapacity = 300;

    // Appends a record, then keeps only the group's newest kCapacity records.
    void push(int64_t group, int64_t uid, int64_t mid, std::string_view role, std::string_view name = {});
    // The member's newest record; an empty one (uid 0) when none is buffered.
    MsgRec newestOf(int64_t group, int64_t uid) const;
    // A copy of the group's records, oldest first; empty for an unknown group.
    std::vector<MsgRec> list(int64_t group) const;
    // Drops the records whose message id is among `ids`; the others keep their order.
    void removeMids(int64_t group, const std::vector<int64_t>& ids);

private:
    // A group's records in a ring of up to kCapacity: once full, a new record takes the place
    // of the oldest (at `oldest`), so a busy group writes into the records it has instead of
    // allocating new ones.
    struct Ring {
        std::vector<MsgRec> recs;
        std::size_t oldest = 0;
        std::vector<MsgRec> inOrder() const;
    };

    mutable std::mutex mu_;
    std::unordered_map<int64_t, Ring> recs_;
};

}  // namespace orvinex::moderation
