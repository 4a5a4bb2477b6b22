// Group queries and the typed actions.

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "core/group_store.hpp"
#include "onebot/bot.hpp"

#include <fmt/compile.h>

namespace orvinex::onebot {


namespace {
constexpr auto kActionTimeout = 8s;

int64_t messageIdOf(const Json& data) {
    int64_t id = 0;
    if (data.is_object()) (void)readField(data, "message_id", id);
    return id;
}
}  // namespace

void Bot::deleteMsg(int64_t messageId, ApiDone done) {
    callAsyncWith("delete_msg", fmt::format(FMT_COMPILE(R"({{"message_id":{}}})"), messageId), kActionTimeout,
                  std::move(done));
}

void Bot::setGroupBan(int64_t group, int64_t user, int64_t seconds, ApiDone done) {
    callAsyncWith("set_group_ban",
                  fmt::format(FMT_COMPILE(R"({{"group_id":{},"user_id":{},"duration":{}}})"), group, user, seconds),
                  kActionTimeout, std::move(done));
}

void Bot::setGroupKick(int64_t group, int64_t user, ApiDone done) {
    callAsyncWith("set_group_kick",
                  fmt::format(FMT_COMPILE(R"({{"group_id":{},"user_id":{},"reject_add_request":false}})"), group, user),
                  kActionTimeout, std::move(done));
}

void Bot::setGroupWholeBan(int64_t group, bool enable, ApiDone done) {
    callAsync("set_group_whole_ban", OrderedJson{{"group_id", group}, {"enable", enable}}, kActionTimeout,
              std::move(done));
}

void Bot::setGroupCard(int64_t group, int64_t user, const std::string& card, ApiDone done) {
    callAsync("set_group_card", OrderedJson{{"group_id", group}, {"user_id", user}, {"card", card}}, kActionTimeout,
              std::move(done));
}

void Bot::sendGroupMsg(int64_t group, const Message& segments, std::function<void(Result<int64_t>)> done) {
    OrderedJson params{{"group_id", group}, {"message", segmentsToJson(segments)}};
    callAsync("send_group_msg", params, 10s, [this, done = std::move(done)](Result<Json> r) {
        if (!r) {
            if (done) done(std::unexpected(r.error()));
            return;
        }
        ++msgOut;
        if (done) done(messageIdOf(*r));
    });
}

Result<int64_t> Bot::sendGroupMsgWait(int64_t group, const Message& segments) {
    OrderedJson params{{"group_id", group}, {"message", segmentsToJson(segments)}};
    auto r = callAPIData("send_group_msg", params, 10s);
    if (!r) return std::unexpected(r.error());
    ++msgOut;
    return messageIdOf(*r);
}

Result<> Bot::leaveGroup(int64_t group) {
    auto r = callAPIData("set_group_leave", OrderedJson{{"group_id", group}}, 10s);
    if (!r) return std::unexpected(r.error());
    return {};
}

std::pair<std::string, std::string> Bot::groupInfo(int64_t group) {
    auto r = callAPIData("get_group_info", OrderedJson{{"group_id", group}, {"no_cache", true}}, 5s);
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

std::string Bot::cachedGroupName(int64_t group) const {
    std::lock_guard lock(nameMu_);
    auto it = nameCache_.find(group);
    return it == nameCache_.end() ? std::string() : it->second;
}

std::string Bot::memberName(int64_t group, int64_t user) {
    auto r = callAPIData("get_group_member_info", OrderedJson{{"group_id", group}, {"user_id", user}, {"no_cache", false}}, 5s);
    if (r && r->is_object()) {
        std::string card = textField(*r, "card");
        if (!card.empty()) return card;
        std::string nick = textField(*r, "nickname");
        if (!nick.empty()) return nick;
    }
    return strangerName(user);
}

std::string Bot::strangerName(int64_t user) {
    auto r = callAPIData("get_stranger_info", OrderedJson{{"user_id", user}, {"no_cache", false}}, 5s);
    if (!r || !r->is_object()) return {};
    return textField(*r, "nickname");
}

std::optional<int64_t> Bot::memberCount(int64_t group) {
    auto r = callAPIData("get_group_info", OrderedJson{{"group_id", group}}, 8s);
    if (!r || !r->is_object()) return std::nullopt;
    auto it = r->find("member_count");
    if (it == r->end()) return std::nullopt;
    return jsonInt64(*it);
}

std::string Bot::memberRole(int64_t group, int64_t user) {
    auto r = callAPIData("get_group_member_info", OrderedJson{{"group_id", group}, {"user_id", user}}, 8s);
    if (!r || !r->is_object()) return {};
    return textField(*r, "role");
}

Result<MemberInfo> Bot::memberInfo(int64_t group, int64_t user) {
    auto r = callAPIData("get_group_member_info", OrderedJson{{"group_id", group}, {"user_id", user}}, kActionTimeout);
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

Result<> Bot::kickMember(int64_t group, int64_t user) {
    auto r = callAPIData("set_group_kick", OrderedJson{{"group_id", group}, {"user_id", user}, {"reject_add_request", false}}, 8s);
    if (!r) return std::unexpected(r.error());
    return {};
}

int64_t Bot::groupOwnerID(int64_t group) {
    if (auto r = callAPIData("get_group_info", OrderedJson{{"group_id", group}}, 8s); r && r->is_object()) {
        int64_t owner = 0;
        if (readField(*r, "owner_id", owner) && owner != 0) return owner;
    }
    for (const auto& m : memberList(group))
        if (m.role == "owner") return m.user_id;
    return 0;
}

std::vector<GroupMember> Bot::memberList(int64_t group) {
    std::vector<GroupMember> out;
    auto r = callAPIData("get_group_member_list", OrderedJson{{"group_id", group}}, 15s);
    if (!r || !r->is_array()) return out;
    for (const auto& item : *r) {
        GroupMember m;
        if (!item.is_object() || !readField(item, "user_id", m.user_id) || !readField(item, "card", m.card) ||
            !readField(item, "role", m.role))
            return {};
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace orvinex::onebot
