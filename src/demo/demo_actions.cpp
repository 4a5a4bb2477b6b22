// The demo group's answers to the OneBot actions the engine calls: what a real
// implementation would do to the group, and the answer it would send.

#include "demo/demo_group.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/json_fields.hpp"
#include "base/strings.hpp"

namespace orvinex::demo {

namespace fs = std::filesystem;

namespace {

// A number parameter as implementations accept it: a JSON number or its decimal text.
std::optional<int64_t> intParam(const Json& params, const char* key) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    return lenientInt64(*it);
}

bool boolParam(const Json& params, const char* key, bool fallback) {
    if (!params.is_object()) return fallback;
    auto it = params.find(key);
    if (it == params.end()) return fallback;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    if (it->is_string()) return it->get<std::string>() == "true";
    return fallback;
}

ActionOutcome refused(std::string message) {
    ActionOutcome o;
    o.retcode = 1200;
    o.message = std::move(message);
    return o;
}

ActionOutcome done(Json data = nullptr) {
    ActionOutcome o;
    o.data = std::move(data);
    return o;
}
}  // namespace

ActionOutcome DemoGroup::handleAction(std::string_view action, const Json& params) {
    using Handler = ActionOutcome (DemoGroup::*)(const Json&);
    static const std::map<std::string_view, Handler> kActions = {
        {"send_group_msg", &DemoGroup::sendGroupMsg},
        {"delete_msg", &DemoGroup::deleteMsg},
        {"set_group_ban", &DemoGroup::setGroupBan},
        {"set_group_whole_ban", &DemoGroup::setGroupWholeBan},
        {"set_group_kick", &DemoGroup::setGroupKick},
        {"set_group_card", &DemoGroup::setGroupCard},
        {"set_group_leave", &DemoGroup::setGroupLeave},
        {"set_group_add_request", &DemoGroup::setGroupAddRequest},
        {"get_group_info", &DemoGroup::getGroupInfo},
        {"get_group_member_info", &DemoGroup::getGroupMemberInfo},
        {"get_group_member_list", &DemoGroup::getGroupMemberList},
        {"get_stranger_info", &DemoGroup::getStrangerInfo},
        {"get_image", &DemoGroup::getImage},
        {"get_group_system_msg", &DemoGroup::getGroupSystemMsg},
    };
    if (auto it = kActions.find(action); it != kActions.end()) return (this->*(it->second))(params);
    if (action == "get_login_info") return done(Json{{"user_id", kDemoSelf}, {"nickname", std::string(kDemoBotName)}});
    if (action == "get_version_info")
        return done(Json{{"app_name", "Orvinex.Demo"}, {"app_version", "1.0.0"}, {"protocol_version", "v11"}});
    if (action == "get_group_list") {
        std::lock_guard lock(mu_);
        return done(botInGroup_ ? Json::array({groupJson()}) : Json::array());
    }
    if (action == "get_friend_list")
        return done(Json::array(
            {Json{{"user_id", kDemoOwner}, {"nickname", std::string(kDemoOwnerName)}, {"remark", ""}, {"level", 1}}}));
    if (action == "set_friend_add_request") {
        ActionOutcome o;
        o.withData = false;
        return o;
    }
    ActionOutcome o;
    o.retcode = 1404;
    o.message = fmt::format("不支持的API {}", action);
    o.lines.push_back(fmt::format("（{} 调用了体验群不支持的接口 {}）", kDemoBotName, action));
    return o;
}

ActionOutcome DemoGroup::sendGroupMsg(const Json& params) {
    const auto group = intParam(params, "group_id");
    {
        std::lock_guard lock(mu_);
        if (group != kDemoGroup || !botInGroup_) return refused("group not found");
    }
    const Json message = params.is_object() && params.contains("message") ? params["message"] : Json();
    const std::string text = renderMessage(message);
    if (text.empty()) return ActionOutcome{1400, "message is empty", nullptr, true, {}, {}};
    std::lock_guard lock(mu_);
    const int64_t id = nextMessageId_++;
    messages_[id] = Message{kDemoSelf, false};
    ActionOutcome o = done(Json{{"message_id", id}});
    std::string shown = replaceAll(text, "\n", "\n    ");
    o.lines.push_back(fmt::format("{} → 群：{}", kDemoBotName, shown));
    return o;
}

ActionOutcome DemoGroup::deleteMsg(const Json& params) {
    const auto id = intParam(params, "message_id");
    std::lock_guard lock(mu_);
    auto it = id ? messages_.find(*id) : messages_.end();
    if (it == messages_.end() || it->second.recalled) return refused("Recall failed");
    const int64_t sender = it->second.sender;
    if (sender != kDemoSelf) {
        const DemoMember* author = findById(sender);
        // An admin may withdraw members' messages only, never the owner's or another admin's.
        if (author && author->role != "member") return refused("Recall failed");
    }
    it->second.recalled = true;
    ActionOutcome o = done();
    o.lines.push_back(sender == kDemoSelf ? fmt::format("{} 撤回了自己的消息", kDemoBotName)
                                          : fmt::format("{} 撤回了 {} 的消息", kDemoBotName, nameOf(sender)));
    // Like NapCat, the recall is followed by its notice.
    Json e = baseEvent("notice");
    e["group_id"] = kDemoGroup;
    e["user_id"] = sender;
    e["notice_type"] = "group_recall";
    e["operator_id"] = kDemoSelf;
    e["message_id"] = *id;
    o.events.push_back(std::move(e));
    return o;
}

