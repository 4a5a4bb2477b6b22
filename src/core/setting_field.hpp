#pragma once
// The typed side of a group setting's declaration: `Field<T>` reaches its member of
// GroupCfg, reads and writes it in the file's JSON form and applies a front-end's value to it
// directly (no text in between). Only core/group_settings.cpp, which holds the table of
// declarations, includes this header.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/json_fields.hpp"
#include "core/group_settings.hpp"

namespace orvinex::core::settings {

// A check of one entry of a list: empty when fine, else what is wrong. An entry added to
// the list is skipped when the list, or the `alsoIn` list, holds one of the same identity.
template <typename E>
struct Each {
    std::string (*check)(const E&) = nullptr;
    std::vector<E> GroupCfg::*alsoIn = nullptr;
    std::size_t most = 0;  // entries at most (0: kMaxGroupListEntries)
};
template <typename E>
Each(std::string (*)(const E&)) -> Each<E>;
template <typename E>
Each(std::string (*)(const E&), std::vector<E> GroupCfg::*) -> Each<E>;

// ---------------------------------------------------------------------------------------
// The small records' keys, in their file order.

template <typename Rec, typename T>
concept RecordOf = std::is_same_v<std::remove_const_t<Rec>, T>;

template <typename T>
concept ElementRecord = std::is_same_v<T, QaPair> || std::is_same_v<T, TargetEntry> ||
                        std::is_same_v<T, SchedTask> || std::is_same_v<T, LoopTask> ||
                        std::is_same_v<T, CardLock>;

template <RecordOf<QaPair> Rec, typename Fn>
void fields(Rec& r, Fn&& f) {
    f("q", r.q);
    f("a", r.a);
}
template <RecordOf<TargetEntry> Rec, typename Fn>
void fields(Rec& r, Fn&& f) {
    f("user_id", r.user_id);
    f("act", r.act);
}
template <RecordOf<SchedTask> Rec, typename Fn>
void fields(Rec& r, Fn&& f) {
    f("hour", r.hour);
    f("minute", r.minute);
    f("text", r.text);
}
template <RecordOf<LoopTask> Rec, typename Fn>
void fields(Rec& r, Fn&& f) {
    f("interval", r.interval);
    f("text", r.text);
    f("next", r.next);
}
template <RecordOf<CardLock> Rec, typename Fn>
void fields(Rec& r, Fn&& f) {
    f("qq", r.qq);
    f("card", r.card);
}

// ---------------------------------------------------------------------------------------
// Writing.

inline OrderedJson encode(bool v) { return v; }
inline OrderedJson encode(int64_t v) { return v; }
inline OrderedJson encode(const std::string& v) { return v; }
inline OrderedJson encode(const OpenIdMap& m) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [k, v] : m) out[k] = v;  // sorted by key
    return out;
}
template <ElementRecord Rec>
OrderedJson encode(const Rec& r) {
    OrderedJson out = OrderedJson::object();
    fields(r, [&](std::string_view key, const auto& v) { out[std::string(key)] = encode(v); });
    return out;
}
template <typename T>
OrderedJson encode(const std::vector<T>& list) {
    OrderedJson out = OrderedJson::array();
    for (const auto& v : list) out.push_back(encode(v));
    return out;
}
template <typename T>
OrderedJson encode(const std::optional<T>& v) {
    return v ? encode(*v) : OrderedJson(nullptr);
}

// ---------------------------------------------------------------------------------------
// Reading, as the files have always been read: null leaves a scalar as it is and makes a
// list empty (or absent, for the lists that may be absent); a value of another kind fails.

