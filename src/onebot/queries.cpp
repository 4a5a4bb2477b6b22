// Group queries, group sending and the replies every feature shares.

#include "core/log.hpp"
#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "core/brand.hpp"
#include "core/group_store.hpp"
#include "onebot/bot.hpp"
#include "platform/crypto.hpp"

namespace orvinex::onebot {

using core::logErr;
using core::logLine;

namespace {

// Replaces the built-in persona and brand words in every text segment.
void brandSegs(Message& segments) {
    if (core::brandIsBuiltin()) return;
    for (auto& seg : segments) {
        if (seg.type != "text") continue;
        if (const std::string* text = seg.data.find("text")) seg.data.set("text", core::brandText(*text));
    }
}
}  // namespace

Result<int64_t> Bot::sendGroup(int64_t group, Message segments) {
    brandSegs(segments);
    if (offiTrySend) {
        if (auto relayed = offiTrySend(group, segments)) return std::move(*relayed);
    }
    OrderedJson params{{"group_id", group}, {"message", segmentsToJson(segments)}};
    auto r = callAPIData("send_group_msg", params, 10s);
    if (!r) return std::unexpected(r.error());
    ++msgOut;
    int64_t id = 0;
    if (r->is_object()) (void)readField(*r, "message_id", id);
    return id;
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

bool Bot::nickReady(int64_t group, int64_t user) {
    std::string stored = storedMemberName ? storedMemberName(group, user) : std::string("未知");
    if (stored != "未知") return true;
    return !memberName(group, user).empty();
}

void Bot::reply(const Event& e, const std::string& text) {
    auto gc = groups_.find(e.group_id);
    if (gc && gc->reply_mode == "text") return replyText(e, text);
    if (gc && gc->reply_mode == "image") return replyImage(e, text);
    replyQuote(e, text);
}

void Bot::replySend(const Event& e, Message segments, std::string_view failText) {
    auto id = sendGroup(e.group_id, std::move(segments));
    if (!id) {
        logErr("[消息]", "{} 群 {}: {}", failText, e.group_id, id.error());
        return;
    }
    scheduleSelfRecall(e.group_id, *id);
}

void Bot::replyText(const Event& e, const std::string& text) { replySend(e, {textSeg(text)}, "发送群消息失败"); }

void Bot::replyQuote(const Event& e, const std::string& text) {
    replySend(e, {replySeg(e.message_id), textSeg(text)}, "发送群消息失败");
}

void Bot::replyImage(const Event& e, const std::string& text) {
    Result<std::string> jpeg = renderReplyImage ? renderReplyImage(text, selfID())
                                                : Result<std::string>(std::unexpected(Error("no font")));
    if (!jpeg) {
        logLine("[回复]", "图片渲染失败: {}", jpeg.error());
        return replyQuote(e, text);
    }
    replySend(e, {imageSeg("base64://" + platform::base64Encode(*jpeg))}, "发送图片回复失败");
}

void Bot::scheduleSelfRecall(int64_t group, int64_t messageId) {
    if (messageId == 0) return;
    auto gc = groups_.find(group);
    if (!gc) return;
    const int64_t s = gc->self_recall_seconds;
    if (s <= 0) return;
    afterTask(std::chrono::seconds(s), "self-recall", [this, group, messageId, s] {
        if (auto r = callAPIData("delete_msg", OrderedJson{{"message_id", messageId}}, 8s); !r) {
            logErr("[自撤]", "失败 群 {} 消息 {}: {}", group, messageId, r.error());
            return;
        }
        logLine("[撤回]", "已自撤 群 {} 消息 {}（发送 {} 秒后）", group, messageId, s);
    });
}

}  // namespace orvinex::onebot
