#include "core/group_settings.hpp"

#include "core/curfew_schedule.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "core/setting_field.hpp"

namespace orvinex::core {

// ---------------------------------------------------------------------------------------
// A declaration's checks and texts.

std::string Setting::render(std::string_view t) const {
    const int64_t lo = ints ? ints->lo : 0, hi = ints ? ints->hi : 0;
    const std::size_t max = text ? text->maxChars : 0;
    try {
        return fmt::format(fmt::runtime(t), fmt::arg("lo", lo), fmt::arg("hi", hi), fmt::arg("max", max));
    } catch (const fmt::format_error&) {
        return std::string(t);
    }
}

namespace {

std::string boundsText(const Setting& s) {
    const Ints& r = *s.ints;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    if (r.hi == kMax) return fmt::format("{}需至少为 {}{}", s.label, r.lo, r.unit);
    if (r.lo == kMin) return fmt::format("{}最多为 {}{}", s.label, r.hi, r.unit);
    return fmt::format("{}需为 {}-{}{}", s.label, r.lo, r.hi, r.unit);
}

// The chat's usage line where a chat command sets the key, else the bounds in words.
std::string usageOrBounds(const Setting& s) {
    if (s.chat && !s.chat->usage.empty()) return s.render(s.chat->usage);
    return boundsText(s);
}

}  // namespace

Result<int64_t> Setting::number(int64_t value) const {
    if (!ints) return value;
    if (value < ints->lo) return std::unexpected(Error(usageOrBounds(*this)));
    if (value <= ints->hi) return value;
    if (ints->above == Above::Clamp) return ints->hi;
    if (!ints->tooHigh.empty()) return std::unexpected(Error(render(ints->tooHigh)));
    return std::unexpected(Error(usageOrBounds(*this)));
}

Result<> Setting::textValue(std::string_view value) const {
    if (choice) {
        if (std::find(choice->values.begin(), choice->values.end(), value) != choice->values.end()) return {};
        if (!choice->refusal.empty()) return std::unexpected(Error(render(choice->refusal)));
        std::string list;
        for (auto v : choice->values) list += (list.empty() ? "" : "、") + (v.empty() ? std::string("（空）") : std::string(v));
        return fail("{}只能是 {}", label, list);
    }
    if (text) {
        const std::string_view word = trimView(value);
        if (text->check)
            if (std::string why = text->check(word); !why.empty()) return std::unexpected(Error(std::move(why)));
        if (text->maxChars > 0 && countCodePoints(word) > text->maxChars)
            return std::unexpected(Error(render(text->tooLong)));
    }
    return {};
}

int64_t Setting::effective(int64_t stored) const {
    if (!ints) return stored;
    if (stored < ints->lo) return initialNumber_;
    return std::min(stored, ints->hi);
}

namespace settings {

std::string typeName(const OrderedJson& sample) {
    if (sample.is_boolean()) return "true 或 false";
    if (sample.is_number_integer()) return "整数";
    if (sample.is_string()) return "文本";
    return "列表";
}

Error refusal(const Setting& s, std::string_view why) { return Error(fmt::format("设置项「{}」{}", s.label, why)); }

}  // namespace settings

// ---------------------------------------------------------------------------------------
// The checks the declarations name.

namespace {

using settings::Each;

// Words: trimmed and not empty.
std::string checkWord(const std::string& s) {
    if (trimView(s).empty()) return "含有空词";
    if (trimView(s) != s) return fmt::format("词「{}」首尾有空白", s);
    return {};
}

std::string checkQq(const int64_t& n) {
    if (n <= 0) return fmt::format("QQ号 {} 无效", n);
    return {};
}

std::string checkQa(const QaPair& p) {
    if (trimView(p.q).empty() || trimView(p.a).empty()) return "问题和回答都不能为空";
    return {};
}

std::string checkTarget(const TargetEntry& t) {
    if (t.user_id <= 0) return fmt::format("QQ号 {} 无效", t.user_id);
    if (t.act != "mute" && t.act != "recall") return "的处置只能是 mute（禁言）、recall（撤回）";
    return {};
}

std::string checkSched(const SchedTask& t) {
    if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59) return "的时间需为 0-23 时 0-59 分";
    if (trimView(t.text).empty()) return "的内容不能为空";
    return {};
}

std::string checkLoop(const LoopTask& t) {
    if (t.interval < kMinLoopSeconds) return fmt::format("的间隔太短，最小 {} 秒", kMinLoopSeconds);
    if (t.interval > kMaxDurationSeconds) return "的间隔最长 30 天";
    if (trimView(t.text).empty()) return "的内容不能为空";
    return {};
}

std::string checkLock(const CardLock& l) { return checkQq(l.qq); }

std::string checkCurfewPeriod(const std::string& p) {
    if (!parseCurfewPeriod(p)) return fmt::format("「{}」格式应如 23:00-07:00 或 周一至周五 23:30-06:30", p);
    return {};
}

std::string checkPictureHash(const std::string& h) {
    if (h.size() != 16 || h.find_first_not_of("0123456789abcdef") != std::string::npos)
        return fmt::format("「{}」应为16位十六进制数", h);
    return {};
}

std::string checkRung(const std::string& r) {
    if (!rungFromCode(r)) return fmt::format("「{}」不是处罚（可用 warn、mute 10m、kick、kick+blacklist）", r);
    return {};
}

// A check-in word must not hide the check-in commands.
std::string checkCheckinWord(std::string_view w) {
    if (startsWith(w, "设置签到") || w == "恢复签到默认提示")
        return "签到词不能以「设置签到」开头或与「恢复签到默认提示」重名\n（会挡住签到系统的设置指令）";
    return {};
}

constexpr std::string_view kRaidUsage =
    "用法：设置防炸群 入群数 违规数 分钟（入群数、违规数为1-1000，分钟为1-1440），如：设置防炸群 10 20 10";

template <typename T, typename... Rules>
std::unique_ptr<const Setting> declare(T GroupCfg::*member, std::string_view key, std::string_view label,
                                       const Rules&... rules) {
    auto s = std::make_unique<settings::Field<T>>(member);
    s->key = key;
    s->label = label;
    (s->take(rules), ...);
    return s;
}

struct Table {
    std::vector<std::unique_ptr<const Setting>> owned;
    std::vector<const Setting*> list;
    std::map<std::string_view, const Setting*, std::less<>> byKey;
};

// The declarations name only the rules' fields they set; the others keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const Table& table() {
    static const Table t = [] {
        Table out;
#define ORVINEX_SETTING(key, type, initial, ...) out.owned.push_back(declare(&GroupCfg::key, #key, __VA_ARGS__));
#include "core/group_settings.def"
#undef ORVINEX_SETTING
        for (const auto& s : out.owned) {
            out.list.push_back(s.get());
            out.byKey.emplace(s->key, s.get());
        }
        return out;
    }();
    return t;
}
#pragma GCC diagnostic pop