inline bool decode(const Json& j, bool& out) {
    if (j.is_null()) return true;
    if (!j.is_boolean()) return false;
    out = j.get<bool>();
    return true;
}
inline bool decode(const Json& j, int64_t& out) {
    if (j.is_null()) return true;
    auto v = jsonInt64(j);
    if (!v) return false;
    out = *v;
    return true;
}
inline bool decode(const Json& j, std::string& out) {
    if (j.is_null()) return true;
    if (!j.is_string()) return false;
    out = j.get<std::string>();
    return true;
}
inline bool decode(const Json& j, OpenIdMap& out) {
    if (!j.is_object()) return false;
    OpenIdMap m;
    for (const auto& [k, v] : j.items()) {
        std::string s;
        if (!decode(v, s)) return false;
        m[k] = std::move(s);
    }
    out = std::move(m);
    return true;
}
template <ElementRecord Rec>
bool decode(const Json& j, Rec& out) {
    if (j.is_null()) return true;
    if (!j.is_object()) return false;
    bool ok = true;
    fields(out, [&](std::string_view key, auto& v) {
        auto it = j.find(key);
        if (ok && it != j.end()) ok = decode(*it, v);
    });
    return ok;
}
template <typename T>
bool decode(const Json& j, std::vector<T>& out) {
    if (j.is_null()) {
        out.clear();
        return true;
    }
    if (!j.is_array()) return false;
    std::vector<T> list(j.size());
    for (std::size_t i = 0; i < list.size(); ++i)
        if (!decode(j[i], list[i])) return false;
    out = std::move(list);
    return true;
}
template <typename T>
bool decode(const Json& j, std::optional<T>& out) {
    if (j.is_null()) {
        out.reset();
        return true;
    }
    T v{};
    if (!decode(j, v)) return false;
    out = std::move(v);
    return true;
}

// ---------------------------------------------------------------------------------------
// An entry's identity in a list: what "remove" names and what an added entry must not
// repeat (a word, a QQ number, a question, a timed task whole, a looping task's interval
// and text: its next due time moves on by itself).

inline std::string_view idOf(const std::string& s) { return s; }
inline int64_t idOf(int64_t v) { return v; }
inline std::string_view idOf(const QaPair& p) { return p.q; }
inline int64_t idOf(const TargetEntry& t) { return t.user_id; }
inline int64_t idOf(const CardLock& l) { return l.qq; }
inline std::tuple<int64_t, int64_t, std::string_view> idOf(const SchedTask& t) {
    return {t.hour, t.minute, t.text};
}
inline std::pair<int64_t, std::string_view> idOf(const LoopTask& t) { return {t.interval, t.text}; }

template <typename E>
using IdOf = decltype(idOf(std::declval<const E&>()));

// A set of identities: hashed where the identity can be, ordered otherwise.
template <typename Id>
using IdSet = std::conditional_t<requires(const Id& id) { std::hash<Id>{}(id); }, std::unordered_set<Id>, std::set<Id>>;

// Lists whose entries are one per identity (timed tasks may repeat).
template <typename E>
inline constexpr bool kUniqueEntries = !std::is_same_v<E, SchedTask> && !std::is_same_v<E, LoopTask>;

inline std::string duplicateText(std::string_view id) { return fmt::format("「{}」重复", id); }
inline std::string duplicateText(int64_t id) { return fmt::format("QQ号 {} 重复", id); }

// ---------------------------------------------------------------------------------------
// Refusals: "设置项「<label>」<why>".

std::string typeName(const OrderedJson& sample);
Error refusal(const Setting& s, std::string_view why);

template <typename T>
struct ListTraits {
    static constexpr bool kList = false;
    static constexpr bool kNullable = false;
    using Element = std::monostate;
};
template <typename E>
struct ListTraits<std::vector<E>> {
    static constexpr bool kList = true;
    static constexpr bool kNullable = false;
    using Element = E;
};
template <typename E>
struct ListTraits<std::optional<std::vector<E>>> {
    static constexpr bool kList = true;
    static constexpr bool kNullable = true;
    using Element = E;
};

// ---------------------------------------------------------------------------------------

template <typename T>
class Field final : public Setting {
    using Traits = ListTraits<T>;
    using Element = typename Traits::Element;

public:
    explicit Field(T GroupCfg::*member) : member_(member) {
        if constexpr (std::is_same_v<T, int64_t>) initialNumber_ = GroupCfg{}.*member;
    }

    T GroupCfg::*member() const { return member_; }

