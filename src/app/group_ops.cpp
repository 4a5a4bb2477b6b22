#include "app/group_ops.hpp"

#include <algorithm>
#include <set>

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "core/group_settings.hpp"
#include "core/group_store.hpp"
#include "engage/calendar.hpp"
#include "engage/context.hpp"

namespace orvinex::app {

namespace {

using namespace std::chrono_literals;

OrderedJson refusal(std::string_view message) { return OrderedJson{{"ok", false}, {"message", message}}; }

// The switches the group list shows beside the bot's own.
constexpr std::string_view kMainSwitches[] = {"detect_on", "punish_on", "stats_on", "qa_on", "verify_on",
                                              "sched_on",  "chime_on",  "music_on", "target_on"};

// The QQ numbers a record names (lists of members), for the names shown beside them.
std::set<int64_t> namedNumbers(const core::GroupCfg& g) {
    std::set<int64_t> ids;
    for (const auto* list : {&g.blacklist, &g.whitelist, &g.extra_perms, &g.summon_list}) ids.insert(list->begin(), list->end());
    if (g.target_list)
        for (const auto& t : *g.target_list) ids.insert(t.user_id);
    for (const auto& l : g.card_locks) ids.insert(l.qq);
    return ids;
}

std::string joinKeys(const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& k : keys) out += (out.empty() ? "" : "、") + k;
    return out;
}

}  // namespace

std::optional<OrderedJson> GroupOps::refuse(int64_t group) const {
    if (!app_.bot() || !app_.groups()) return refusal("引擎未就绪");
    if (group <= 0) return refusal("群号无效");
    auto joined = app_.bot()->actions().joinedGroups();
    if (std::find(joined.begin(), joined.end(), group) == joined.end())
        return refusal(fmt::format("机器号不在群 {} 中", group));
    return std::nullopt;
}

OrderedJson GroupOps::ListGroups() {
    onebot::Bot* bot = app_.bot();
    core::GroupStore* store = app_.groups();
    if (!bot || !store) return refusal("引擎未就绪");
    // Names and member counts from the peer when it answers; the joined list otherwise.
    std::map<int64_t, std::pair<std::string, std::optional<int64_t>>> info;
    if (bot->link().online()) {
        auto r = bot->calls().callAPIData("get_group_list", OrderedJson::object(), 8s);
        if (r && r->is_array())
            for (const auto& g : *r) {
                if (!g.is_object()) continue;
                auto id = g.contains("group_id") ? jsonInt64(g["group_id"]) : std::nullopt;
                if (!id) continue;
                std::optional<int64_t> count = g.contains("member_count") ? jsonInt64(g["member_count"]) : std::nullopt;
                info[*id] = {textField(g, "group_name"), count};
            }
    }
    OrderedJson groups = OrderedJson::array();
    for (int64_t id : bot->actions().joinedGroups()) {
        auto found = info.find(id);
        std::string name = found != info.end() ? found->second.first : bot->actions().cachedGroupName(id);
        core::GroupCfgPtr cfg = store->find(id);
        const core::GroupCfg defaults;
        const core::GroupCfg& g = cfg ? *cfg : defaults;
        const OrderedJson record = core::toJson(g);
        OrderedJson switches = OrderedJson::object();
        for (auto key : kMainSwitches) switches[std::string(key)] = record[std::string(key)];
        OrderedJson count = nullptr;
        if (found != info.end() && found->second.second) count = *found->second.second;
        groups.push_back(OrderedJson{{"group_id", id},
                                     {"group_name", name},
                                     {"member_count", count},
                                     {"script_on", g.script_on},
                                     {"switches", std::move(switches)}});
    }
    return OrderedJson{{"ok", true}, {"groups", std::move(groups)}};
}

OrderedJson GroupOps::GetGroup(int64_t group) {
    if (auto no = refuse(group)) return *no;
    core::GroupCfgPtr cfg = app_.groups()->find(group);
    const core::GroupCfg g = cfg ? *cfg : core::GroupCfg{};
    OrderedJson names = OrderedJson::object();
    const std::set<int64_t> ids = namedNumbers(g);
    if (!ids.empty()) {
        onebot::Bot* bot = app_.bot();
        // The members' names in one call; names of those no longer in the group (the black
        // list's, mostly) from the speech counter, then a few from the peer, within a budget.
        std::map<int64_t, std::string> known;
        if (bot->link().online()) {
            auto r = bot->calls().callAPIData("get_group_member_list", OrderedJson{{"group_id", group}}, 8s);
            if (r && r->is_array())
                for (const auto& m : *r) {
                    if (!m.is_object() || !m.contains("user_id")) continue;
                    auto id = jsonInt64(m["user_id"]);
                    if (!id || !ids.contains(*id)) continue;
                    std::string name = textField(m, "card");
                    if (name.empty()) name = textField(m, "nickname");
                    if (!name.empty()) known[*id] = name;
                }
        }
        engage::EngageContext* engage = app_.engage();
        const auto budgetEnd = std::chrono::steady_clock::now() + 4s;
        std::size_t asked = 0;
        for (int64_t id : ids) {
            std::string name = known.count(id) ? known[id] : std::string();
            if (name.empty() && engage && engage->stats) {
                name = engage->stats->nickOf(group, id);
                if (name == "未知") name.clear();
            }
            if (name.empty() && bot->link().online() && asked < 5 && std::chrono::steady_clock::now() < budgetEnd) {
                ++asked;
                name = bot->actions().strangerName(id);
            }
            if (!name.empty() && name != std::to_string(id)) names[std::to_string(id)] = name;
        }
    }
    return OrderedJson{{"ok", true}, {"group", core::toJson(g)}, {"names", std::move(names)}};
}