ActionOutcome DemoGroup::setGroupBan(const Json& params) {
    const auto user = intParam(params, "user_id");
    const int64_t duration = intParam(params, "duration").value_or(30 * 60);
    std::lock_guard lock(mu_);
    if (intParam(params, "group_id") != kDemoGroup || !botInGroup_) return refused("group not found");
    DemoMember* m = user ? findById(*user) : nullptr;
    if (!m) return refused("user not in group");
    if (m->role == "owner") return refused("cannot ban owner");
    if (m->role == "admin") return refused("cannot ban admin");
    ActionOutcome o = done();
    if (duration <= 0) {
        m->mutedUntil = {};
        o.lines.push_back(fmt::format("{} 解除了 {} 的禁言", kDemoBotName, m->name));
    } else {
        m->mutedUntil = std::chrono::steady_clock::now() + std::chrono::seconds(duration);
        o.lines.push_back(fmt::format("{} 禁言 {} {}", kDemoBotName, m->name, muteText(duration)));
    }
    Json e = baseEvent("notice");
    e["group_id"] = kDemoGroup;
    e["user_id"] = m->id;
    e["notice_type"] = "group_ban";
    e["operator_id"] = kDemoSelf;
    e["duration"] = duration > 0 ? duration : 0;
    e["sub_type"] = duration > 0 ? "ban" : "lift_ban";
    o.events.push_back(std::move(e));
    return o;
}

ActionOutcome DemoGroup::setGroupWholeBan(const Json& params) {
    std::lock_guard lock(mu_);
    if (intParam(params, "group_id") != kDemoGroup || !botInGroup_) return refused("group not found");
    wholeBan_ = boolParam(params, "enable", true);
    ActionOutcome o = done();
    o.lines.push_back(wholeBan_ ? fmt::format("{} 开启了全员禁言", kDemoBotName)
                                : fmt::format("{} 关闭了全员禁言", kDemoBotName));
    return o;
}

ActionOutcome DemoGroup::setGroupKick(const Json& params) {
    const auto user = intParam(params, "user_id");
    std::lock_guard lock(mu_);
    if (intParam(params, "group_id") != kDemoGroup || !botInGroup_) return refused("group not found");
    DemoMember* m = user ? findById(*user) : nullptr;
    if (!m) return refused("user not in group");
    if (m->role != "member") return refused(m->role == "owner" ? "cannot kick owner" : "cannot kick admin");
    const std::string name = m->name;
    const int64_t id = m->id;
    std::erase_if(members_, [&](const DemoMember& x) { return x.id == id; });
    ActionOutcome o = done();
    o.lines.push_back(fmt::format("{} 将 {} 移出了本群", kDemoBotName, name));
    Json e = baseEvent("notice");
    e["group_id"] = kDemoGroup;
    e["user_id"] = id;
    e["notice_type"] = "group_decrease";
    e["operator_id"] = kDemoSelf;
    e["sub_type"] = "kick";
    o.events.push_back(std::move(e));
    return o;
}

ActionOutcome DemoGroup::setGroupCard(const Json& params) {
    const auto user = intParam(params, "user_id");
    const std::string card = validUtf8(textParam(params, "card"));
    std::lock_guard lock(mu_);
    if (intParam(params, "group_id") != kDemoGroup || !botInGroup_) return refused("group not found");
    DemoMember* m = user ? findById(*user) : nullptr;
    if (!m) return refused("user not in group");
    if (m->role == "owner" && m->id != kDemoSelf) return refused("设置群名片未生效");
    Json e = baseEvent("notice");
    e["group_id"] = kDemoGroup;
    e["user_id"] = m->id;
    e["notice_type"] = "group_card";
    e["card_new"] = card;
    e["card_old"] = m->card;
    m->card = card;
    ActionOutcome o = done();
    if (e["card_new"] != e["card_old"]) o.events.push_back(std::move(e));
    o.lines.push_back(card.empty() ? fmt::format("{} 清除了 {} 的群名片", kDemoBotName, m->name)
                                   : fmt::format("{} 把 {} 的群名片改为「{}」", kDemoBotName, m->name, card));
    return o;
}