    void take(const Ints& r) {
        static_assert(std::is_same_v<T, int64_t>, "bounds belong to a number");
        ints = r;
    }
    void take(const Choice& r) {
        static_assert(std::is_same_v<T, std::string>, "allowed values belong to a text");
        choice = r;
    }
    void take(const Text& r) {
        static_assert(std::is_same_v<T, std::string>, "a text rule belongs to a text");
        text = r;
    }
    void take(const Chat& r) { chat = r; }
    void take(Legacy) { legacy = true; }
    void take(OmitEmpty) {
        static_assert(std::is_same_v<T, std::string>, "only a text is left out while empty");
        omitEmpty = true;
    }
    template <typename E>
    void take(const Each<E>& r) {
        static_assert(Traits::kList && std::is_same_v<Element, E>, "an entry check belongs to its list");
        each_ = r;
    }

    OrderedJson toJson(const GroupCfg& cfg) const override { return encode(cfg.*member_); }
    bool read(const Json& value, GroupCfg& cfg) const override { return decode(value, cfg.*member_); }
    bool isInitial(const GroupCfg& cfg) const override { return cfg.*member_ == GroupCfg{}.*member_; }

    Result<> apply(GroupCfg& cfg, const Json& value) const override {
        T v{};
        if constexpr (Traits::kList) {
            if (value.is_object()) return edit(cfg, value);
            if (value.is_array()) {
                if (value.size() > kMaxGroupListEntries) return tooMany(value.size());
                for (const auto& e : value)
                    if (e.is_null()) return refuse("含有空项");
            }
        }
        if constexpr (std::is_same_v<T, int64_t>) {
            // A whole number beyond 64 bits is above any bound.
            if (value.is_number_unsigned() && !jsonInt64(value)) v = std::numeric_limits<int64_t>::max();
            else if (!value.is_number_integer() || !decode(value, v)) return typeRefusal(value);
        } else if (!typeMatches(value) || !decode(value, v)) {
            return typeRefusal(value);
        }
        if (auto ok = check(v, 0); !ok) return ok;
        cfg.*member_ = std::move(v);
        return {};
    }

    Result<> copy(const GroupCfg& from, GroupCfg& to) const override {
        T v = from.*member_;
        if (!(v == GroupCfg{}.*member_))
            if (auto ok = check(v, 0); !ok) return ok;
        to.*member_ = std::move(v);
        return {};
    }

private:
    std::unexpected<Error> refuse(std::string_view why) const { return std::unexpected(refusal(*this, why)); }
    std::size_t most() const { return each_.most ? each_.most : kMaxGroupListEntries; }
    std::unexpected<Error> tooMany(std::size_t n) const {
        return refuse(fmt::format("最多 {} 项（收到 {} 项）", most(), n));
    }

    // The JSON kind a front-end sends for the member (a file is read more leniently).
    bool typeMatches(const Json& v) const {
        if constexpr (std::is_same_v<T, bool>) return v.is_boolean();
        else if constexpr (std::is_same_v<T, std::string>) return v.is_string();
        else if constexpr (Traits::kList) return v.is_array() || (Traits::kNullable && v.is_null());
        else return v.is_object() || v.is_null();
    }

    std::unexpected<Error> typeRefusal(const Json& value) const {
        if (Traits::kList && value.is_array()) return refuse("的内容类型不对");
        return refuse(fmt::format("需为{}（收到 {}）", typeName(encode(T{})), value.type_name()));
    }

    // Checks a value (and brings a number into its bounds); of a list, the entries from
    // `fresh` on one by one (those an edit added) and, for a whole new list, that no entry
    // repeats another.
    Result<> check(T& v, std::size_t fresh) const {
        if constexpr (std::is_same_v<T, int64_t>) {
            auto n = number(v);
            if (!n) return std::unexpected(n.error());
            v = *n;
        } else if constexpr (std::is_same_v<T, std::string>) {
            return textValue(v);
        } else if constexpr (Traits::kNullable) {
            if (v) return checkList(*v, fresh);
        } else if constexpr (Traits::kList) {
            return checkList(v, fresh);
        }
        return {};
    }

    Result<> checkList(const std::vector<Element>& list, std::size_t fresh) const {
        if (list.size() > most()) return tooMany(list.size());
        if (each_.check)
            for (std::size_t i = fresh; i < list.size(); ++i)
                if (std::string why = each_.check(list[i]); !why.empty()) return refuse(why);
        if constexpr (kUniqueEntries<Element>) {
            if (fresh == 0) {
                IdSet<IdOf<Element>> seen;
                for (const auto& e : list)
                    if (!seen.insert(idOf(e)).second) return refuse(duplicateText(idOf(e)));
            }
        }
        return {};
    }

