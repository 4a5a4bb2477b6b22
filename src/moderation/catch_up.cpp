#include "moderation/catch_up.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "core/log.hpp"
#include "group/peer_errors.hpp"

namespace orvinex::moderation {

using namespace std::chrono_literals;
using core::logErr;
using core::logLine;

namespace {
constexpr std::string_view kTag = "[补课]";
constexpr const char* kSection = "members";

// The groups whose member lists are kept: those that look at newcomers.
bool watchesJoins(const core::GroupCfg& g) { return g.script_on && (g.verify_on || g.sandbox_on); }

// Whether a live request of the group would be decided by the audit (its default action
// alone included).
bool auditOn(const core::GroupCfg& g) {
    return g.script_on && (g.join_black_on || g.join_level_on || g.join_ask_on || !g.join_answer_words.empty() ||
                           g.join_default_act == "agree" || g.join_default_act == "reject");
}

int64_t numberOf(const Json& item, const char* key) {
    auto it = item.find(key);
    return it == item.end() ? 0 : lenientInt64(*it).value_or(0);
}

std::string textOf(const Json& item, const char* key) {
    auto it = item.find(key);
    if (it == item.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
    return "";
}
}  // namespace

CatchUp::CatchUp(group::Engine& eng, std::shared_ptr<core::PendingFile> file, CatchUpOptions options)
    : eng_(eng), file_(std::move(file)), opts_(options), scope_("catch-up", eng.clock()) {}

CatchUp::~CatchUp() { Stop(); }

void CatchUp::wire(group::Registry& reg) {
    reg.claim(reg.services.catchUp, name(), [this] { onLinkUp(); });
    reg.claim(reg.notices.memberJoined, name(), [this](int64_t group, int64_t member) { memberJoined(group, member); });
}

void CatchUp::Start() {
    snapshots_ = scope_.every(opts_.snapshotPeriod, "member-snapshot", [this] {
        if (eng_.link().link().online()) snapshot();
    });
}

void CatchUp::Stop() { scope_.Stop(); }

void CatchUp::onLinkUp() {
    const bool startUp = !seenUp_.exchange(true);
    if (!startUp) {
        auto down = eng_.lastDownAt();
        if (down && eng_.clock().now() - *down <= opts_.minOutage) return;
    }
    std::lock_guard lock(runMu_);
    const int handled = requests();
    const int challenged = newcomers();
    logLine(kTag, "离线期间：入群申请 {} 条已处理，新成员 {} 人已发起验证", handled, challenged);
}

int CatchUp::requests() {
    if (noSystemMsg_.load()) return 0;
    auto r = eng_.link().calls().callAPIData("get_group_system_msg", 8s);
    if (!r) {
        if (group::isUnknownCall(r.error())) {
            if (!noSystemMsg_.exchange(true))
                logLine(kTag, "当前 OneBot 实现不支持 get_group_system_msg，离线期间的入群申请不再查询");
        } else {
            logErr(kTag, "查询未处理的入群申请失败: {}", r.error());
        }
        return 0;
    }
    const Json* list = nullptr;
    if (r->is_object()) {
        auto it = r->find("join_requests");
        if (it != r->end() && it->is_array()) list = &*it;
    }
    if (!list || !eng_.registry().services.joinAudit) return 0;
    int handled = 0;
    for (const auto& item : *list) {
        if (!item.is_object()) continue;
        if (auto checked = item.find("checked"); checked != item.end() && checked->is_boolean() && checked->get<bool>())
            continue;
        const int64_t group = numberOf(item, "group_id");
        // go-cqhttp names the applicant requester_uin, NapCat invitor_uin.
        int64_t user = numberOf(item, "requester_uin");
        if (user == 0) user = numberOf(item, "invitor_uin");
        if (user == 0) user = numberOf(item, "user_id");
        std::string flag = textOf(item, "flag");
        if (flag.empty()) flag = textOf(item, "request_id");
        if (group == 0 || user == 0 || flag.empty()) continue;
        auto gc = eng_.groups().find(group);
        if (!gc || !auditOn(*gc)) continue;
        onebot::Event e;
        e.post_type = "request";
        e.request_type = "group";
        e.sub_type = "add";
        e.group_id = group;
        e.user_id = user;
        e.flag = flag;
        e.comment = textOf(item, "message");
        eng_.registry().services.joinAudit(e);
        ++handled;
    }
    return handled;
}

std::optional<std::vector<CatchUp::MemberSeen>> CatchUp::members(int64_t group) {
    auto r = eng_.link().calls().callAPIData("get_group_member_list", OrderedJson{{"group_id", group}}, 15s);
    if (!r || !r->is_array()) {
        logErr(kTag, "群 {} 成员列表获取失败，本群不补发验证: {}", group, r ? Error("回答不是列表") : r.error());
        return std::nullopt;
    }
    std::vector<MemberSeen> out;
    for (const auto& item : *r)
        if (item.is_object())
            if (int64_t id = numberOf(item, "user_id"); id != 0) out.push_back({id, numberOf(item, "join_time")});
    return out;
}

namespace {
Json idsOf(const std::vector<CatchUp::MemberSeen>& seen) {
    Json ids = Json::array();
    for (const auto& m : seen) ids.push_back(m.id);
    return ids;
}
}  // namespace

platform::TimePoint CatchUp::joinedAt(int64_t joinTime) const {
    // The peer's join time when it falls within the outage, else now.
    const auto now = eng_.clock().now();
    const auto given = platform::TimePoint{} + std::chrono::seconds(joinTime);
    const auto down = eng_.lastDownAt();
    if (joinTime > 0 && given <= now && (!down || given >= *down - 1min)) return given;
    return now;
}

int CatchUp::newcomers() {
    Json kept = file_->read(kSection);
    if (!kept.is_object()) kept = Json::object();
    Json next = kept;
    int challenged = 0, sandboxed = 0;
    const auto& hooks = eng_.registry().notices;
    const int64_t self = eng_.link().link().selfID();
    for (const auto& [key, gc] : eng_.groups().all()) {
        if (!watchesJoins(*gc)) continue;
        const int64_t group = parseInt64(key).value_or(0);
        if (group == 0) continue;
        auto now = members(group);
        if (!now) continue;
        const std::string gkey = std::to_string(group);
        if (auto before = kept.find(gkey); before != kept.end() && before->is_array()) {
            std::set<int64_t> old;
            for (const auto& id : *before)
                if (id.is_number_integer()) old.insert(id.get<int64_t>());
            for (const auto& m : *now) {
                if (old.contains(m.id) || m.id == self) continue;
                if (gc->sandbox_on && hooks.sandboxJoin) {
                    hooks.sandboxJoin(group, m.id, joinedAt(m.joinTime));
                    ++sandboxed;
                }
                if (!gc->verify_on || !hooks.startVerification) continue;
                onebot::Event e;
                e.post_type = "notice";
                e.notice_type = "group_increase";
                e.group_id = group;
                e.user_id = m.id;
                hooks.startVerification(e, gc);
                ++challenged;
            }
        }
        next[gkey] = idsOf(*now);
    }
    if (auto w = file_->write(kSection, std::move(next)); !w) logErr(kTag, "保存成员列表失败: {}", w.error());
    if (sandboxed > 0) logLine(kTag, "离线期间新成员 {} 人已进入新人沙盒", sandboxed);
    return challenged;
}

void CatchUp::memberJoined(int64_t group, int64_t member) {
    scope_.spawn("member-joined", [this, group, member] {
        std::lock_guard lock(runMu_);
        Json kept = file_->read(kSection);
        if (!kept.is_object()) return;
        auto list = kept.find(std::to_string(group));
        if (list == kept.end() || !list->is_array()) return;  // nothing kept for the group yet
        for (const auto& id : *list)
            if (id.is_number_integer() && id.get<int64_t>() == member) return;
        list->push_back(member);
        if (auto w = file_->write(kSection, std::move(kept)); !w) logErr(kTag, "保存成员列表失败: {}", w.error());
    });
}

void CatchUp::snapshot() {
    std::lock_guard lock(runMu_);
    Json kept = file_->read(kSection);
    if (!kept.is_object()) kept = Json::object();
    bool changed = false;
    for (const auto& [key, gc] : eng_.groups().all()) {
        const int64_t group = parseInt64(key).value_or(0);
        if (!watchesJoins(*gc) || group == 0) continue;
        if (auto now = members(group)) {
            kept[std::to_string(group)] = idsOf(*now);
            changed = true;
        }
    }
    if (changed)
        if (auto w = file_->write(kSection, std::move(kept)); !w) logErr(kTag, "保存成员列表失败: {}", w.error());
}

}  // namespace orvinex::moderation
