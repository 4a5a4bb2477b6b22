#pragma once
// The typed actions (answered later, in order), the group queries (waiting for their
// answer), and the cached lists of the bot's groups and friends.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "onebot/calls.hpp"
#include "onebot/event.hpp"
#include "onebot/stats.hpp"

namespace orvinex::onebot {

// A group member as listed by the member list.
struct GroupMember {
    int64_t user_id = 0;
    std::string card;
    std::string role;
    std::string nickname;  // "" when the peer leaves it out
};

// A group member as the member query answers.
struct MemberInfo {
    int64_t user_id = 0;
    std::string nickname;
    std::string card;
    std::string sex;
    std::string role;
};

class Actions {
public:
    Actions(Calls& calls, Stats& stats) : calls_(calls), stats_(stats) {}
    Actions(const Actions&) = delete;
    Actions& operator=(const Actions&) = delete;

    // ---- answered later ----
    void deleteMsg(int64_t messageId, ApiDone done);
    void setGroupBan(int64_t group, int64_t user, int64_t seconds, ApiDone done);
    // `rejectRejoin`: the platform also refuses the member's later requests to join.
    void setGroupKick(int64_t group, int64_t user, bool rejectRejoin, ApiDone done);
    void setGroupWholeBan(int64_t group, bool enable, ApiDone done);
    void setGroupCard(int64_t group, int64_t user, const std::string& card, ApiDone done);
    // Sends segments as they are (no brand words, no relay); done gets the message id.
    void sendGroupMsg(int64_t group, const Message& segments, std::function<void(Result<int64_t>)> done);
    // The same, waiting for the id.
    Result<int64_t> sendGroupMsgWait(int64_t group, const Message& segments);

    // ---- waiting for the answer ----
    std::pair<std::string, std::string> groupInfo(int64_t group);
    std::string cachedGroupName(int64_t group) const;
    std::string memberName(int64_t group, int64_t user);
    std::string strangerName(int64_t user);
    std::optional<int64_t> memberCount(int64_t group);
    std::string memberRole(int64_t group, int64_t user);
    // get_group_member_info (8 s): the member's numbers, names and role.
    Result<MemberInfo> memberInfo(int64_t group, int64_t user);
    Result<> kickMember(int64_t group, int64_t user);
    Result<> leaveGroup(int64_t group);
    int64_t groupOwnerID(int64_t group);
    std::vector<GroupMember> memberList(int64_t group);

    // ---- the cached lists ----
    std::vector<int64_t> joinedGroups() const;
    std::vector<int64_t> friendIDs() const;
    // Asks the peer for both lists (waiting) and replaces the cached ones.
    void refreshLists();
    void addCachedGroup(int64_t group);
    void removeCachedGroup(int64_t group);

private:
    Calls& calls_;
    Stats& stats_;

    mutable std::mutex nameMu_;
    std::unordered_map<int64_t, std::string> nameCache_;

    mutable std::mutex listMu_;
    std::vector<int64_t> groupIDs_;
    std::vector<int64_t> friendIDs_;
};

}  // namespace orvinex::onebot