    // The identity "remove" names: an entry as the list holds it, or its identity alone.
    template <typename E = Element>
    static std::optional<IdOf<E>> removeId(const Json& j, E& scratch) {
        using Id = IdOf<E>;
        if constexpr (ElementRecord<E>) {
            if (!j.is_object()) {
                if constexpr (std::is_same_v<Id, int64_t>) {
                    if (auto n = jsonInt64(j)) return *n;
                } else if constexpr (std::is_same_v<Id, std::string_view>) {
                    if (j.is_string()) return Id(j.get_ref<const std::string&>());
                }
                return std::nullopt;
            }
        }
        if (j.is_null() || !decode(j, scratch)) return std::nullopt;
        return idOf(scratch);
    }

    // {"add": […], "remove": […]}: removes the entries named, then appends the added ones
    // not there already (nor in the `alsoIn` list).
    Result<> edit(GroupCfg& cfg, const Json& value) const {
        for (const auto& [k, v] : value.items()) {
            if (k != "add" && k != "remove") return refuse(fmt::format("的修改只能含 add、remove（收到 {}）", k));
            if (!v.is_array()) return refuse(fmt::format("的 {} 需为列表", k));
        }
        std::vector<Element> added;
        if (auto it = value.find("add"); it != value.end()) {
            if (it->size() > kMaxGroupListEntries) return tooMany(it->size());
            added.resize(it->size());
            for (std::size_t i = 0; i < added.size(); ++i) {
                if ((*it)[i].is_null()) return refuse("含有空项");
                if (!decode((*it)[i], added[i])) return refuse("的内容类型不对");
            }
        }
        auto& target = cfg.*member_;
        std::vector<Element> list;
        if constexpr (Traits::kNullable) {
            if (target) list = std::move(*target);
        } else {
            list = std::move(target);
        }
        if (auto it = value.find("remove"); it != value.end() && !it->empty()) {
            std::vector<Element> scratch(it->size());
            IdSet<IdOf<Element>> gone;
            for (std::size_t i = 0; i < it->size(); ++i)
                if (auto id = removeId((*it)[i], scratch[i])) gone.insert(*id);
            std::erase_if(list, [&](const Element& e) { return gone.contains(idOf(e)); });
        }
        const std::size_t fresh = list.size();
        appendNew(cfg, list, added);
        // Only what was added is checked: the entries kept are the list's own.
        auto ok = checkList(list, fresh);
        target = std::move(list);
        return ok;
    }

    // Appends the entries whose identity neither the list, the `alsoIn` list nor an entry
    // added before holds. A few entries are looked up one by one, many through a set.
    void appendNew(const GroupCfg& cfg, std::vector<Element>& list, std::vector<Element>& added) const {
        const std::vector<Element>* other = each_.alsoIn ? &(cfg.*each_.alsoIn) : nullptr;
        auto holds = [](const std::vector<Element>& l, const IdOf<Element>& id) {
            return std::any_of(l.begin(), l.end(), [&](const Element& e) { return idOf(e) == id; });
        };
        if (added.size() <= 8) {
            for (auto& e : added) {
                if (holds(list, idOf(e)) || (other && holds(*other, idOf(e)))) continue;
                list.push_back(std::move(e));
            }
            return;
        }
        IdSet<IdOf<Element>> have;
        for (const auto& e : list) have.insert(idOf(e));
        if (other)
            for (const auto& e : *other) have.insert(idOf(e));
        std::vector<Element> kept;
        kept.reserve(added.size());  // the set keeps views into the kept entries
        for (auto& e : added)
            if (!have.contains(idOf(e))) {
                kept.push_back(std::move(e));
                have.insert(idOf(kept.back()));
            }
        list.reserve(list.size() + kept.size());
        for (auto& e : kept) list.push_back(std::move(e));
    }

    T GroupCfg::*member_;
    Each<Element> each_{};
};

}  // namespace orvinex::core::settings