template <typename T>
const Setting& byMember(T GroupCfg::*member) {
    // The declarations of members of this type, found once (readers ask on every event).
    static const auto fields = [] {
        std::vector<const settings::Field<T>*> out;
        for (const Setting* s : table().list)
            if (auto* f = dynamic_cast<const settings::Field<T>*>(s)) out.push_back(f);
        return out;
    }();
    for (const auto* f : fields)
        if (f->member() == member) return *f;
    throw std::logic_error("undeclared group setting");
}

}  // namespace

std::span<const Setting* const> groupSettings() { return table().list; }

const Setting* findSetting(std::string_view key) {
    auto it = table().byKey.find(key);
    return it == table().byKey.end() ? nullptr : it->second;
}

const Setting& settingOf(int64_t GroupCfg::*member) { return byMember(member); }
const Setting& settingOf(std::string GroupCfg::*member) { return byMember(member); }

int64_t effectiveValue(const GroupCfg& cfg, int64_t GroupCfg::*member) {
    return settingOf(member).effective(cfg.*member);
}

// ---------------------------------------------------------------------------------------
// The file's form.

OrderedJson toJson(const GroupCfg& cfg) {
    OrderedJson out = OrderedJson::object();
    for (const Setting* s : groupSettings()) {
        if (s->omitEmpty && s->isInitial(cfg)) continue;
        out[std::string(s->key)] = s->toJson(cfg);
    }
    return out;
}

Result<GroupCfg> groupCfgFromJson(const Json& j) {
    GroupCfg cfg;
    if (j.is_null()) return cfg;
    if (!j.is_object()) return fail("json: cannot unmarshal {} into GroupCfg", j.type_name());
    for (const Setting* s : groupSettings()) {
        auto it = j.find(s->key);
        if (it != j.end() && !s->read(*it, cfg))
            return fail("json: cannot unmarshal {} into field {}", it->type_name(), s->key);
    }
    return cfg;
}

Result<std::string> serialize(const GroupCfg& cfg) {
    try {
        return dumpIndented(toJson(cfg));
    } catch (const std::exception& e) {
        return fail("序列化群配置失败: {}", e.what());
    }
}

// ---------------------------------------------------------------------------------------
// Changes from the front-ends.

bool writableGroupKey(std::string_view key) {
    const Setting* s = findSetting(key);
    return s && !s->legacy;
}

namespace {

Result<const Setting*> writable(std::string_view key) {
    const Setting* s = findSetting(key);
    if (!s) return fail("未知的设置项「{}」", key);
    if (s->legacy) return fail("设置项「{}」是旧版官机绑定，只读", key);
    return s;
}

}  // namespace

Result<> applyPatch(GroupCfg& cfg, const Json& patch) {
    if (!patch.is_object()) return fail("设置需为 JSON 对象");
    if (patch.empty()) return fail("没有要修改的设置项");
    for (const auto& [key, value] : patch.items()) {
        auto s = writable(key);
        if (!s) return std::unexpected(s.error());
        if (auto ok = (*s)->apply(cfg, value); !ok) return ok;
    }
    return {};
}

Result<> copySettings(const GroupCfg& from, GroupCfg& to, std::span<const std::string> keys) {
    for (const auto& key : keys) {
        auto s = writable(key);
        if (!s) return std::unexpected(s.error());
        if (auto ok = (*s)->copy(from, to); !ok) return ok;
    }
    return {};
}

std::vector<std::string> patchKeys(const Json& patch) {
    std::vector<std::string> keys;
    if (patch.is_object())
        for (const auto& [k, v] : patch.items()) keys.push_back(k);
    return keys;
}

}  // namespace orvinex::core
