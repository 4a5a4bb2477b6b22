#include "base/json_fields.hpp"

#include <cmath>
#include <limits>

#include "base/strings.hpp"

namespace orvinex {

namespace {
const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

std::unexpected<Error> typeError(std::string_view key, const Json& v, std::string_view want) {
    return fail("json: cannot unmarshal {} into field {} of type {}", v.type_name(), key, want);
}

bool isNull(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_null();
}

template <typename T, typename Conv>
Result<> readList(const Json& obj, std::string_view key, std::vector<T>& out, std::string_view want, Conv conv) {
    if (obj.is_object() && isNull(obj, key)) {
        out.clear();
        return {};
    }
    const Json* v = member(obj, key);
    if (!v) return {};
    if (!v->is_array()) return typeError(key, *v, want);
    std::vector<T> list;
    list.reserve(v->size());
    for (const auto& item : *v) {
        auto x = conv(item);
        if (!x) return typeError(key, item, want);
        list.push_back(std::move(*x));
    }
    out = std::move(list);
    return {};
}

std::optional<std::string> asString(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}
}  // namespace

std::string textField(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<int64_t> jsonInt64(const Json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}

std::optional<int64_t> lenientInt64(const Json& v, Fraction fraction) {
    if (v.is_number_integer()) return jsonInt64(v);
    if (v.is_number_float()) {
        const double d = v.get<double>();
        const double whole = std::trunc(d);
        if (fraction == Fraction::Refuse && whole != d) return std::nullopt;
        // -2^63 is the lowest int64; 2^63 is the first double above the highest (and NaN fails both).
        if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) return std::nullopt;
        return static_cast<int64_t>(whole);
    }
    if (v.is_string()) return parseInt64(trimView(v.get_ref<const std::string&>()));
    return std::nullopt;
}

Result<> readField(const Json& obj, std::string_view key, std::string& out) {
    const Json* v = member(obj, key);
    if (!v) return {};
    if (!v->is_string()) return typeError(key, *v, "string");
    out = v->get<std::string>();
    return {};
}

Result<> readField(const Json& obj, std::string_view key, bool& out) {
    const Json* v = member(obj, key);
    if (!v) return {};
    if (!v->is_boolean()) return typeError(key, *v, "bool");
    out = v->get<bool>();
    return {};
}

Result<> readField(const Json& obj, std::string_view key, int64_t& out) {
    const Json* v = member(obj, key);
    if (!v) return {};
    auto x = jsonInt64(*v);
    if (!x) return typeError(key, *v, "int64");
    out = *x;
    return {};
}

Result<> readField(const Json& obj, std::string_view key, int& out) {
    const Json* v = member(obj, key);
    if (!v) return {};
    auto x = jsonInt64(*v);
    if (!x || *x < std::numeric_limits<int>::min() || *x > std::numeric_limits<int>::max())
        return typeError(key, *v, "int");
    out = static_cast<int>(*x);
    return {};
}

Result<> readField(const Json& obj, std::string_view key, std::vector<int64_t>& out) {
    return readList(obj, key, out, "[]int64", jsonInt64);
}

Result<> readField(const Json& obj, std::string_view key, std::vector<std::string>& out) {
    return readList(obj, key, out, "[]string", asString);
}

Result<> readField(const Json& obj, std::string_view key, std::optional<std::vector<int64_t>>& out) {
    if (obj.is_object() && isNull(obj, key)) {
        out.reset();
        return {};
    }
    if (!member(obj, key)) return {};
    std::vector<int64_t> list;
    if (auto r = readField(obj, key, list); !r) return r;
    out = std::move(list);
    return {};
}

Result<> readField(const Json& obj, std::string_view key, std::optional<std::vector<std::string>>& out) {
    if (obj.is_object() && isNull(obj, key)) {
        out.reset();
        return {};
    }
    if (!member(obj, key)) return {};
    std::vector<std::string> list;
    if (auto r = readField(obj, key, list); !r) return r;
    out = std::move(list);
    return {};
}

}  // namespace orvinex
