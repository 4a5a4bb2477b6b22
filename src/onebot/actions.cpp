#include "onebot/actions.hpp"

#include <algorithm>

#include <fmt/compile.h>

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "core/log.hpp"

namespace orvinex::onebot {

using namespace std::chrono_literals;

namespace {
constexpr auto kActionTimeout = 8s;

int64_t messageIdOf(const Json& data) {
    int64_t id = 0;
    if (data.is_object()) (void)readField(data, "message_id", id);
    return id;
}
}  // namespace

void Actions::deleteMsg(int64_t messageId, ApiDone done) {
    calls_.callAsyncWith("delete_msg", fmt::format(FMT_COMPILE(R"({{"message_id":{}}})"), messageId), kActionTimeout,
                  std::move(done));
}

void Actions::setGroupBan(int64_t group, int64_t user, int64_t seconds, ApiDone done) {
    calls_.callAsyncWith("set_group_ban",
                  fmt::format(FMT_COMPILE(R"({{"group_id":{},"user_id":{},"duration":{}}})"), group, user, seconds),
                  kActionTimeout, std::move(done));
}

void Actions::setGroupKick(int64_t group, int64_t user, bool rejectRejoin, ApiDone done) {
    calls_.callAsyncWith("set_group_kick",
                  fmt::format(FMT_COMPILE(R"({{"group_id":{},"user_id":{},"reject_add_request":{}}})"), group, user,
                              rejectRejoin),
                  kActionTimeout, std::move(done));
}

void Actions::setGroupWholeBan(int64_t group, bool enable, ApiDone done) {
    calls_.callAsync("set_group_whole_ban", OrderedJson{{"group_id", group}, {"enable", enable}}, kActionTimeout,
              std::move(done));
}

void Actions::setGroupCard(int64_t group, int64_t user, const std::string& card, ApiDone done) {
    calls_.callAsync("set_group_card", OrderedJson{{"group_id", group}, {"user_id", user}, {"card", card}}, kActionTimeout,
              std::move(done));
}

void Actions::sendGroupMsg(int64_t group, const Message& segments, std::function<void(Result<int64_t>)> done) {
    OrderedJson params{{"group_id", group}, {"message", segmentsToJson(segments)}};
    calls_.callAsync("send_group_msg", params, 10s, [this, done = std::move(done)](Result<Json> r) {
        if (!r) {
            if (done) done(std::unexpected(r.error()));
            return;
        }
        stats_.countOut();
        if (done) done(messageIdOf(*r));
    });
}

Result<int64_t> Actions::sendGroupMsgWait(int64_t group, const Message& segments) {
    OrderedJson params{{"group_id", group}, {"message", segmentsToJson(segments)}};
    auto r = calls_.callAPIData("send_group_msg", params, 10s);
    if (!r) return std::unexpected(r.error());
    stats_.countOut();
    return messageIdOf(*r);
}

Result<> Actions::leaveGroup(int64_t group) {
    auto r = calls_.callAPIData("set_group_leave", OrderedJson{{"group_id", group}}, 10s);
    if (!r) return std::unexpected(r.error());
    return {};
}

std::pair<std::string, std::string> Actions::groupInfo(int64_t group) {
    auto r = calls_.callAPIData("get_group_info", OrderedJson{{"group_id", group}, {"no_cache", true}}, 5s);
    if (!r || !r->is_object()) return {};
    std::string name;
    if (!readField(*r, "group_name", name)) return {};
    if (!name.empty()) {
        std::lock_guard lock(nameMu_);
        nameCache_[group] = name;
    }
    std::string count;
    if (auto it = r->find("member_count"); it != r->end()) {
        count = std::string(trimChars(trimView(it->dump()), "\""));
        if (count == "0" || count == "null") count.clear();
    }
    return {name, count};
}

std::string Actions::cachedGroupName(int64_t group) const {
    std::lock_guard lock(nameMu_);
    auto it = nameCache_.find(group);
    return it == nameCache_.end() ? std::string() : it->second;
}

std::string Actions::memberName(int64_t group, int64_t user) {
    auto r = calls_.callAPIData("get_group_member_info", OrderedJson{{"group_id", group}, {"user_id", user}, {"no_cache", false}}, 5s);
    if (r && r->is_object()) {
        std::string card = textField(*r, "card");
        if (!card.empty()) return card;
        std::string nick = textField(*r, "nickname");
        if (!nick.empty()) return nick;
    }
    return strangerName(user);
}

std::string Actions::strangerName(int64_t user) {
    auto r = calls_.callAPIData("get_stranger_info", OrderedJson{{"user_id", user}, {"no_cache", false}}, 5s);
    if (!r || !r->is_object()) return {};
    return textField(*r, "nickname");
}

std::optional<int64_t> Actions::memberCount(int64_t group) {
    auto r = calls_.callAPIData("get_group_info", OrderedJson{{"group_id", group}}, 8s);
    if (!r || !r->is_object()) return std::nullopt;
    auto it = r->find("member_count");
    if (it == r->end()) return std::nullopt;
    return jsonInt64(*it);
}

std::string Actions::memberRole(int64_t group, int64_t user) {
    auto r = calls_.callAPIData("get_group_member_info", OrderedJson{{"group_id", group}, {"user_id", user}}, 8s);
    if (!r || !r->is_object()) return {};
    return textField(*r, "role");
}

Result<MemberInfo> Actions::memberInfo(int64_t group, int64_t user) {
    auto r = calls_.callAPIData("get_group_member_info", OrderedJson{{"group_id", group}, {"user_id", user}}, kActionTimeout);
    if (!r) return std::unexpected(r.error());
    if (!r->is_object()) return fail("成员信息为空");
    MemberInfo m;
    if (!readField(*r, "user_id", m.user_id)) m.user_id = user;
    m.nickname = textField(*r, "nickname");
    m.card = textField(*r, "card");
    m.sex = textField(*r, "sex");
    m.role = textField(*r, "role");
    return m;
}

Result<> Actions::kickMember(int64_t group, int64_t user) {
    auto r = calls_.callAPIData("set_group_kick", OrderedJson{{"group_id", group}, {"user_id", user}, {"reject_add_request", false}}, 8s);
    if (!r) return std::unexpected(r.error());
    return {};
}

int64_t Actions::groupOwnerID(int64_t group) {
    if (auto r = calls_.callAPIData("get_group_info", OrderedJson{{"group_id", group}}, 8s); r && r->is_object()) {
        int64_t owner = 0;
        if (readField(*r, "owner_id", owner) && owner != 0) return owner;
    }
    for (const auto& m : memberList(group))
        if (m.role == "owner") return m.user_id;
    return 0;
}

std::vector<GroupMember> Actions::memberList(int64_t group) {
    std::vector<GroupMember> out;
    auto r = calls_.callAPIData("get_group_member_list", OrderedJson{{"group_id", group}}, 15s);
    if (!r || !r->is_array()) return out;
    for (const auto& item : *r) {
        GroupMember m;
        if (!item.is_object() || !readField(item, "user_id", m.user_id) || !readField(item, "card", m.card) ||
            !readField(item, "role", m.role))
            return {};
        m.nickname = textField(item, "nickname");
        out.push_back(std::move(m));
    }
    return out;
}

namespace {
std::vector<int64_t> idsOf(const Result<Json>& r, std::string_view key) {
    std::vector<int64_t> out;
    if (!r || !r->is_array()) return out;
    for (const auto& item : *r) {
        int64_t id = 0;
        if (!item.is_object() || !readField(item, key, id)) return {};
        out.push_back(id);
    }
    return out;
}
}  // namespace

void Actions::refreshLists() {
    auto groups = idsOf(calls_.callAPIData("get_group_list", OrderedJson::object(), 8s), "group_id");
    auto friends = idsOf(calls_.callAPIData("get_friend_list", OrderedJson::object(), 8s), "user_id");
    {
        std::lock_guard lock(listMu_);
        groupIDs_ = groups;
        friendIDs_ = friends;
    }
    core::logLine("[系统]", "成功获取群列表{}个", groups.size());
    core::logLine("[系统]", "成功获取好友列表{}个", friends.size());
}

std::vector<int64_t> Actions::joinedGroups() const {
    std::lock_guard lock(listMu_);
    return groupIDs_;
}

std::vector<int64_t> Actions::friendIDs() const {
    std::lock_guard lock(listMu_);
    return friendIDs_;
}

void Actions::addCachedGroup(int64_t group) {
    std::lock_guard lock(listMu_);
    if (std::find(groupIDs_.begin(), groupIDs_.end(), group) == groupIDs_.end()) groupIDs_.push_back(group);
}

void Actions::removeCachedGroup(int64_t group) {
    std::lock_guard lock(listMu_);
    std::erase(groupIDs_, group);
}

}  // namespace orvinex::onebot