ActionOutcome DemoGroup::setGroupLeave(const Json& params) {
    std::lock_guard lock(mu_);
    if (intParam(params, "group_id") != kDemoGroup || !botInGroup_) return refused("group not found");
    botInGroup_ = false;
    std::erase_if(members_, [](const DemoMember& x) { return x.id == kDemoSelf; });
    ActionOutcome o = done();
    const fs::path dir = opts_.stateFile.empty() ? fs::path("run-demo") : opts_.stateFile.parent_path();
    o.lines.push_back(fmt::format("{} 退出了本群（重新体验请删掉 {}/ 后再启动）", kDemoBotName, dir.string()));
    return o;
}

ActionOutcome DemoGroup::setGroupAddRequest(const Json& params) {
    const std::string flag = textParam(params, "flag");
    const bool approve = boolParam(params, "approve", true);
    const std::string reason = validUtf8(textParam(params, "reason"));
    std::lock_guard lock(mu_);
    auto it = requests_.find(flag);
    if (it == requests_.end()) return refused("No such request");
    const Request req = it->second;
    requests_.erase(it);
    ActionOutcome o = done();
    if (!approve) {
        o.lines.push_back(reason.empty() ? fmt::format("{} 拒绝了 {} 的入群申请", kDemoBotName, req.name)
                                         : fmt::format("{} 拒绝了 {} 的入群申请（理由：{}）", kDemoBotName,
                                                       req.name, reason));
        return o;
    }
    if (!botInGroup_ || findByName(req.name)) return o;
    members_.push_back(DemoMember{req.user, req.name, "member", "", {}, static_cast<int64_t>(std::time(nullptr))});
    o.lines.push_back(fmt::format("{} 同意了 {} 的入群申请，{} 加入了本群", kDemoBotName, req.name, req.name));
    Json e = baseEvent("notice");
    e["group_id"] = kDemoGroup;
    e["user_id"] = req.user;
    e["notice_type"] = "group_increase";
    e["operator_id"] = kDemoSelf;
    e["sub_type"] = "approve";
    o.events.push_back(std::move(e));
    return o;
}

ActionOutcome DemoGroup::getGroupInfo(const Json& params) {
    std::lock_guard lock(mu_);
    if (intParam(params, "group_id") != kDemoGroup || !botInGroup_) return refused("群不存在");
    return done(groupJson());
}

ActionOutcome DemoGroup::getGroupMemberInfo(const Json& params) {
    const auto user = intParam(params, "user_id");
    std::lock_guard lock(mu_);
    if (intParam(params, "group_id") != kDemoGroup || !botInGroup_) return refused("群不存在");
    DemoMember* m = user ? findById(*user) : nullptr;
    if (!m) return refused("用户不在群内");
    return done(memberJson(*m));
}

ActionOutcome DemoGroup::getGroupMemberList(const Json& params) {
    std::lock_guard lock(mu_);
    if (intParam(params, "group_id") != kDemoGroup || !botInGroup_) return refused("群不存在");
    Json list = Json::array();
    for (const auto& m : members_) list.push_back(memberJson(m));
    return done(std::move(list));
}

ActionOutcome DemoGroup::getStrangerInfo(const Json& params) {
    const auto user = intParam(params, "user_id");
    std::lock_guard lock(mu_);
    if (!user) return refused("用户不存在");
    auto it = strangers_.find(*user);
    const std::string name = it != strangers_.end() ? it->second : std::to_string(*user);
    return done(Json{{"uid", fmt::format("u_demo{}", *user)},
                     {"uin", std::to_string(*user)},
                     {"nick", name},
                     {"user_id", *user},
                     {"nickname", name},
                     {"sex", "unknown"},
                     {"age", 0},
                     {"qid", ""},
                     {"qqLevel", 20},
                     {"login_days", 0},
                     {"remark", ""}});
}

// The join requests still open, as NapCat lists them (the applicant as invitor_uin).
ActionOutcome DemoGroup::getGroupSystemMsg(const Json&) {
    std::lock_guard lock(mu_);
    Json joins = Json::array();
    for (const auto& [flag, req] : requests_)
        joins.push_back(Json{{"request_id", flag},
                             {"invitor_uin", req.user},
                             {"invitor_nick", req.name},
                             {"group_id", kDemoGroup},
                             {"group_name", std::string(kDemoGroupName)},
                             {"message", req.comment},
                             {"checked", false},
                             {"actor", 0}});
    return done(Json{{"invited_requests", Json::array()}, {"join_requests", std::move(joins)}});
}

ActionOutcome DemoGroup::getImage(const Json& params) {
    std::string file = textParam(params, "file");
    if (file.starts_with("file://")) file = fs::path(file.substr(7)).filename().string();
    std::lock_guard lock(mu_);
    auto it = images_.find(file);
    if (it == images_.end()) return refused("file not found");
    std::error_code ec;
    const auto size = fs::file_size(it->second, ec);
    return done(Json{{"file", it->second.string()},
                     {"url", "file://" + it->second.string()},
                     {"file_size", std::to_string(ec ? 0 : size)},
                     {"file_name", it->first}});
}

}  // namespace orvinex::demo
