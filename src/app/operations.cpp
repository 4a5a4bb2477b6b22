#include "app/operations.hpp"

#include "app/action_ops.hpp"
#include "app/app.hpp"
#include "app/group_ops.hpp"
#include "app/link_ops.hpp"
#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "offi/offi_mgr.hpp"
#include "web/web_server.hpp"

namespace orvinex::app {

namespace {

using core::ArgKind;
using core::Caller;
using core::OpArgs;
using Answer = Result<OrderedJson>;
using Handler = Answer (*)(App&, const OpArgs&, Caller);

constexpr ArgKind kText = ArgKind::Text;
constexpr ArgKind kInt = ArgKind::Integer;
constexpr ArgKind kBool = ArgKind::Boolean;
constexpr ArgKind kObject = ArgKind::Object;

// Passwords and tokens reach the panel only as this mask; the mask sent back means "keep
// the stored value".
constexpr std::string_view kMasked = "••••••";
std::string masked(const std::string& value) { return value.empty() ? std::string() : std::string(kMasked); }
void unmask(std::string& value, const std::string& stored) {
    if (trim(value) == kMasked) value = stored;
}

Answer done(const Result<>& r) {
    if (!r) return std::unexpected(r.error());
    return OrderedJson(nullptr);
}

template <typename T>
OrderedJson list(const std::vector<T>& items) {
    OrderedJson out = OrderedJson::array();
    for (const auto& i : items) out.push_back(toJson(i));
    return out;
}

std::string_view via(Caller c) { return c == Caller::Panel ? kViaPanel : kViaWindow; }

// ---- accounts ----

Answer listAccounts(App& app, const OpArgs&, Caller caller) {
    OrderedJson out = OrderedJson::array();
    for (auto a : app.accounts().list()) {
        if (caller == Caller::Panel) {
            a.token = masked(a.token);
            a.web_pass = masked(a.web_pass);
        }
        out.push_back(toJson(a));
    }
    return out;
}

Answer saveAccount(App& app, const OpArgs& in, Caller) {
    AccountDTO d = accountDtoFromJson(in.object(0));
    d.active = false;
    for (const auto& stored : app.accounts().list())
        if (stored.name == d.orig) {
            unmask(d.token, stored.token);
            unmask(d.web_pass, stored.web_pass);
        }
    return done(app.accounts().save(d));
}

Answer deleteAccount(App& app, const OpArgs& in, Caller) { return done(app.accounts().remove(in.text(0))); }
Answer useAccount(App& app, const OpArgs& in, Caller) { return done(app.accounts().use(in.text(0))); }

// ---- settings ----

Answer getConfig(App& app, const OpArgs&, Caller caller) {
    core::PanelConfig c = app.settings().panel();
    if (caller == Caller::Panel) {
        c.access_token = masked(c.access_token);
        c.web_pass = masked(c.web_pass);
    }
    return core::toJson(c);
}

Answer saveConfig(App& app, const OpArgs& in, Caller caller) {
    const Json& body = in.object(0);
    core::PanelConfig p;
    if (!readField(body, "ws_url", p.ws_url) || !readField(body, "access_token", p.access_token) ||
        !readField(body, "masters", p.masters) || !readField(body, "web_port", p.web_port) ||
        !readField(body, "web_pass", p.web_pass))
        return fail("参数错误");
    const core::PanelConfig stored = app.settings().panel();
    unmask(p.access_token, stored.access_token);
    unmask(p.web_pass, stored.web_pass);
    // The panel never changes its own port or password.
    if (caller == Caller::Panel) {
        p.web_port = stored.web_port;
        p.web_pass = stored.web_pass;
    }
    return done(app.settings().savePanel(p));
}

Answer getSettings(App& app, const OpArgs&, Caller caller) {
    core::SettingsDTO s = app.settings().music();
    if (caller == Caller::Panel) s.music_api_token = masked(s.music_api_token);
    return core::toJson(s);
}

Answer saveSettings(App& app, const OpArgs& in, Caller) {
    core::SettingsDTO s = core::settingsFromJson(in.object(0));
    unmask(s.music_api_token, app.settings().music().music_api_token);
    return done(app.settings().saveMusic(s));
}

// ---- the OneBot link ----

Answer connectBot(App& app, const OpArgs&, Caller) {
    if (!app.bot()) return toJson(onebot::WsResult{false, std::string(core::kNotReady)});
    return toJson(app.bot()->link().ConnectBot());
}

Answer disconnectBot(App& app, const OpArgs&, Caller) {
    if (!app.bot()) return toJson(onebot::WsResult{true, "当前未连接"});
    return toJson(app.bot()->link().DisconnectBot());
}

onebot::WsState wsState(App& app) {
    if (!app.bot()) return onebot::WsState{false, "未连接", "", 0};
    return app.bot()->link().GetWsState();
}

Answer getWsState(App& app, const OpArgs&, Caller) { return toJson(wsState(app)); }

Answer testGiven(App& app, const OpArgs& in, Caller) { return toJson(testConnection(app, in.text(0), in.text(1))); }

Answer testSaved(App& app, const OpArgs&, Caller) {
    auto [url, token] = app.settings().wsTarget();
    return toJson(testConnection(app, url, token));
}

// The state card of the panel: the link, how long the engine runs, the version and the
// panel's own port.
Answer panelState(App& app, const OpArgs&, Caller) {
    const onebot::WsState ws = wsState(app);
    std::string uptime;
    if (app.bot())
        uptime = web::durationText(std::chrono::round<std::chrono::seconds>(app.clock().now() - app.bot()->startAt()));
    auto [port, pass] = app.settings().webSettings();
    return OrderedJson{{"connected", ws.connected},   {"ws_text", ws.text},   {"ws_detail", ws.detail},
                       {"online_secs", ws.online_secs}, {"uptime", uptime},     {"version", ORVINEX_VERSION},
                       {"web_port", port},              {"web_enabled", port > 0 && !pass.empty()}};
}

// ---- logs ----

Answer readLogs(App& app, const OpArgs&, Caller) { return list(app.log().Snapshot()); }
Answer readOffiLogs(App& app, const OpArgs&, Caller) { return list(app.offiLog().Snapshot()); }

// The entries of a log ("offi": the official bots', any other: the main one) after a
// sequence number: {"logs": […], "last": the last number}.
Answer readLogsAfter(App& app, const OpArgs& in, Caller) {
    core::LogBuffer& log = in.text(0) == "offi" ? app.offiLog() : app.log();
    auto [entries, last] = log.SnapshotAfter(in.integer(1));
    return OrderedJson{{"logs", list(entries)}, {"last", last}};
}

Answer clearLogs(App& app, const OpArgs&, Caller) {
    app.log().Clear();
    app.emitLog(kInfo, "日志已清空");
    return OrderedJson(nullptr);
}

Answer clearOffiLogs(App& app, const OpArgs&, Caller) {
    app.offiLog().Clear();
    return OrderedJson(nullptr);
}

Answer getVersion(App&, const OpArgs&, Caller) { return OrderedJson(ORVINEX_VERSION); }

// ---- official bots: without the registry the list is empty and the others refuse ----

offi::OffiMgr* registry(App& app) { return app.bot() ? app.offi() : nullptr; }

Answer offiList(App& app, const OpArgs&, Caller) {
    offi::OffiMgr* mgr = registry(app);
    return mgr ? list(mgr->Snapshot()) : OrderedJson::array();
}

Answer offiAdd(App& app, const OpArgs& in, Caller) {
    offi::OffiMgr* mgr = registry(app);
    if (!mgr) return fail("{}", core::kNotReady);
    auto r = mgr->Add(in.text(0), in.text(1), in.text(2), in.text(3), in.text(4), in.integer(5), in.text(6));
    if (!r) logOLine(kError, "错误", "登录失败: {}", r.error());
    return done(r);
}

Answer offiDel(App& app, const OpArgs& in, Caller) {
    offi::OffiMgr* mgr = registry(app);
    if (!mgr) return fail("{}", core::kNotReady);
    return done(mgr->Del(in.text(0)));
}

Answer offiToggle(App& app, const OpArgs& in, Caller) {
    offi::OffiMgr* mgr = registry(app);
    if (!mgr) return fail("{}", core::kNotReady);
    return done(mgr->SetOn(in.text(0), in.boolean(1)));
}

// ---- groups: answers in the panel's {"ok": …} form, refusals included ----

Answer listGroups(App& app, const OpArgs&, Caller) { return GroupOps(app).ListGroups(); }
Answer getGroup(App& app, const OpArgs& in, Caller) { return GroupOps(app).GetGroup(in.integer(0)); }
Answer setGroup(App& app, const OpArgs& in, Caller c) { return GroupOps(app).SetGroup(in.integer(0), in.object(1), via(c)); }
Answer groupStats(App& app, const OpArgs& in, Caller) { return GroupOps(app).GroupStats(in.integer(0)); }
Answer copyGroup(App& app, const OpArgs& in, Caller c) {
    return GroupOps(app).CopyGroup(in.integer(0), in.object(1), via(c));
}

Answer groupActions(App& app, const OpArgs& in, Caller) {
    if (in.integer(0) <= 0) return fail("参数错误");
    return groupActionsJson(app.engine(), in.integer(0), in.integer(1), in.integer(2));
}

Answer undoAction(App& app, const OpArgs& in, Caller) {
    if (in.integer(0) <= 0 || in.integer(1) <= 0) return fail("参数错误");
    return undoActionJson(app.engine(), in.integer(0), in.integer(1));
}

struct Row {
    const char* name;
    std::vector<ArgKind> args;
    Handler handler;
};

}  // namespace

core::OpTable operationTable(App& app) {
    const Row rows[] = {
        {"ListAccounts", {}, listAccounts},
        {"SaveAccount", {kObject}, saveAccount},
        {"DeleteAccount", {kText}, deleteAccount},
        {"UseAccount", {kText}, useAccount},
        {"GetConfig", {}, getConfig},
        {"SaveConfig", {kObject}, saveConfig},
        {"GetSettings", {}, getSettings},
        {"SaveSettings", {kObject}, saveSettings},
        {"ConnectBot", {}, connectBot},
        {"DisconnectBot", {}, disconnectBot},
        {"GetWsState", {}, getWsState},
        {"PanelState", {}, panelState},
        {"TestConnection", {kText, kText}, testGiven},
        {"TestSavedConnection", {}, testSaved},
        {"ReadLogs", {}, readLogs},
        {"ReadOffiLogs", {}, readOffiLogs},
        {"ReadLogsAfter", {kText, kInt}, readLogsAfter},
        {"ClearLogs", {}, clearLogs},
        {"ClearOffiLogs", {}, clearOffiLogs},
        {"GetVersion", {}, getVersion},
        {"OffiList", {}, offiList},
        {"OffiAdd", {kText, kText, kText, kText, kText, kInt, kText}, offiAdd},
        {"OffiDel", {kText}, offiDel},
        {"OffiToggle", {kText, kBool}, offiToggle},
        {"ListGroups", {}, listGroups},
        {"GetGroup", {kInt}, getGroup},
        {"SetGroup", {kInt, kObject}, setGroup},
        {"GroupStats", {kInt}, groupStats},
        {"CopyGroup", {kInt, kObject}, copyGroup},
        {"GroupActions", {kInt, kInt, kInt}, groupActions},
        {"UndoAction", {kInt, kInt}, undoAction},
    };
    std::vector<core::Operation> ops;
    for (const Row& r : rows)
        ops.push_back({r.name, r.args, [&app, h = r.handler](const OpArgs& in, Caller c) { return h(app, in, c); }});
    return core::OpTable(std::move(ops));
}

}  // namespace orvinex::app
