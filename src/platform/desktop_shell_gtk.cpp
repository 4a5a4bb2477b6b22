// The desktop window module: a GTK 3 window holding a WebKitGTK 4.1 web view. The page
// is served from the host's embedded files through a custom scheme, calls the host's
// operations through a script-message channel whose promise the host settles, and
// receives the host's events as batches pushed once per main-loop turn.
//
// Built as liborvinex-desktop.so; see desktop_shell_abi.hpp for the contract.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "platform/desktop_shell_abi.hpp"

namespace {

// Events waiting for the next push beyond this are dropped oldest first: the page keeps a
// few hundred rows, and a flood must not grow memory without bound.
constexpr std::size_t kMaxPendingEvents = 2000;

void hostLog(const OrvinexShellHost* host, int level, const std::string& text) {
    if (host && host->log) host->log(host->user, level, text.c_str());
}

}  // namespace

struct OrvinexShell {
    const OrvinexShellHost* host = nullptr;
    GMainLoop* loop = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string schemePrefix;  // "app:"

    std::mutex mu;
    std::deque<std::pair<std::string, std::string>> events;  // guarded by mu
    bool pushScheduled = false;                                // guarded by mu
    bool pageReady = false;                                    // main thread
    std::atomic<bool> closing{false};
};

struct OrvinexCall {
    OrvinexShell* shell = nullptr;
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    int ok = 0;
    std::string text;
};

namespace {

// ---- running things on the window's thread -------------------------------------------

template <typename F>
void onMainThread(F fn) {
    auto* boxed = new F(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<F*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<F*>(data); });
}

void finishCall(OrvinexCall* call) {
    if (call->ok) {
        JSCValue* value = jsc_value_new_from_json(call->context, call->text.c_str());
        if (value) {
            webkit_script_message_reply_return_value(call->reply, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(call->reply, "结果无法解析");
        }
    } else {
        webkit_script_message_reply_return_error_message(call->reply, call->text.c_str());
    }
    webkit_script_message_reply_unref(call->reply);
    g_object_unref(call->context);
    delete call;
}

// ---- the page's files -----------------------------------------------------------------

void serveScheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<OrvinexShell*>(data);
    const OrvinexShellHost* host = shell->host;
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* bytes = nullptr;
    size_t size = 0;
    const char* mime = nullptr;
    if (!path || !host->asset(host->user, path, &bytes, &size, &mime)) {
        hostLog(host, 1, std::string("[系统] 页面请求了不存在的文件: ") + (path ? path : ""));
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The embedded bytes live as long as the program: no copy.
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, mime);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// ---- the bridge ------------------------------------------------------------------------

bool fromOwnPage(OrvinexShell* shell) {
    const char* uri = webkit_web_view_get_uri(shell->view);
    return uri && g_str_has_prefix(uri, shell->schemePrefix.c_str());
}

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                         gpointer data) {
    auto* shell = static_cast<OrvinexShell*>(data);
    if (shell->closing.load() || !fromOwnPage(shell)) {
        webkit_script_message_reply_return_error_message(reply, "拒绝调用");
        return TRUE;
    }
    if (!jsc_value_is_string(message)) {
        webkit_script_message_reply_return_error_message(reply, "参数错误");
        return TRUE;
    }
    char* text = jsc_value_to_string(message);
    auto* call = new OrvinexCall;
    call->shell = shell;
    call->reply = webkit_script_message_reply_ref(reply);
    call->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    shell->host->call(shell->host->user, call, text ? text : "");
    g_free(text);
    return TRUE;
}

