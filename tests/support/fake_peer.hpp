#pragma once
// What a real OneBot peer does after an action besides answering it: the group changes (a
// message gone, a member muted, removed or renamed) and the peer sends the notice of it
// (group_recall with the bot as operator, group_ban with the duration, group_decrease
// "kick", group_card), in the shapes of the recorded NapCat samples. A chosen share of the
// actions can be dropped instead: answered "ok", nothing changes and no notice follows, as
// NapCat and others do at times. The group's state answers get_group_member_info for the
// members the peer has acted on (and for the bot itself once its role is set).
//
//     server.actLikePeer(true);
//     server.peer().setSelf(kSelf);
//     server.peer().dropShare(0.2);   // every fifth member or message acted on: dropped

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "support/fake_onebot.hpp"

namespace orvinex::test {

class FakePeer {
public:
    FakePeer();

    // The bot's own number (the notices' operator and self_id).
    void setSelf(int64_t self);
    // The clock of the group's state (shut_up_timestamp, the notices' time); the system's by default.
    void setTime(std::function<int64_t()> unixNow);
    // A member's role ("owner", "admin", "member"); for the bot itself, its answer to
    // get_group_member_info.
    void setRole(int64_t group, int64_t user, std::string role);
    // This share of the targets acted on (a message, a member of a group, by action) is
    // dropped, every try of it: with 0.2 the 5th, 10th … target. 0: none.
    void dropShare(double share);
    // Instead: the calls for which this holds are dropped.
    void dropWhen(std::function<bool(const ApiCall&)> drop);

    // A frame pushed to the engine: a group message's sender is kept for its recall notice.
    void sawPushed(const Json& frame);
    // Whether the server hands every pushed frame to sawPushed (on at the start); a
    // benchmark hands the frames over itself before it measures.
    void trackPushes(bool on);
    bool tracksPushes() const;
    // The notices that follow an action answered "ok" (none when dropped or no action).
    std::vector<Json> after(const ApiCall& call);
    // get_group_member_info from the group's state, for a member the peer knows.
    std::optional<Reply> memberInfo(const ApiCall& call) const;

    // The actions dropped so far, and the targets whose every try was dropped.
    std::vector<ApiCall> dropped() const;
    // Notices produced so far.
    std::size_t noticesMade() const;

private:
    struct Member {
        bool present = true;
        int64_t mutedUntil = 0;
        std::string card;
        std::string role;
    };
    bool drops(const ApiCall& call);
    Json notice(std::string type, int64_t group, int64_t user) const;
    int64_t now() const;

    mutable std::mutex mu_;
    int64_t self_ = 0;
    std::function<int64_t()> unixNow_;
    double share_ = 0;
    std::function<bool(const ApiCall&)> dropWhen_;
    // Targets seen (action, group, target) and whether each is dropped.
    std::map<std::tuple<std::string, int64_t, int64_t>, bool> decided_;
    std::map<int64_t, std::pair<int64_t, int64_t>> messages_;  // message id -> group, sender
    std::map<std::pair<int64_t, int64_t>, Member> members_;
    std::vector<ApiCall> dropped_;
    std::size_t notices_ = 0;
    bool track_ = true;
};

}  // namespace orvinex::test
