#pragma once
// The C interface between the program and its desktop window module
// (liborvinex-desktop.so, GTK 3 + WebKitGTK 4.1). The program loads the module only when
// it opens a window, so a headless run never maps the toolkit's libraries.
//
// Threads: run() owns the calling thread until the window closes; every callback of the
// host except call() is made on that thread, and call() must return at once (the host
// does the work elsewhere and answers with reply()). reply(), emit(), eval(), resize()
// and close() may be called from any thread while the shell lives: from ready() until
// closing() returns.

#include <cstddef>

extern "C" {

#define ORVINEX_DESKTOP_ABI 1
#define ORVINEX_DESKTOP_ENTRY "orvinex_desktop_api"

struct OrvinexShell;
struct OrvinexCall;

struct OrvinexShellHost {
    int abi;  // ORVINEX_DESKTOP_ABI
    void* user;

    const char* title;
    int width, height, min_width, min_height;
    unsigned char background[4];  // red, green, blue, alpha
    // The custom scheme the page is served from ("app") and the first address loaded.
    const char* scheme;
    const char* start_uri;
    // Run the web process without its sandbox (root in a container cannot create one).
    int disable_sandbox;
    // Script run in the page's main frame before its own scripts.
    const char* runtime_script;
    // The name of the page's message channel (window.webkit.messageHandlers.<name>).
    const char* channel;

    // Looks up an embedded file by its path ("/index.html"); 0 when there is none.
    int (*asset)(void* user, const char* path, const char** data, size_t* size, const char** mime);
    // The page called an operation: the message text as the page sent it. Answer exactly
    // once through reply(), from any thread.
    void (*call)(void* user, OrvinexCall* call, const char* message);
    // The window exists; the shell may be used from now on.
    void (*ready)(void* user, OrvinexShell* shell);
    // The page at this address finished loading.
    void (*loaded)(void* user, const char* uri);
    // The window is closing: after this returns the shell must not be used. Calls still
    // being answered may reply until then.
    void (*closing)(void* user);
    // A line for the program's log; level 0 information, 1 error.
    void (*log)(void* user, int level, const char* text);
};

struct OrvinexShellApi {
    int abi;  // ORVINEX_DESKTOP_ABI
    // Opens the window and runs until it closes. 0 on a normal close; otherwise the
    // reason is written to `error`.
    int (*run)(const OrvinexShellHost* host, char* error, size_t error_size);
    // Settles a page call: ok with a JSON text, or failed with an error message.
    void (*reply)(OrvinexCall* call, int ok, const char* text);
    // Pushes an event with a JSON payload to the page.
    void (*emit)(OrvinexShell* shell, const char* event, const char* json);
    // Runs a script in the page; done receives its value as JSON (ok) or the error text.
    void (*eval)(OrvinexShell* shell, const char* script, void (*done)(void* ctx, int ok, const char* text),
                 void* ctx);
    void (*resize)(OrvinexShell* shell, int width, int height);
    // Closes the window as if its close button was pressed.
    void (*close)(OrvinexShell* shell);
};

typedef const OrvinexShellApi* (*OrvinexDesktopEntry)(void);

}  // extern "C"
