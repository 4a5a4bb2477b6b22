#include "app/save_fields.hpp"

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "core/op_table.hpp"

namespace orvinex::app {

const Json* SaveFields::given(std::string_view key) const {
    if (!refusal_) return nullptr;
    auto it = body_.find(key);
    return it == body_.end() || it->is_null() ? nullptr : &*it;
}

bool SaveFields::has(std::string_view key) const {
    auto it = body_.find(key);
    return it != body_.end() && !it->is_null();
}

void SaveFields::refuse(std::string_view key, std::string_view want) {
    if (refusal_) refusal_ = std::unexpected(core::badField(key, want));
}

SaveFields& SaveFields::text(std::string_view key, std::string& out) {
    if (const Json* v = given(key)) {
        if (v->is_string()) out = v->get<std::string>();
        else refuse(key, "文本");
    }
    return *this;
}

SaveFields& SaveFields::port(std::string_view key, std::string& out) {
    const Json* v = given(key);
    if (!v) return *this;
    std::optional<int64_t> n;
    if (v->is_string()) {
        const std::string t = trim(v->get<std::string>());
        if (t.empty()) {
            out.clear();
            return *this;
        }
        n = t.find_first_not_of("0123456789") == std::string::npos && t.size() <= 18 ? parseInt64(t) : std::nullopt;
    } else {
        n = jsonInt64(*v);
    }
    if (!n) refuse(key, "数字");
    else if (*n < 0 || *n > 65535) refuse(key, " 0-65535 之间的数字");
    else out = *n == 0 ? std::string() : std::to_string(*n);
    return *this;
}

SaveFields& SaveFields::integer(std::string_view key, int64_t& out) {
    if (const Json* v = given(key)) {
        if (auto n = jsonInt64(*v)) out = *n;
        else refuse(key, "数字");
    }
    return *this;
}

SaveFields& SaveFields::boolean(std::string_view key, bool& out) {
    if (const Json* v = given(key)) {
        if (v->is_boolean()) out = v->get<bool>();
        else refuse(key, " true 或 false");
    }
    return *this;
}

SaveFields& SaveFields::numbers(std::string_view key, std::string& out) {
    const Json* v = given(key);
    if (!v) return *this;
    if (v->is_string()) {
        out = v->get<std::string>();
        return *this;
    }
    if (!v->is_array()) {
        refuse(key, "文本");
        return *this;
    }
    std::string joined;
    for (const auto& item : *v) {
        auto n = jsonInt64(item);
        if (!n) {
            refuse(key, "文本");
            return *this;
        }
        joined += (joined.empty() ? "" : "、") + std::to_string(*n);
    }
    out = joined;
    return *this;
}

}  // namespace orvinex::app
