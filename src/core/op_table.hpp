#pragma once
// The operations the front-ends call by name: one row each, with the kinds of its
// arguments and the handler that answers JSON. The window's page calls a row by its name,
// the remote panel serves the same rows under its URLs. A call whose arguments do not fit
// the row never reaches the handler; a fault inside one is caught, logged and answered as
// a failure.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orvinex::core {

enum class ArgKind { Text, Integer, Boolean, Object };

// Who calls: the operator's window or the remote panel (a browser elsewhere, which never
// gets a secret in the clear).
enum class Caller { Window, Panel };

// The arguments of one call, already checked against the row's kinds.
class OpArgs {
public:
    explicit OpArgs(const Json& list) : list_(list) {}
    std::string text(std::size_t i) const { return list_[i].get<std::string>(); }
    int64_t integer(std::size_t i) const { return list_[i].get<int64_t>(); }
    bool boolean(std::size_t i) const { return list_[i].get<bool>(); }
    const Json& object(std::size_t i) const { return list_[i]; }

private:
    const Json& list_;
};

struct Operation {
    using Handler = std::function<Result<OrderedJson>(const OpArgs& args, Caller caller)>;
    std::string name;
    std::vector<ArgKind> args;
    Handler handler;
};

// The refusal of an operation that needs the engine before start-up has built it.
inline constexpr std::string_view kNotReady = "引擎未就绪，请重启面板";
// Arguments that do not fit an operation: "参数错误", or "参数错误：<field> 应为<what>"
// for a field of an object argument (the panel answers these with 400).
inline constexpr std::string_view kBadArgs = "参数错误";
Error badField(std::string_view field, std::string_view want);
bool isBadArgs(const Error& e);

class OpTable {
public:
    OpTable() = default;
    explicit OpTable(std::vector<Operation> rows);

    bool has(std::string_view name) const;
    // Whether `args` (a JSON array; null counts as none) fits the row's kinds.
    bool accepts(std::string_view name, const Json& args) const;
    Result<OrderedJson> call(std::string_view name, const Json& args, Caller caller) const;
    // A page message {"name": …, "args": […]}.
    Result<OrderedJson> callMessage(std::string_view message, Caller caller) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, Operation, std::less<>> rows_;
};

}  // namespace orvinex::core
