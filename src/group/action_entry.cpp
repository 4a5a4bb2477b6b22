#include "group/action_entry.hpp"

#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace orvinex::group {

std::string_view listWords(std::string_view list) {
    if (list == "blacklist") return "黑名单";
    if (list == "whitelist") return "白名单";
    if (list == "global_black") return "全局黑名单";
    if (list == "global_white") return "全局白名单";
    if (list == "target") return "针对名单";
    return "名单";
}

std::string_view kindCode(ActKind kind) {
    switch (kind) {
        case ActKind::Recall: return "recall";
        case ActKind::OwnRecall: return "own_recall";
        case ActKind::Mute: return "mute";
        case ActKind::Unmute: return "unmute";
        case ActKind::WholeMute: return "whole_mute";
        case ActKind::WholeUnmute: return "whole_unmute";
        case ActKind::Kick: return "kick";
        case ActKind::Card: return "card";
        case ActKind::JoinRequest: return "join_request";
    }
    return "other";
}

std::string kindText(const LogEntry& e) {
    static const std::pair<std::string_view, ActKind> kActs[] = {
        {"recall", ActKind::Recall},         {"mute", ActKind::Mute},
        {"unmute", ActKind::Unmute},         {"whole_mute", ActKind::WholeMute},
        {"whole_unmute", ActKind::WholeUnmute}, {"kick", ActKind::Kick},
        {"card", ActKind::Card},             {"join_request", ActKind::JoinRequest},
    };
    for (const auto& [code, kind] : kActs)
        if (e.kind == code) return std::string(actKindText(kind));
    if (e.kind == kKindListAdd) return "加入" + std::string(listWords(e.list));
    if (e.kind == kKindListRemove) return "移出" + std::string(listWords(e.list));
    if (e.kind == kKindVerifySkip) return "跳过验证";
    if (e.kind == kKindStrikesClear) return "清除违规";
    if (e.kind == kKindStrikesRestore) return "恢复违规";
    if (e.kind == kKindSandboxRelease) return "放行新人";
    return "操作";
}

std::string reasonText(const ActReason& why) {
    std::string s = why.rule.empty() ? std::string("未注明") : why.rule;
    if (!why.detail.empty()) s += "「" + why.detail + "」";
    if (why.by != 0)
        s += why.byName.empty() ? fmt::format("，由 {}", why.by) : fmt::format("，由 {}（{}）", why.byName, why.by);
    return s;
}

OrderedJson toJson(const LogEntry& e) {
    OrderedJson j{{"n", e.n},           {"time", e.time},     {"at", e.at},         {"group", e.group},
                  {"kind", e.kind},     {"target", e.target}, {"target_name", e.targetName},
                  {"value", e.value},   {"reason", e.reason}, {"by", e.by},         {"result", e.result}};
    if (e.previousCard) j["previous_card"] = *e.previousCard;
    if (!e.list.empty()) j["list"] = e.list;
    if (e.undoes != 0) j["undoes"] = e.undoes;
    if (e.strike != 0) j["strike"] = e.strike;
    return j;
}

namespace {
template <typename T>
bool field(const Json& j, const char* key, T& out) {
    auto it = j.find(key);
    if (it == j.end()) return false;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
    } else {
        if (!it->is_number_integer()) return false;
    }
    out = it->get<T>();
    return true;
}

}  // namespace

std::optional<LogEntry> entryFromJson(const Json& j) {
    LogEntry e;
    if (!j.is_object() || !field(j, "group", e.group) || !field(j, "n", e.n) || e.n <= 0 || !field(j, "kind", e.kind))
        return std::nullopt;
    field(j, "at", e.at);
    field(j, "time", e.time);
    field(j, "target", e.target);
    field(j, "target_name", e.targetName);
    field(j, "value", e.value);
    field(j, "reason", e.reason);
    field(j, "by", e.by);
    field(j, "result", e.result);
    std::string prev;
    if (field(j, "previous_card", prev)) e.previousCard = prev;
    field(j, "list", e.list);
    field(j, "undoes", e.undoes);
    field(j, "strike", e.strike);
    return e;
}

}  // namespace orvinex::group