OrderedJson GroupOps::SetGroup(int64_t group, const Json& patch, std::string_view via) {
    if (auto no = refuse(group)) return *no;
    // Applied once, to the record as it is under the store's update lock: a chat command's
    // change made meanwhile is kept, list edits land on the list as it is then, and a refusal
    // touches nothing.
    std::optional<Error> refused;
    auto saved = app_.groups()->commitChecked(group, [&](core::GroupCfg& g) -> Result<> {
        auto ok = core::applyPatch(g, patch);
        if (!ok) refused = ok.error();
        return ok;
    });
    if (refused) return refusal(refused->message());
    if (!saved) return refusal(fmt::format("保存失败: {}", saved.error().message()));
    core::logLine("[指令]", "群 {} {}修改设置 {}", group, via, joinKeys(core::patchKeys(patch)));
    return OrderedJson{{"ok", true}, {"group", core::toJson(**saved)}};
}

OrderedJson GroupOps::GroupStats(int64_t group) {
    if (auto no = refuse(group)) return *no;
    engage::EngageContext* engage = app_.engage();
    if (!engage || !engage->stats || !engage->invites || !engage->checkins) return refusal("引擎未就绪");
    const std::tm local = app_.bot()->clock().localTime(app_.bot()->clock().now());
    auto ranking = [&](engage::Dimension dim, const std::string& key) {
        OrderedJson list = OrderedJson::array();
        for (const auto& item : engage->stats->topN(group, dim, key, kRankSize))
            list.push_back(OrderedJson{{"user_id", item.UID}, {"name", engage->stats->nickOf(group, item.UID)}, {"count", item.Count}});
        return list;
    };
    OrderedJson checkin = OrderedJson::array();
    for (const auto& rec : engage->checkins->todayList(group))
        checkin.push_back(OrderedJson{{"user_id", rec.UID}, {"name", engage->stats->nickOf(group, rec.UID)}, {"time", rec.Time}});
    OrderedJson invites = OrderedJson::array();
    for (const auto& item : engage->invites->topN(group, kRankSize)) {
        std::string name = engage->invites->nickCached(group, item.UID);
        if (name.empty()) name = engage->stats->nickOf(group, item.UID);
        invites.push_back(OrderedJson{{"user_id", item.UID}, {"name", name}, {"count", item.Count}});
    }
    core::GroupCfgPtr cfg = app_.groups()->find(group);
    return OrderedJson{{"ok", true},
                       {"stats",
                        OrderedJson{{"day", engage::dayKey(local)},
                                    {"month", engage::monthKey(local)},
                                    {"stats_on", cfg && cfg->stats_on},
                                    {"invite_on", cfg && cfg->invite_on},
                                    {"today", ranking(engage::Dimension::Daily, engage::dayKey(local))},
                                    {"this_month", ranking(engage::Dimension::Monthly, engage::monthKey(local))},
                                    {"checkin", std::move(checkin)},
                                    {"invites", std::move(invites)}}}};
}

OrderedJson GroupOps::CopyGroup(int64_t group, const Json& body, std::string_view via) {
    if (auto no = refuse(group)) return *no;
    if (!body.is_object() || !body.contains("keys") || !body["keys"].is_array() || !body.contains("to") ||
        !body["to"].is_array())
        return refusal("参数错误：需要 {\"keys\": [...], \"to\": [群号...]}");
    std::vector<std::string> keys;
    for (const auto& k : body["keys"]) {
        if (!k.is_string()) return refusal("keys 需为设置项名称的列表");
        const std::string key = k.get<std::string>();
        if (!core::writableGroupKey(key)) return refusal(fmt::format("未知或只读的设置项「{}」", key));
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    if (keys.empty()) return refusal("没有要复制的设置项");
    std::vector<int64_t> targets;
    for (const auto& t : body["to"]) {
        auto id = t.is_number_integer() ? jsonInt64(t) : std::nullopt;
        if (!id) return refusal("to 需为群号的列表");
        if (*id == group) continue;
        if (auto no = refuse(*id)) return *no;
        if (std::find(targets.begin(), targets.end(), *id) == targets.end()) targets.push_back(*id);
    }
    if (targets.empty()) return refusal("没有要写入的目标群");
    core::GroupStore& store = *app_.groups();
    core::GroupCfgPtr found = store.find(group);
    const core::GroupCfg source = found ? *found : core::GroupCfg{};
    std::size_t copied = 0;
    for (int64_t to : targets) {
        std::optional<Error> bad;
        auto saved = store.commitChecked(to, [&](core::GroupCfg& g) -> Result<> {
            auto ok = core::copySettings(source, g, keys);
            if (!ok) bad = ok.error();
            return ok;
        });
        if (bad) return refusal(fmt::format("写入群 {} 失败（已写入 {} 个群）: {}", to, copied, bad->message()));
        if (!saved) return refusal(fmt::format("写入群 {} 失败（已写入 {} 个群）: {}", to, copied, saved.error().message()));
        ++copied;
        core::logLine("[指令]", "群 {} {}从群 {} 复制设置 {}", to, via, group, joinKeys(keys));
    }
    return OrderedJson{{"ok", true}, {"copied", copied}};
}

}  // namespace orvinex::app
