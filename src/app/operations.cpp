#include "app/operations.hpp"

#include "app/action_ops.hpp"
#include "app/app.hpp"
#include "app/group_ops.hpp"
#include "app/link_ops.hpp"
#include "app/save_fields.hpp"
#include "group/confirm.hpp"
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

// The fields named change the account `orig` names (a new one when empty); the others keep
// what is stored.
Answer saveAccount(App& app, const OpArgs& in, Caller) {
    const Json& body = in.object(0);
    std::string orig;
    if (auto r = SaveFields(body).text("orig", orig).result(); !r) return std::unexpected(r.error());
    AccountDTO d;
    for (const auto& stored : app.accounts().list())
        if (!orig.empty() && stored.name == orig) d = stored;
    AccountDTO given = d;
    SaveFields f(body);
    f.text("name", d.name).text("ws_url", d.ws_url).text("token", d.token).numbers("masters", d.masters);
    f.port("web_port", d.web_port).text("web_pass", d.web_pass);
    if (auto r = f.result(); !r) return std::unexpected(r.error());
    unmask(d.token, given.token);
    unmask(d.web_pass, given.web_pass);
    d.orig = orig;
    d.active = false;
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

// The fields named change; the others keep what is stored.
Answer saveConfig(App& app, const OpArgs& in, Caller caller) {
    const core::PanelConfig stored = app.settings().panel();
    core::PanelConfig p = stored;
    SaveFields f(in.object(0));
    f.text("ws_url", p.ws_url).text("access_token", p.access_token).numbers("masters", p.masters);
    f.port("web_port", p.web_port).text("web_pass", p.web_pass);
    if (auto r = f.result(); !r) return std::unexpected(r.error());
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
    const core::SettingsDTO stored = app.settings().music();
    core::SettingsDTO s = stored;
    SaveFields f(in.object(0));
    f.text("music_api_url", s.music_api_url).text("music_api_token", s.music_api_token);
    f.text("music_sign_url", s.music_sign_url).text("music_sign", s.music_sign);
    if (auto r = f.result(); !r) return std::unexpected(r.error());
    unmask(s.music_api_token, stored.music_api_token);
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

// The state card of the panel: the link, how long the engine runs, the version, the
// panel's own port, and the actions answered "ok" since start: confirmed, and without effect.
Answer panelState(App& app, const OpArgs&, Caller) {
    const onebot::WsState ws = wsState(app);
    std::string uptime;
    if (app.bot())
        uptime = web::durationText(std::chrono::round<std::chrono::seconds>(app.clock().now() - app.bot()->startAt()));
    auto [port, pass] = app.settings().webSettings();
    group::Engine* eng = app.engine();
    return OrderedJson{{"connected", ws.connected},   {"ws_text", ws.text},   {"ws_detail", ws.detail},
                       {"online_secs", ws.online_secs}, {"uptime", uptime},     {"version", ORVINEX_VERSION},
                       {"web_port", port},              {"web_enabled", port > 0 && !pass.empty()},
                       {"confirmed", eng ? eng->confirmations().confirmed() : 0},
                       {"unconfirmed", eng ? eng->confirmations().unconfirmed() : 0}};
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
// The folder the program keeps its files in (the window's About view names it).
Answer getDataFolder(App& app, const OpArgs&, Caller) {
    return OrderedJson(std::filesystem::absolute(app.baseDir()).lexically_normal().string());
}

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

// An official bot's login from an object: the fields named change the bot of that AppID (a
// new one when there is none); the others keep what is stored.
Answer offiSave(App& app, const OpArgs& in, Caller) {
    offi::OffiMgr* mgr = registry(app);
    if (!mgr) return fail("{}", core::kNotReady);
    const Json& body = in.object(0);
    std::string appId;
    if (auto r = SaveFields(body).text("app_id", appId).result(); !r) return std::unexpected(r.error());
    offi::OffiCfg c = mgr->configOf(trim(appId)).value_or(offi::OffiCfg{});
    SaveFields f(body);
    f.text("client_secret", c.Secret).text("token", c.Token).text("proto", c.Proto).text("hook_host", c.HookHost);
    f.integer("hook_port", c.HookPort).text("hook_path", c.HookPath);
    if (auto r = f.result(); !r) return std::unexpected(r.error());
    auto r = mgr->Add(appId, c.Secret, c.Token, c.Proto, c.HookHost, c.HookPort, c.HookPath);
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
        {"GetDataFolder", {}, getDataFolder},
        {"OffiList", {}, offiList},
        {"OffiAdd", {kText, kText, kText, kText, kText, kInt, kText}, offiAdd},
        {"OffiSave", {kObject}, offiSave},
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
