#include "web/panel_routes.hpp"

#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "web/web_server.hpp"

namespace orvinex::web {

using platform::ServerRequest;
using platform::ServerResponse;

namespace {

constexpr std::string_view kGroupsPrefix = "/api/groups/";

ServerResponse badRequest() { return jsonRefusal(400, "参数错误"); }

// A request on a kept path, as its row reads it.
struct PathCall {
    const ServerRequest& req;
    std::vector<int64_t> numbers;  // the "{n}" parts of the path
    Json body;                     // the body, for rows that read one (a JSON object)
};

// What a row calls: an operation and its arguments, or a refusal answered at once.
struct Plan {
    std::string op;
    Json args = Json::array();
    std::optional<ServerResponse> refused;
};

Plan refuse(ServerResponse r) { return Plan{{}, Json::array(), std::move(r)}; }

// How a row turns the operation's result into its answer.
enum class Shape {
    AsIs,     // the result is the answer ({"ok": …} already)
    Keyed,    // {"ok": true, <text>: result}
    Merged,   // {"ok": true, …the result's keys}
    Message,  // {"ok": true, "message": <text>}
    Outcome,  // {"ok": result.success, "message": result.message}
    Done,     // {"ok": true}
    Bots,     // {"ok": true, "bots": the official bots afterwards}
};

struct Route {
    std::string_view pattern;  // "{n}" stands for a positive decimal number
    std::string_view method;   // "GET" (HEAD too), "POST", or "*" for any
    bool body;                 // the body must be a JSON object
    Plan (*plan)(const PathCall&);
    Shape shape;
    std::string_view text = {};
};

std::optional<int64_t> positiveNumber(std::string_view text) {
    if (text.empty() || text.size() > 18 || text.front() == '0') return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    return parseInt64(text);
}

// The numbers of a path that fits the pattern, or none.
std::optional<std::vector<int64_t>> match(std::string_view pattern, std::string_view path) {
    std::vector<int64_t> numbers;
    while (true) {
        const std::size_t hole = pattern.find("{n}");
        if (hole == std::string_view::npos) {
            if (pattern != path) return std::nullopt;
            return numbers;
        }
        if (path.substr(0, hole) != pattern.substr(0, hole)) return std::nullopt;
        path.remove_prefix(hole);
        pattern.remove_prefix(hole + 3);
        const std::size_t end = path.find('/');
        auto n = positiveNumber(path.substr(0, end));
        if (!n) return std::nullopt;
        numbers.push_back(*n);
        path.remove_prefix(end == std::string_view::npos ? path.size() : end);
    }
}

Plan accountAction(const PathCall& c) {
    std::string action, name;
    if (!readField(c.body, "action", action) || !readField(c.body, "name", name)) return refuse(badRequest());
    Json item = c.body.contains("item") ? c.body["item"] : Json();
    if (!item.is_null() && !item.is_object()) return refuse(badRequest());
    if (item.is_null()) item = Json::object();
    if (action == "save") return Plan{"SaveAccount", Json::array({item})};
    if (action == "delete") return Plan{"DeleteAccount", Json::array({name})};
    if (action == "use") return Plan{"UseAccount", Json::array({name})};
    return refuse(jsonRefusal(400, "未知操作"));
}

// A field of a request that is not an object's argument: named when of the wrong type.
template <typename T>
std::optional<ServerResponse> field(const Json& body, std::string_view key, T& out, std::string_view want) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (it->is_string() && std::is_same_v<T, std::string>) out = it->template get<T>();
    else if (it->is_boolean() && std::is_same_v<T, bool>) out = it->template get<T>();
    else return jsonRefusal(400, core::badField(key, want).message());
    return std::nullopt;
}

// An official bot: "add" logs one in (the fields it names change a known one), "del"
// deletes, "toggle" starts or stops it ("on" missing: it stays as it is).
Plan offiAction(const PathCall& c) {
    std::string action, appId;
    bool on = false;
    if (auto bad = field(c.body, "action", action, "文本")) return refuse(std::move(*bad));
    if (action == "add") return Plan{"OffiSave", Json::array({c.body})};
    if (auto bad = field(c.body, "app_id", appId, "文本")) return refuse(std::move(*bad));
    if (action == "del") return Plan{"OffiDel", Json::array({appId})};
    if (action != "toggle") return refuse(jsonRefusal(400, "未知操作"));
    if (auto bad = field(c.body, "on", on, " true 或 false")) return refuse(std::move(*bad));
    if (!c.body.contains("on") || c.body["on"].is_null()) return Plan{"OffiList"};
    return Plan{"OffiToggle", Json::array({appId, on})};
}

Plan logsAfter(const PathCall& c) {
    // An unreadable number reads from the start.
    auto after = parseInt64(queryValue(c.req.query, "after")).value_or(0);
    return Plan{"ReadLogsAfter", Json::array({queryValue(c.req.query, "ch"), after})};
}

Plan groupActions(const PathCall& c) {
    int64_t before = 0, limit = 20;
    if (const std::string b = queryValue(c.req.query, "before"); !b.empty() && b != "0") {
        auto v = positiveNumber(b);
        if (!v) return refuse(badRequest());
        before = *v;
    }
    if (const std::string l = queryValue(c.req.query, "limit"); !l.empty()) {
        auto v = positiveNumber(l);
        if (!v) return refuse(badRequest());
        limit = *v;
    }
    return Plan{"GroupActions", Json::array({c.numbers[0], before, limit})};
}

template <const char* kName>
Plan plain(const PathCall&) {
    return Plan{kName};
}

constexpr char kPanelState[] = "PanelState";
constexpr char kGetConfig[] = "GetConfig";
constexpr char kListAccounts[] = "ListAccounts";
constexpr char kConnectBot[] = "ConnectBot";
constexpr char kDisconnectBot[] = "DisconnectBot";
constexpr char kTestSaved[] = "TestSavedConnection";
constexpr char kClearLogs[] = "ClearLogs";
constexpr char kOffiList[] = "OffiList";
constexpr char kListGroups[] = "ListGroups";

const Route kRoutes[] = {
    {"/api/state", "*", false, plain<kPanelState>, Shape::Merged},
    {"/api/config", "GET", false, plain<kGetConfig>, Shape::Keyed, "config"},
    {"/api/config", "POST", true, [](const PathCall& c) { return Plan{"SaveConfig", Json::array({c.body})}; },
     Shape::Message, "配置已保存"},
    {"/api/accounts", "GET", false, plain<kListAccounts>, Shape::Keyed, "accounts"},
    {"/api/accounts", "POST", true, accountAction, Shape::Message, "操作成功"},
    {"/api/logs", "*", false, logsAfter, Shape::Merged},
    {"/api/connect", "POST", false, plain<kConnectBot>, Shape::Outcome},
    {"/api/disconnect", "POST", false, plain<kDisconnectBot>, Shape::Outcome},
    {"/api/test", "POST", false, plain<kTestSaved>, Shape::Outcome},
    {"/api/clearlogs", "POST", false, plain<kClearLogs>, Shape::Done},
    {"/api/offi", "GET", false, plain<kOffiList>, Shape::Keyed, "bots"},
    {"/api/offi", "POST", true, offiAction, Shape::Bots},
    {"/api/groups", "GET", false, plain<kListGroups>, Shape::AsIs},
    {"/api/groups/{n}", "GET", false, [](const PathCall& c) { return Plan{"GetGroup", Json::array({c.numbers[0]})}; },
     Shape::AsIs},
    {"/api/groups/{n}", "POST", true,
     [](const PathCall& c) { return Plan{"SetGroup", Json::array({c.numbers[0], c.body})}; }, Shape::AsIs},
    {"/api/groups/{n}/stats", "GET", false,
     [](const PathCall& c) { return Plan{"GroupStats", Json::array({c.numbers[0]})}; }, Shape::AsIs},
    {"/api/groups/{n}/copy", "POST", true,
     [](const PathCall& c) { return Plan{"CopyGroup", Json::array({c.numbers[0], c.body})}; }, Shape::AsIs},
    {"/api/groups/{n}/actions", "GET", false, groupActions, Shape::AsIs},
    {"/api/groups/{n}/actions/{n}/undo", "POST", false,
     [](const PathCall& c) { return Plan{"UndoAction", Json::array({c.numbers[0], c.numbers[1]})}; }, Shape::AsIs},
};

bool methodFits(std::string_view want, std::string_view method) {
    return want == "*" || want == method || (want == "GET" && method == "HEAD");
}

ServerResponse shaped(const core::OpTable& ops, const Route& route, const Result<OrderedJson>& r) {
    if (!r) {
        // The official bots' registry is part of the engine: without it the call is not served.
        if (route.shape == Shape::Bots && r.error().message() == core::kNotReady)
            return jsonRefusal(503, "引擎未就绪");
        if (core::isBadArgs(r.error())) return jsonRefusal(400, r.error().message());
        return jsonAnswer(200, OrderedJson{{"ok", false}, {"message", r.error().message()}});
    }
    OrderedJson out{{"ok", true}};
    switch (route.shape) {
        case Shape::AsIs: return jsonAnswer(200, *r);
        case Shape::Keyed: out[std::string(route.text)] = *r; break;
        case Shape::Merged:
            for (const auto& [key, value] : r->items()) out[key] = value;
            break;
        case Shape::Message: out["message"] = route.text; break;
        case Shape::Outcome:
            out = OrderedJson{{"ok", r->value("success", false)}, {"message", r->value("message", "")}};
            break;
        case Shape::Done: break;
        case Shape::Bots: out["bots"] = ops.call("OffiList", Json::array(), core::Caller::Panel).value_or(OrderedJson::array()); break;
    }
    return jsonAnswer(200, out);
}

ServerResponse answerRoute(const core::OpTable& ops, const ServerRequest& req) {
    bool pathKnown = false;
    for (const Route& route : kRoutes) {
        auto numbers = match(route.pattern, req.path);
        if (!numbers) continue;
        pathKnown = true;
        if (!methodFits(route.method, req.method)) continue;
        PathCall call{req, std::move(*numbers), Json()};
        if (route.body) {
            auto parsed = parseJson(req.body);
            if (!parsed || !parsed->is_object()) return badRequest();
            call.body = std::move(*parsed);
        }
        Plan plan = route.plan(call);
        if (plan.refused) return std::move(*plan.refused);
        return shaped(ops, route, ops.call(plan.op, plan.args, core::Caller::Panel));
    }
    if (pathKnown) return jsonRefusal(405, "方法不允许");
    return jsonRefusal(404, "没有这个接口");
}

// POST /api/op/<name> with the arguments as a JSON array.
ServerResponse answerByName(const core::OpTable& ops, const ServerRequest& req) {
    const std::string_view name = std::string_view(req.path).substr(kOpPrefix.size());
    if (!ops.has(name)) return jsonRefusal(404, fmt::format("未知操作: {}", name));
    if (req.method != "POST") return jsonRefusal(405, "方法不允许");
    Json args = Json::array();
    if (!trimView(req.body).empty()) {
        auto parsed = parseJson(req.body);
        if (!parsed) return badRequest();
        args = std::move(*parsed);
    }
    if (!ops.accepts(name, args)) return badRequest();
    auto r = ops.call(name, args, core::Caller::Panel);
    if (!r) return jsonRefusal(core::isBadArgs(r.error()) ? 400 : 200, r.error().message());
    return jsonAnswer(200, OrderedJson{{"ok", true}, {"result", std::move(*r)}});
}

}  // namespace

ServerResponse jsonAnswer(int status, const OrderedJson& value) {
    ServerResponse r = ServerResponse::json(status, dumpCompact(value) + "\n");
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

ServerResponse jsonRefusal(int status, std::string_view message) {
    return jsonAnswer(status, OrderedJson{{"ok", false}, {"message", message}});
}

bool isCallPath(std::string_view path) {
    if (path.starts_with(kOpPrefix) || path == "/api/groups" || path.starts_with(kGroupsPrefix)) return true;
    for (const Route& route : kRoutes)
        if (match(route.pattern, path)) return true;
    return false;
}

ServerResponse answerCall(const core::OpTable& ops, const ServerRequest& req) {
    if (req.path.starts_with(kOpPrefix)) return answerByName(ops, req);
    return answerRoute(ops, req);
}

}  // namespace orvinex::web
