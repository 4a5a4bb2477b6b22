#include "app/group_patch.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "moderation/raid.hpp"

namespace orvinex::app {

namespace {

using core::GroupCfg;

// The longest mute the chat commands set (30 days).
constexpr int64_t kMaxSeconds = 2'592'000;

enum class Kind { Bool, Int, Text, List, NullableList, Legacy };

// A key's check: empty when the value is fine, else what is wrong with it.
using Check = std::function<std::string(const Json& value)>;

struct KeyRule {
    Kind kind;
    Check check;
};

std::string range(const Json& v, int64_t lo, int64_t hi) {
    const int64_t n = v.get<int64_t>();
    if (n < lo || n > hi) return fmt::format("需为 {}-{}", lo, hi);
    return {};
}
Check between(int64_t lo, int64_t hi) {
    return [lo, hi](const Json& v) { return range(v, lo, hi); };
}
Check oneOf(std::vector<std::string> allowed) {
    return [allowed = std::move(allowed)](const Json& v) -> std::string {
        const std::string s = v.get<std::string>();
        if (std::find(allowed.begin(), allowed.end(), s) != allowed.end()) return {};
        std::string list;
        for (const auto& a : allowed) list += (list.empty() ? "" : "、") + (a.empty() ? std::string("（空）") : a);
        return "只能是 " + list;
    };
}

// Words: trimmed, non-empty, each once.
std::string wordList(const Json& v) {
    std::set<std::string> seen;
    for (const auto& w : v) {
        const std::string s = w.get<std::string>();
        if (trimView(s).empty()) return "含有空词";
        if (trimView(s) != s) return fmt::format("词「{}」首尾有空白", s);
        if (!seen.insert(s).second) return fmt::format("词「{}」重复", s);
    }
    return {};
}

// QQ numbers: positive, each once.
std::string qqList(const Json& v) {
    std::set<int64_t> seen;
    for (const auto& q : v) {
        const int64_t n = q.get<int64_t>();
        if (n <= 0) return fmt::format("QQ号 {} 无效", n);
        if (!seen.insert(n).second) return fmt::format("QQ号 {} 重复", n);
    }
    return {};
}

std::string qaList(const Json& v) {
    if (v.is_null()) return {};
    std::set<std::string> seen;
    for (const auto& p : v) {
        const std::string q = p.value("q", std::string()), a = p.value("a", std::string());
        if (trimView(q).empty() || trimView(a).empty()) return "问题和回答都不能为空";
        if (!seen.insert(trim(q)).second) return fmt::format("问题「{}」重复", q);
    }
    return {};
}

std::string targetList(const Json& v) {
    if (v.is_null()) return {};
    std::set<int64_t> seen;
    for (const auto& t : v) {
        const int64_t id = t.value("user_id", int64_t{0});
        const std::string act = t.value("act", std::string());
        if (id <= 0) return fmt::format("QQ号 {} 无效", id);
        if (act != "mute" && act != "recall") return "act 只能是 mute、recall";
        if (!seen.insert(id).second) return fmt::format("QQ号 {} 重复", id);
    }
    return {};
}

std::string schedList(const Json& v) {
    for (const auto& t : v) {
        const int64_t h = t.value("hour", int64_t{-1}), m = t.value("minute", int64_t{-1});
        if (h < 0 || h > 23 || m < 0 || m > 59) return "时间需为 0-23 时 0-59 分";
        if (trimView(t.value("text", std::string())).empty()) return "内容不能为空";
    }
    return {};
}

std::string loopList(const Json& v) {
    for (const auto& t : v) {
        const int64_t i = t.value("interval", int64_t{0});
        if (i < 10 || i > kMaxSeconds) return fmt::format("间隔需为 10-{} 秒", kMaxSeconds);
        if (trimView(t.value("text", std::string())).empty()) return "内容不能为空";
    }
    return {};
}

std::string cardLocks(const Json& v) {
    std::set<int64_t> seen;
    for (const auto& l : v) {
        const int64_t qq = l.value("qq", int64_t{0});
        if (qq <= 0) return fmt::format("QQ号 {} 无效", qq);
        if (!seen.insert(qq).second) return fmt::format("QQ号 {} 重复", qq);
    }
    return {};
}

std::string checkinWord(const Json& v) {
    const std::string s = v.get<std::string>();
    if (countCodePoints(s) > 10) return "签到词最长10个字";
    if (startsWith(s, "设置签到") || s == "恢复签到默认提示") return "签到词不能以「设置签到」开头或与「恢复签到默认提示」重名";
    return {};
}

const std::map<std::string, KeyRule, std::less<>>& rules() {
    static const std::map<std::string, KeyRule, std::less<>> table = [] {
        std::map<std::string, KeyRule, std::less<>> t;
        // Every key of the record, by the kind of its default value, without a check.
        const OrderedJson defaults = core::toJson(GroupCfg{});
        for (const auto& [key, v] : defaults.items()) {
            Kind k = v.is_boolean()          ? Kind::Bool
                     : v.is_number_integer() ? Kind::Int
                     : v.is_string()         ? Kind::Text
                     : v.is_array()          ? Kind::List
                                             : Kind::NullableList;
            t[key] = KeyRule{k, nullptr};
        }
        t["reply_mode"] = KeyRule{Kind::Text, oneOf({"", "text", "quote", "image"})};  // omitted while empty
        for (const char* legacy : {"offi_on", "offi_mode", "offi_app_id", "offi_open_id", "offi_open_ids", "offi_top_img"})
            t[legacy] = KeyRule{Kind::Legacy, nullptr};
        auto check = [&](const char* key, Check c) { t.at(key).check = std::move(c); };
        check("mode", oneOf({"recall", "mute", "kick"}));
        check("mute_seconds", between(1, kMaxSeconds));
        check("self_recall_seconds", between(0, kMaxSeconds));
        check("fuzzy", wordList);
        check("precise", wordList);
        check("card_bad_words", wordList);
        for (const char* key : {"extra_perms", "blacklist", "whitelist", "summon_list"}) check(key, qqList);
        check("num_digits", between(4, 15));
        check("recall_ban_secs", between(1, kMaxSeconds));
        check("recall_action", oneOf({"撤回", "撤回禁言", "撤回踢出"}));
        check("join_audit_level", between(0, std::numeric_limits<int64_t>::max()));
        check("join_default_act", oneOf({"", "agree", "reject", "ignore"}));
        check("checkin_word", checkinWord);
        check("qa_interval", between(0, kMaxSeconds));
        check("qa_fuzzy", qaList);
        check("qa_precise", qaList);
        check("target_mute_secs", between(1, kMaxSeconds));
        check("target_list", targetList);
        check("sched_tasks", schedList);
        check("loop_tasks", loopList);
        check("verify_mode", oneOf({"num", "mix", "algo"}));
        check("member_limit", between(0, 3000));
        check("verify_max_err", between(1, 10));
        check("verify_timeout", between(1, 120));
        check("card_check_mute", between(1, 43200));
        check("card_check_act", oneOf({"禁言", "踢出"}));
        check("card_locks", cardLocks);
        check("music_cool", between(0, 3600));
        check("raid_joins", between(1, moderation::kRaidMaxThreshold));
        check("raid_hits", between(1, moderation::kRaidMaxThreshold));
        check("raid_minutes", between(1, moderation::kRaidMaxMinutes));
        return t;
    }();
    return table;
}

std::string typeName(Kind k) {
    switch (k) {
        case Kind::Bool: return "true 或 false";
        case Kind::Int: return "整数";
        case Kind::Text: return "文本";
        default: return "列表";
    }
}

// An element's identity for "remove": a QQ number, a word, a question, a task's time and
// text (a looping task's next due time moves on by itself), or the whole entry.
Json identity(const Json& element) {
    if (element.is_object()) {
        for (const char* key : {"user_id", "qq", "q"})
            if (element.contains(key)) return element[key];
        if (element.contains("interval")) return Json::array({element["interval"], element.value("text", Json())});
    }
    return element;
}

// The list after {"add": […], "remove": […]}: added entries already present are skipped.
Result<Json> editedList(std::string_view key, const Json& current, const Json& edit) {
    for (const auto& [k, v] : edit.items()) {
        if (k != "add" && k != "remove") return fail("设置项「{}」的修改只能含 add、remove（收到 {}）", key, k);
        if (!v.is_array()) return fail("设置项「{}」的 {} 需为列表", key, k);
    }
    Json list = current.is_array() ? current : Json::array();
    if (auto it = edit.find("remove"); it != edit.end()) {
        std::vector<Json> gone;
        for (const auto& r : *it) gone.push_back(identity(r));
        Json kept = Json::array();
        for (auto& e : list)
            if (std::find(gone.begin(), gone.end(), identity(e)) == gone.end()) kept.push_back(std::move(e));
        list = std::move(kept);
    }
    if (auto it = edit.find("add"); it != edit.end()) {
        if (it->size() > kMaxGroupListEntries)
            return fail("设置项「{}」最多 {} 项（收到 {} 项）", key, kMaxGroupListEntries, it->size());
        std::set<std::string> have;
        for (const auto& e : list) have.insert(identity(e).dump());
        for (const auto& a : *it)
            if (have.insert(identity(a).dump()).second) list.push_back(a);
    }
    return list;
}

}  // namespace

bool writableGroupKey(std::string_view key) {
    auto it = rules().find(key);
    return it != rules().end() && it->second.kind != Kind::Legacy;
}

std::vector<std::string> patchKeys(const Json& patch) {
    std::vector<std::string> keys;
    if (patch.is_object())
        for (const auto& [k, v] : patch.items()) keys.push_back(k);
    return keys;
}

Result<GroupCfg> patchedGroup(const GroupCfg& cfg, const Json& patch) {
    if (!patch.is_object()) return fail("设置需为 JSON 对象");
    if (patch.empty()) return fail("没有要修改的设置项");
    Json record = Json::parse(dumpCompact(core::toJson(cfg)));
    for (const auto& [key, given] : patch.items()) {
        auto it = rules().find(key);
        if (it == rules().end()) return fail("未知的设置项「{}」", key);
        const KeyRule& rule = it->second;
        if (rule.kind == Kind::Legacy) return fail("设置项「{}」是旧版官机绑定，只读", key);
        Json value = given;
        const bool isList = rule.kind == Kind::List || rule.kind == Kind::NullableList;
        if (isList && value.is_object() && key != "offi_open_ids") {
            Json edit = value;
            // As "加模糊词" / "加精准词": a word already in either list is not added again.
            if ((key == "fuzzy" || key == "precise") && edit.contains("add") && edit["add"].is_array()) {
                const Json& other = record[key == "fuzzy" ? "precise" : "fuzzy"];
                Json kept = Json::array();
                for (const auto& w : edit["add"])
                    if (std::find(other.begin(), other.end(), w) == other.end()) kept.push_back(w);
                edit["add"] = std::move(kept);
            }
            auto edited = editedList(key, record.contains(key) ? record[key] : Json(), edit);
            if (!edited) return std::unexpected(edited.error());
            value = std::move(*edited);
        }
        const bool typeOk = rule.kind == Kind::Bool   ? value.is_boolean()
                            : rule.kind == Kind::Int  ? value.is_number_integer()
                            : rule.kind == Kind::Text ? value.is_string()
                            : rule.kind == Kind::List ? value.is_array()
                                                      : value.is_array() || value.is_null();
        if (!typeOk) return fail("设置项「{}」需为{}（收到 {}）", key, typeName(rule.kind), value.type_name());
        if (isList && value.size() > kMaxGroupListEntries)
            return fail("设置项「{}」最多 {} 项（收到 {} 项）", key, kMaxGroupListEntries, value.size());
        // The elements' own types, as the group file is read.
        if (auto one = core::groupCfgFromJson(Json{{key, value}}); !one)
            return fail("设置项「{}」的内容类型不对: {}", key, one.error().message());
        if (isList && !value.is_null()) {
            for (const auto& e : value)
                if (e.is_null()) return fail("设置项「{}」含有空项", key);
        }
        if (rule.check) {
            if (std::string why = rule.check(value); !why.empty()) return fail("设置项「{}」{}", key, why);
        }
        record[key] = std::move(value);
    }
    auto out = core::groupCfgFromJson(record);
    if (!out) return fail("设置无法保存: {}", out.error().message());
    return out;
}

}  // namespace orvinex::app
