#include "support/fake_peer.hpp"

#include <cmath>
#include <ctime>

namespace orvinex::test {

namespace {
int64_t numberOf(const Json& params, const char* key) {
    if (!params.is_object()) return 0;
    auto it = params.find(key);
    if (it == params.end()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_string()) {
        try {
            return std::stoll(it->get<std::string>());
        } catch (...) {
            return 0;
        }
    }
    return 0;
}
}  // namespace

FakePeer::FakePeer() : unixNow_([] { return static_cast<int64_t>(std::time(nullptr)); }) {}

void FakePeer::setSelf(int64_t self) {
    std::lock_guard lock(mu_);
    self_ = self;
}

void FakePeer::setTime(std::function<int64_t()> unixNow) {
    std::lock_guard lock(mu_);
    unixNow_ = std::move(unixNow);
}

void FakePeer::setRole(int64_t group, int64_t user, std::string role) {
    std::lock_guard lock(mu_);
    members_[{group, user}].role = std::move(role);
}

void FakePeer::trackPushes(bool on) {
    std::lock_guard lock(mu_);
    track_ = on;
}

bool FakePeer::tracksPushes() const {
    std::lock_guard lock(mu_);
    return track_;
}

void FakePeer::dropShare(double share) {
    std::lock_guard lock(mu_);
    share_ = share;
}

void FakePeer::dropWhen(std::function<bool(const ApiCall&)> drop) {
    std::lock_guard lock(mu_);
    dropWhen_ = std::move(drop);
}

int64_t FakePeer::now() const { return unixNow_(); }

void FakePeer::sawPushed(const Json& frame) {
    if (!frame.is_object() || frame.value("post_type", "") != "message") return;
    const int64_t mid = numberOf(frame, "message_id"), group = numberOf(frame, "group_id");
    if (mid == 0 || group == 0) return;
    std::lock_guard lock(mu_);
    messages_[mid] = {group, numberOf(frame, "user_id")};
}

bool FakePeer::drops(const ApiCall& call) {
    if (dropWhen_) return dropWhen_(call);
    if (share_ <= 0) return false;
    const int64_t group = numberOf(call.params, "group_id");
    const int64_t target = call.action == "delete_msg" ? numberOf(call.params, "message_id") : numberOf(call.params, "user_id");
    auto key = std::make_tuple(call.action, group, target);
    if (auto it = decided_.find(key); it != decided_.end()) return it->second;
    const double k = static_cast<double>(decided_.size() + 1);
    const bool drop = std::floor(k * share_ + 1e-9) > std::floor((k - 1) * share_ + 1e-9);
    decided_[key] = drop;
    return drop;
}

Json FakePeer::notice(std::string type, int64_t group, int64_t user) const {
    return Json{{"time", now()},      {"self_id", self_},     {"post_type", "notice"},
                {"group_id", group},  {"user_id", user},      {"notice_type", std::move(type)}};
}

std::vector<Json> FakePeer::after(const ApiCall& call) {
    static const std::set<std::string> kActions = {"delete_msg", "set_group_ban", "set_group_kick", "set_group_card",
                                                   "set_group_whole_ban"};
    if (!kActions.contains(call.action)) return {};
    std::lock_guard lock(mu_);
    const int64_t group = numberOf(call.params, "group_id"), user = numberOf(call.params, "user_id");
    if (drops(call)) {
        dropped_.push_back(call);
        if (user != 0) (void)members_[{group, user}];  // known to the peer, as it was
        return {};
    }
    std::vector<Json> out;
    if (call.action == "delete_msg") {
        const int64_t mid = numberOf(call.params, "message_id");
        auto it = messages_.find(mid);
        if (it == messages_.end()) return {};
        Json n = notice("group_recall", it->second.first, it->second.second);
        n["operator_id"] = self_;
        n["message_id"] = mid;
        messages_.erase(it);
        out.push_back(std::move(n));
    } else if (call.action == "set_group_ban") {
        const int64_t seconds = numberOf(call.params, "duration");
        Member& m = members_[{group, user}];
        m.mutedUntil = seconds > 0 ? now() + seconds : 0;
        Json n = notice("group_ban", group, user);
        n["operator_id"] = self_;
        n["duration"] = seconds;
        n["sub_type"] = seconds > 0 ? "ban" : "lift_ban";
        out.push_back(std::move(n));
    } else if (call.action == "set_group_whole_ban") {
        const bool on = call.params.value("enable", false);
        Json n = notice("group_ban", group, 0);
        n["operator_id"] = self_;
        n["duration"] = on ? -1 : 0;
        n["sub_type"] = on ? "ban" : "lift_ban";
        out.push_back(std::move(n));
    } else if (call.action == "set_group_kick") {
        Member& m = members_[{group, user}];
        if (!m.present) return {};
        m.present = false;
        Json n = notice("group_decrease", group, user);
        n["sub_type"] = "kick";
        n["operator_id"] = self_;
        out.push_back(std::move(n));
    } else if (call.action == "set_group_card") {
        Member& m = members_[{group, user}];
        const std::string card = call.params.value("card", "");
        if (card == m.card) return {};
        Json n = notice("group_card", group, user);
        n["card_new"] = card;
        n["card_old"] = m.card;
        m.card = card;
        out.push_back(std::move(n));
    }
    notices_ += out.size();
    return out;
}

std::optional<Reply> FakePeer::memberInfo(const ApiCall& call) const {
    const int64_t group = numberOf(call.params, "group_id"), user = numberOf(call.params, "user_id");
    std::lock_guard lock(mu_);
    auto it = members_.find({group, user});
    if (it == members_.end()) return std::nullopt;
    const Member& m = it->second;
    if (user == self_ && m.role.empty()) return std::nullopt;
    // NapCat's answer for someone no longer in the group.
    if (!m.present) return Reply::failed(1200, "群成员不存在");
    return Reply::ok(Json{{"group_id", group},
                          {"user_id", user},
                          {"nickname", "用户" + std::to_string(user)},
                          {"card", m.card},
                          {"role", m.role.empty() ? "member" : m.role},
                          {"shut_up_timestamp", m.mutedUntil > now() ? m.mutedUntil : 0}});
}

std::vector<ApiCall> FakePeer::dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

std::size_t FakePeer::noticesMade() const {
    std::lock_guard lock(mu_);
    return notices_;
}

}  // namespace orvinex::test
