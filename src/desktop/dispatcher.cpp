#include "desktop/dispatcher.hpp"

#include <exception>

namespace orvinex::desktop {

namespace {

constexpr std::string_view kBadArgs = "参数错误";

// A typed argument; a kind that does not fit is reported, never converted.
struct Args {
    const Json& a;
    bool ok = true;

    std::string text(std::size_t i) {
        if (!a[i].is_string()) {
            ok = false;
            return {};
        }
        return a[i].get<std::string>();
    }
    int64_t integer(std::size_t i) {
        if (!a[i].is_number_integer()) {
            ok = false;
            return 0;
        }
        return a[i].get<int64_t>();
    }
    bool boolean(std::size_t i) {
        if (!a[i].is_boolean()) {
            ok = false;
            return false;
        }
        return a[i].get<bool>();
    }
    const Json& object(std::size_t i) {
        if (!a[i].is_object()) ok = false;
        return a[i];
    }
};

Result<OrderedJson> done(const Result<>& r) {
    if (!r) return std::unexpected(r.error());
    return OrderedJson(nullptr);
}

template <typename T>
OrderedJson list(const std::vector<T>& items) {
    OrderedJson out = OrderedJson::array();
    for (const auto& i : items) out.push_back(toJson(i));
    return out;
}

// The groups' operations: their answers are the panel's {"ok": …} objects, refusals
// included, so both front-ends read the same answers.
void bindGroupOperations(Dispatcher& d, Operations& ops) {
    auto notReady = [] { return OrderedJson{{"ok", false}, {"message", "引擎未就绪"}}; };
    d.add("ListGroups", 0, [&ops, notReady](const Json&) -> Result<OrderedJson> {
        auto* g = ops.groupAdmin();
        return g ? g->ListGroups() : notReady();
    });
    for (const char* name : {"GetGroup", "GroupStats"}) {
        const std::string op = name;
        d.add(op, 1, [&ops, notReady, op](const Json& a) -> Result<OrderedJson> {
            Args in{a};
            const int64_t group = in.integer(0);
            if (!in.ok) return fail("{}", kBadArgs);
            auto* g = ops.groupAdmin();
            if (!g) return notReady();
            return op == "GetGroup" ? g->GetGroup(group) : g->GroupStats(group);
        });
    }
    for (const char* name : {"SetGroup", "CopyGroup"}) {
        const std::string op = name;
        d.add(op, 2, [&ops, notReady, op](const Json& a) -> Result<OrderedJson> {
            Args in{a};
            const int64_t group = in.integer(0);
            const Json& body = in.object(1);
            if (!in.ok) return fail("{}", kBadArgs);
            auto* g = ops.groupAdmin();
            if (!g) return notReady();
            return op == "SetGroup" ? g->SetGroup(group, body, group::kViaWindow)
                                    : g->CopyGroup(group, body, group::kViaWindow);
        });
    }
}

}  // namespace

void Dispatcher::add(std::string name, std::size_t arity, Handler handler) {
    ops_[std::move(name)] = Entry{arity, std::move(handler)};
}

std::vector<std::string> Dispatcher::names() const {
    std::vector<std::string> out;
    for (const auto& [name, e] : ops_) out.push_back(name);
    return out;
}

Result<OrderedJson> Dispatcher::call(std::string_view name, const Json& args) const {
    auto it = ops_.find(name);
    if (it == ops_.end()) return fail("未知操作: {}", name);
    static const Json kNone = Json::array();
    const Json& list = args.is_null() ? kNone : args;
    if (!list.is_array() || list.size() != it->second.arity) return fail("{}", kBadArgs);
    try {
        return it->second.handler(list);
    } catch (const std::exception& e) {
        core::logErr("[异常]", "{}: {}", name, e.what());
    } catch (...) {
        core::logErr("[异常]", "{}: 未知异常", name);
    }
    return fail("操作失败，详情见运行日志");
}

Result<OrderedJson> Dispatcher::callMessage(std::string_view message) const {
    auto parsed = parseJson(message);
    if (!parsed || !parsed->is_object() || !parsed->contains("name") || !(*parsed)["name"].is_string())
        return fail("{}", kBadArgs);
    const Json& args = parsed->contains("args") ? (*parsed)["args"] : Json(nullptr);
    return call((*parsed)["name"].get<std::string>(), args);
}

void bindOperations(Dispatcher& d, Operations& ops) {
    auto bad = [] { return Result<OrderedJson>(fail("{}", kBadArgs)); };

    d.add("ListAccounts", 0, [&ops](const Json&) -> Result<OrderedJson> { return ops.ListAccounts(); });
    d.add("SaveAccount", 1, [&ops, bad](const Json& a) -> Result<OrderedJson> {
        Args in{a};
        const Json& dto = in.object(0);
        if (!in.ok) return bad();
        return done(ops.SaveAccount(dto));
    });
    for (const char* name : {"DeleteAccount", "UseAccount", "OffiDel"}) {
        const std::string op = name;
        d.add(op, 1, [&ops, bad, op](const Json& a) -> Result<OrderedJson> {
            Args in{a};
            const std::string arg = in.text(0);
            if (!in.ok) return bad();
            if (op == "DeleteAccount") return done(ops.DeleteAccount(arg));
            if (op == "UseAccount") return done(ops.UseAccount(arg));
            return done(ops.OffiDel(arg));
        });
    }
    d.add("GetConfig", 0, [&ops](const Json&) -> Result<OrderedJson> { return toJson(ops.GetConfig()); });
    d.add("SaveConfig", 1, [&ops, bad](const Json& a) -> Result<OrderedJson> {
        Args in{a};
        const Json& cfg = in.object(0);
        if (!in.ok) return bad();
        return done(ops.SaveConfig(core::panelConfigFromJson(cfg)));
    });
    d.add("GetSettings", 0, [&ops](const Json&) -> Result<OrderedJson> { return toJson(ops.GetSettings()); });
    d.add("SaveSettings", 1, [&ops, bad](const Json& a) -> Result<OrderedJson> {
        Args in{a};
        const Json& s = in.object(0);
        if (!in.ok) return bad();
        return done(ops.SaveSettings(core::settingsFromJson(s)));
    });
    d.add("ConnectBot", 0, [&ops](const Json&) -> Result<OrderedJson> { return toJson(ops.ConnectBot()); });
    d.add("DisconnectBot", 0, [&ops](const Json&) -> Result<OrderedJson> { return toJson(ops.DisconnectBot()); });
    d.add("GetWsState", 0, [&ops](const Json&) -> Result<OrderedJson> { return toJson(ops.GetWsState()); });
    d.add("TestConnection", 2, [&ops, bad](const Json& a) -> Result<OrderedJson> {
        Args in{a};
        const std::string url = in.text(0);
        const std::string token = in.text(1);
        if (!in.ok) return bad();
        return ops.TestConnection(url, token);
    });
    d.add("ReadLogs", 0, [&ops](const Json&) -> Result<OrderedJson> { return list(ops.ReadLogs()); });
    d.add("ReadOffiLogs", 0, [&ops](const Json&) -> Result<OrderedJson> { return list(ops.ReadOffiLogs()); });
    d.add("ClearLogs", 0, [&ops](const Json&) -> Result<OrderedJson> {
        ops.ClearLogs();
        return OrderedJson(nullptr);
    });
    d.add("ClearOffiLogs", 0, [&ops](const Json&) -> Result<OrderedJson> {
        ops.ClearOffiLogs();
        return OrderedJson(nullptr);
    });
    d.add("GetVersion", 0, [&ops](const Json&) -> Result<OrderedJson> { return OrderedJson(ops.GetVersion()); });
    d.add("GetDataFolder", 0, [&ops](const Json&) -> Result<OrderedJson> { return OrderedJson(ops.GetDataFolder()); });
    d.add("OffiList", 0, [&ops](const Json&) -> Result<OrderedJson> { return list(ops.OffiList()); });
    d.add("OffiAdd", 7, [&ops, bad](const Json& a) -> Result<OrderedJson> {
        Args in{a};
        const std::string appId = in.text(0), secret = in.text(1), token = in.text(2), proto = in.text(3),
                          host = in.text(4);
        const int64_t port = in.integer(5);
        const std::string path = in.text(6);
        if (!in.ok) return bad();
        return done(ops.OffiAdd(appId, secret, token, proto, host, port, path));
    });
    d.add("OffiToggle", 2, [&ops, bad](const Json& a) -> Result<OrderedJson> {
        Args in{a};
        const std::string appId = in.text(0);
        const bool on = in.boolean(1);
        if (!in.ok) return bad();
        return done(ops.OffiToggle(appId, on));
    });
    bindGroupOperations(d, ops);
    d.add("GroupActions", 3, [&ops, bad](const Json& a) -> Result<OrderedJson> {
        Args in{a};
        const int64_t group = in.integer(0), before = in.integer(1), limit = in.integer(2);
        if (!in.ok || group <= 0) return bad();
        return ops.GroupActions(group, before, limit);
    });
    d.add("UndoAction", 2, [&ops, bad](const Json& a) -> Result<OrderedJson> {
        Args in{a};
        const int64_t group = in.integer(0), n = in.integer(1);
        if (!in.ok || group <= 0 || n <= 0) return bad();
        return ops.UndoAction(group, n);
    });
}

}  // namespace orvinex::desktop