void pushEvents(OrvinexShell* shell) {
    std::deque<std::pair<std::string, std::string>> batch;
    {
        std::lock_guard lock(shell->mu);
        shell->pushScheduled = false;
        batch.swap(shell->events);
    }
    if (batch.empty() || !shell->pageReady || shell->closing.load()) return;
    std::string script = "window.orvinex&&window.orvinex.__push([";
    bool first = true;
    for (auto& [name, json] : batch) {
        if (!first) script += ',';
        first = false;
        // Event names are the program's own constants; payloads are JSON texts.
        script += "[\"" + name + "\"," + json + "]";
    }
    script += "]);";
    webkit_web_view_evaluate_javascript(shell->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

// ---- navigation and window -------------------------------------------------------------

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
    auto* shell = static_cast<OrvinexShell*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const bool own = uri && g_str_has_prefix(uri, shell->schemePrefix.c_str());
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    hostLog(shell->host, 1, std::string("[系统] 已阻止页面离开面板: ") + (uri ? uri : ""));
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* shell = static_cast<OrvinexShell*>(data);
    if (event == WEBKIT_LOAD_STARTED) shell->pageReady = false;
    if (event != WEBKIT_LOAD_FINISHED) return;
    shell->pageReady = true;
    const char* uri = webkit_web_view_get_uri(view);
    if (shell->host->loaded) shell->host->loaded(shell->host->user, uri ? uri : "");
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* shell = static_cast<OrvinexShell*>(data);
    // A blocked navigation ends as a cancelled load; only real failures are reported.
    if (!g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        hostLog(shell->host, 1, std::string("[系统] 页面加载失败: ") + (uri ? uri : "") + " " + error->message);
    return FALSE;
}

void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* shell = static_cast<OrvinexShell*>(data);
    hostLog(shell->host, 1,
            reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "[系统] 网页进程内存超限，已重新加载"
                                                               : "[系统] 网页进程意外退出，已重新加载");
    if (!shell->closing.load()) webkit_web_view_reload(shell->view);
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // the page has its own right-click behaviour; no browser menu
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* shell = static_cast<OrvinexShell*>(data);
    shell->closing.store(true);
    g_main_loop_quit(shell->loop);
    return TRUE;  // the window is destroyed by run() after the host let go of it
}

bool hasRenderNode() {
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (!dir) return false;
    bool found = false;
    while (const char* name = g_dir_read_name(dir))
        if (g_str_has_prefix(name, "renderD")) found = true;
    g_dir_close(dir);
    return found;
}

// The web view in its context: the app's scheme served by the host, the page's channel to
// the host's operations, the runtime script, and settings that keep the page to itself.
WebKitWebView* makeView(OrvinexShell& shell, WebKitWebContext* context, WebKitUserContentManager* content) {
    const OrvinexShellHost* host = shell.host;
    if (host->disable_sandbox) webkit_web_context_set_sandbox_enabled(context, FALSE);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, host->scheme);
    webkit_web_context_register_uri_scheme(context, host->scheme, serveScheme, &shell, nullptr);

    webkit_user_content_manager_register_script_message_handler_with_reply(content, host->channel, nullptr);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + host->channel).c_str(),
                     G_CALLBACK(onScriptMessage), &shell);
    WebKitUserScript* runtime = webkit_user_script_new(host->runtime_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, runtime);
    webkit_user_script_unref(runtime);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, getenv("ORVINEX_PAGE_CONSOLE") != nullptr);

    GdkRGBA bg{host->background[0] / 255.0, host->background[1] / 255.0, host->background[2] / 255.0,
               host->background[3] / 255.0};
    webkit_web_view_set_background_color(view, &bg);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &shell);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), &shell);
    g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), &shell);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), &shell);
    g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), &shell);
    return view;
}

// The top-level window around the view: title, size and the page's background.
GtkWidget* makeWindow(OrvinexShell& shell) {
    const OrvinexShellHost* host = shell.host;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), host->title);
    gtk_window_set_default_size(GTK_WINDOW(window), host->width, host->height);
    GdkGeometry hints{};
    hints.min_width = host->min_width;
    hints.min_height = host->min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    char css[160];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.3f); }", host->background[0],
                  host->background[1], host->background[2], host->background[3] / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
    g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), &shell);
    return window;
}

