// The panel's calls on the action record of a group:
//   GET  /api/groups/<id>/actions?before=<n>&limit=<k>
//   POST /api/groups/<id>/actions/<n>/undo

#include <optional>
#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "web/web_server.hpp"

namespace orvinex::web {

using platform::ServerRequest;
using platform::ServerResponse;

namespace {

struct ActionsPath {
    int64_t group = 0;
    std::optional<int64_t> undo;  // the entry of an undo call
};

constexpr std::string_view kPrefix = "/api/groups/";

std::optional<int64_t> positiveNumber(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    auto v = parseInt64(text);
    if (!v || *v <= 0) return std::nullopt;
    return v;
}

std::optional<ActionsPath> parsePath(std::string_view path) {
    if (!path.starts_with(kPrefix)) return std::nullopt;
    std::string_view rest = path.substr(kPrefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto group = positiveNumber(rest.substr(0, slash));
    if (!group) return std::nullopt;
    rest = rest.substr(slash);
    if (rest == "/actions") return ActionsPath{*group, std::nullopt};
    constexpr std::string_view kActions = "/actions/";
    constexpr std::string_view kUndo = "/undo";
    if (!rest.starts_with(kActions) || !rest.ends_with(kUndo) || rest.size() <= kActions.size() + kUndo.size())
        return std::nullopt;
    auto n = positiveNumber(rest.substr(kActions.size(), rest.size() - kActions.size() - kUndo.size()));
    if (!n) return std::nullopt;
    return ActionsPath{*group, *n};
}

ServerResponse answer(int status, const OrderedJson& value) {
    ServerResponse r = ServerResponse::json(status, dumpCompact(value) + "\n");
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

ServerResponse failed(int status, std::string_view message) {
    return answer(status, OrderedJson{{"ok", false}, {"message", message}});
}

}  // namespace

bool isGroupActionsPath(std::string_view path) { return parsePath(path).has_value(); }

ServerResponse WebServer::handleGroupActions(const ServerRequest& req) {
    auto p = parsePath(req.path);
    if (!p) return failed(404, "未知接口");
    if (p->undo) {
        if (req.method != "POST") return failed(405, "方法不允许");
        return answer(200, app_.undoAction(p->group, *p->undo));
    }
    if (req.method != "GET") return failed(405, "方法不允许");
    int64_t before = 0, limit = 20;
    if (const std::string b = queryValue(req.query, "before"); !b.empty() && b != "0") {
        auto v = positiveNumber(b);
        if (!v) return failed(400, "参数错误");
        before = *v;
    }
    if (const std::string l = queryValue(req.query, "limit"); !l.empty()) {
        auto v = positiveNumber(l);
        if (!v) return failed(400, "参数错误");
        limit = *v;
    }
    return answer(200, app_.groupActions(p->group, before, limit));
}

}  // namespace orvinex::web
