#include "core/op_table.hpp"

#include <exception>

#include "core/log.hpp"

namespace orvinex::core {

namespace {

bool fits(ArgKind kind, const Json& v) {
    switch (kind) {
        case ArgKind::Text: return v.is_string();
        case ArgKind::Integer: return v.is_number_integer();
        case ArgKind::Boolean: return v.is_boolean();
        case ArgKind::Object: return v.is_object();
    }
    return false;
}

const Json& argList(const Json& args) {
    static const Json kNone = Json::array();
    return args.is_null() ? kNone : args;
}

}  // namespace

Error badField(std::string_view field, std::string_view want) {
    return Error(fmt::format("{}：{} 应为{}", kBadArgs, field, want), Error(std::string(kBadArgs)));
}

bool isBadArgs(const Error& e) { return e.is(kBadArgs); }

OpTable::OpTable(std::vector<Operation> rows) {
    for (auto& row : rows) {
        std::string name = row.name;
        rows_[std::move(name)] = std::move(row);
    }
}

bool OpTable::has(std::string_view name) const { return rows_.find(name) != rows_.end(); }

bool OpTable::accepts(std::string_view name, const Json& args) const {
    auto it = rows_.find(name);
    if (it == rows_.end()) return false;
    const Json& list = argList(args);
    const auto& kinds = it->second.args;
    if (!list.is_array() || list.size() != kinds.size()) return false;
    for (std::size_t i = 0; i < kinds.size(); ++i)
        if (!fits(kinds[i], list[i])) return false;
    return true;
}

Result<OrderedJson> OpTable::call(std::string_view name, const Json& args, Caller caller) const {
    auto it = rows_.find(name);
    if (it == rows_.end()) return fail("未知操作: {}", name);
    if (!accepts(name, args)) return fail("{}", kBadArgs);
    try {
        return it->second.handler(OpArgs(argList(args)), caller);
    } catch (const std::exception& e) {
        logErr("[异常]", "{}: {}", name, e.what());
    } catch (...) {
        logErr("[异常]", "{}: 未知异常", name);
    }
    return fail("操作失败，详情见运行日志");
}

Result<OrderedJson> OpTable::callMessage(std::string_view message, Caller caller) const {
    auto parsed = parseJson(message);
    if (!parsed || !parsed->is_object() || !parsed->contains("name") || !(*parsed)["name"].is_string())
        return fail("{}", kBadArgs);
    const Json& args = parsed->contains("args") ? (*parsed)["args"] : Json(nullptr);
    return call((*parsed)["name"].get<std::string>(), args, caller);
}

std::vector<std::string> OpTable::names() const {
    std::vector<std::string> out;
    for (const auto& [name, row] : rows_) out.push_back(name);
    return out;
}

}  // namespace orvinex::core