int runShell(const OrvinexShellHost* host, char* error, size_t errorSize) {
    auto fail = [&](const std::string& why) {
        if (error && errorSize) std::snprintf(error, errorSize, "%s", why.c_str());
        return 1;
    };
    if (!host || host->abi != ORVINEX_DESKTOP_ABI) return fail("窗口模块版本不符");
    if (!gtk_init_check(nullptr, nullptr)) return fail("无法连接显示服务");
    if (host->disable_sandbox) g_setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", TRUE);
    // Without a GPU render node (a virtual X server, a container) WebKit's DMA-BUF renderer
    // shows an empty window: draw in software instead, unless the operator chose otherwise.
    if (!hasRenderNode() && !g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) {
        g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
        hostLog(host, 0, "[系统] 未找到 GPU 渲染节点（/dev/dri/renderD*），网页改用软件绘制");
    }

    OrvinexShell shell;
    shell.host = host;
    shell.schemePrefix = std::string(host->scheme) + ":";
    shell.loop = g_main_loop_new(nullptr, FALSE);
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    shell.view = makeView(shell, context, content);
    shell.window = makeWindow(shell);
    gtk_widget_show_all(shell.window);

    if (host->ready) host->ready(host->user, &shell);
    webkit_web_view_load_uri(shell.view, host->start_uri);
    if (!shell.closing.load()) g_main_loop_run(shell.loop);

    // Closing: the host lets go of the shell (it stops taking calls and waits for those it
    // runs); their replies and anything else queued for this thread are settled before
    // the window goes away.
    shell.closing.store(true);
    if (host->closing) host->closing(host->user);
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    gtk_widget_destroy(shell.window);
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g_object_unref(content);
    g_object_unref(context);
    g_main_loop_unref(shell.loop);
    return 0;
}

void replyCall(OrvinexCall* call, int ok, const char* text) {
    call->ok = ok;
    call->text = text ? text : "";
    onMainThread([call] { finishCall(call); });
}

void emitEvent(OrvinexShell* shell, const char* event, const char* json) {
    if (shell->closing.load()) return;
    bool schedule = false;
    {
        std::lock_guard lock(shell->mu);
        shell->events.emplace_back(event, json);
        while (shell->events.size() > kMaxPendingEvents) shell->events.pop_front();
        if (!shell->pushScheduled) schedule = shell->pushScheduled = true;
    }
    if (schedule) onMainThread([shell] { pushEvents(shell); });
}

struct EvalJob {
    void (*done)(void*, int, const char*);
    void* ctx;
};

void evalScript(OrvinexShell* shell, const char* script, void (*done)(void*, int, const char*), void* ctx) {
    std::string code = script;
    onMainThread([shell, code, done, ctx] {
        if (shell->closing.load()) {
            done(ctx, 0, "closing");
            return;
        }
        webkit_web_view_evaluate_javascript(
            shell->view, code.c_str(), static_cast<gssize>(code.size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* job = static_cast<EvalJob*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!value) {
                    job->done(job->ctx, 0, error ? error->message : "error");
                    if (error) g_error_free(error);
                } else {
                    char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                    job->done(job->ctx, 1, json ? json : "null");
                    g_free(json);
                    g_object_unref(value);
                }
                delete job;
            },
            new EvalJob{done, ctx});
    });
}

void resizeWindow(OrvinexShell* shell, int width, int height) {
    onMainThread([shell, width, height] {
        if (!shell->closing.load()) gtk_window_resize(GTK_WINDOW(shell->window), width, height);
    });
}

void closeWindow(OrvinexShell* shell) {
    onMainThread([shell] {
        shell->closing.store(true);
        g_main_loop_quit(shell->loop);
    });
}

const OrvinexShellApi kApi{ORVINEX_DESKTOP_ABI, runShell, replyCall, emitEvent, evalScript, resizeWindow, closeWindow};

}  // namespace

extern "C" __attribute__((visibility("default"))) const OrvinexShellApi* orvinex_desktop_api(void) { return &kApi; }
