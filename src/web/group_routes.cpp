// The panel's calls on the groups' settings: the same operations the window's page calls,
// answered in the panel's JSON form.
//   GET  /api/groups                 the joined groups
//   GET  /api/groups/<id>            one group's record
//   POST /api/groups/<id>            a partial record
//   GET  /api/groups/<id>/stats      rankings, check-ins, invites
//   POST /api/groups/<id>/copy       {"keys": […], "to": […]}

#include "web/web_server.hpp"

#include "base/strings.hpp"

namespace orvinex::web {

using platform::ServerRequest;
using platform::ServerResponse;

namespace {

ServerResponse answer(int status, const OrderedJson& value) {
    ServerResponse r = ServerResponse::json(status, dumpCompact(value) + "\n");
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

ServerResponse error(int status, std::string_view message) {
    return answer(status, OrderedJson{{"ok", false}, {"message", message}});
}

// "/api/groups/<id>[/<what>]" → the group number and what follows it.
bool splitPath(std::string_view path, int64_t& group, std::string_view& rest) {
    std::string_view tail = path.substr(std::string_view("/api/groups/").size());
    const std::size_t slash = tail.find('/');
    const std::string_view number = tail.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : tail.substr(slash + 1);
    if (number.empty() || number.size() > 18 || number.front() == '0') return false;
    for (char c : number)
        if (c < '0' || c > '9') return false;
    auto n = parseInt64(number);
    if (!n) return false;
    group = *n;
    return true;
}

}  // namespace

ServerResponse WebServer::handleGroups(const ServerRequest& req) {
    group::GroupAdmin* groups = app_.groupAdmin();
    if (!groups) return error(503, "引擎未就绪");
    const bool get = req.method == "GET" || req.method == "HEAD";
    if (req.path == "/api/groups") {
        if (!get) return error(405, "方法不允许");
        return answer(200, groups->ListGroups());
    }
    int64_t group = 0;
    std::string_view rest;
    if (!splitPath(req.path, group, rest)) return error(404, "没有这个群号");
    auto body = [&]() -> std::optional<Json> {
        auto parsed = parseJson(req.body);
        if (!parsed || !parsed->is_object()) return std::nullopt;
        return std::move(*parsed);
    };
    if (rest.empty()) {
        if (get) return answer(200, groups->GetGroup(group));
        if (req.method != "POST") return error(405, "方法不允许");
        auto patch = body();
        if (!patch) return error(400, "参数错误");
        return answer(200, groups->SetGroup(group, *patch, group::kViaPanel));
    }
    if (rest == "stats") {
        if (!get) return error(405, "方法不允许");
        return answer(200, groups->GroupStats(group));
    }
    if (rest == "copy") {
        if (req.method != "POST") return error(405, "方法不允许");
        auto request = body();
        if (!request) return error(400, "参数错误");
        return answer(200, groups->CopyGroup(group, *request, group::kViaPanel));
    }
    return error(404, "没有这个接口");
}

}  // namespace orvinex::web
