#include "platform/http_client.hpp"

#include <dlfcn.h>
#include <sys/socket.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string_view>

#include <curl/curl.h>

namespace orvinex::platform {

namespace {

// libcurl is opened on the first request instead of at start-up: with its TLS, Kerberos,
// LDAP and SSH libraries it holds about 4 MiB of memory, and a program that never makes
// an HTTP request (no images checked, no cards, no official bots) never needs it.
struct Curl {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    // Variadic, so arguments aren't converted to the type curl reads: number options need a real
    // long and _LARGE ones a curl_off_t, hence the 1L and the casts below.
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};

// The loaded library, or the reason it could not be loaded.
struct Loaded {
    Curl api{};
    std::string error;
};

template <typename F>
bool bind(void* lib, const char* name, F& slot, std::string& error) {
    void* p = ::dlsym(lib, name);
    if (p == nullptr) {
        error = std::string("libcurl 缺少 ") + name;
        return false;
    }
    slot = reinterpret_cast<F>(p);
    return true;
}

Loaded load() {
    Loaded out;
    // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, and not in the
    // middle of a request.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = ::dlerror();
        out.error = std::string("无法加载 libcurl：") + (why != nullptr ? why : "libcurl.so.4");
        return out;
    }
    Curl& c = out.api;
    // The chain stops at the first missing symbol, so error names that one, and global_init isn't
    // called through an empty slot.
    const bool all = bind(lib, "curl_global_init", c.global_init, out.error) &&
                     bind(lib, "curl_easy_init", c.easy_init, out.error) &&
                     bind(lib, "curl_easy_cleanup", c.easy_cleanup, out.error) &&
                     bind(lib, "curl_easy_setopt", c.easy_setopt, out.error) &&
                     bind(lib, "curl_easy_perform", c.easy_perform, out.error) &&
                     bind(lib, "curl_easy_getinfo", c.easy_getinfo, out.error) &&
                     bind(lib, "curl_easy_strerror", c.easy_strerror, out.error) &&
                     bind(lib, "curl_slist_append", c.slist_append, out.error) &&
                     bind(lib, "curl_slist_free_all", c.slist_free_all, out.error);
    // The library stays loaded for the life of the process either way.
    if (all && c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) out.error = "libcurl 初始化失败";
    return out;
}

// The library's functions once loaded and initialised, or the error; loaded once.
const Loaded& curlLib() {
    // Static initialisation runs once even when first requests arrive together, the others
    // waiting. A failed load is remembered as well, so later requests get the same error without
    // another try.
    static const Loaded loaded = load();
    return loaded;
}

// Hands each piece of the body to the caller's sink; a sink that says no stops the transfer.
struct Sink {
    const std::function<bool(std::string_view)>* take;
    bool stopped = false;
};

std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if ((*sink->take)(std::string_view(data, n))) return n;
    sink->stopped = true;
    return 0;  // stops the transfer
}

// curl's connections are opened close-on-exec: a process started meanwhile (the window's
// helpers, the program that replaces us after an update) must not inherit them.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct CurlDeleter {
    void operator()(CURL* c) const { curlLib().api.easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curlLib().api.slist_free_all(l); }
};

bool hasScheme(std::string_view url, std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
}

bool hasHttpScheme(std::string_view url) { return hasScheme(url, "http://") || hasScheme(url, "https://"); }

}  // namespace

Result<HttpResponse> httpStream(const HttpRequest& request, const std::function<bool(std::string_view)>& take) {
    // curl would guess a scheme for "host/path" and look the name up; such a reference
    // (a bare file name, say) is no address.
    if (!hasHttpScheme(request.url)) return fail("{} {}: 不支持的地址", request.method, request.url);
    if (request.httpsOnly && !hasScheme(request.url, "https://"))
        return fail("{} {}: 只允许 HTTPS 地址", request.method, request.url);
    const Loaded& lib = curlLib();
    if (!lib.error.empty()) return fail("HTTP 客户端初始化失败：{}", lib.error);
    const Curl& api = lib.api;
    std::unique_ptr<CURL, CurlDeleter> curl(api.easy_init());
    if (!curl) return fail("HTTP 客户端初始化失败");
    CURL* c = curl.get();

    HttpResponse response;
    Sink sink{&take};
    char errorText[CURL_ERROR_SIZE] = {0};

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [name, value] : request.headers) {
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* grown = api.slist_append(headers.get(), line.c_str());
        if (grown == nullptr) return fail("HTTP 客户端初始化失败");
        (void)headers.release();
        headers.reset(grown);
    }

    api.easy_setopt(c, CURLOPT_URL, request.url.c_str());
    api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    const char* protocols = request.httpsOnly ? "https" : "http,https";
    api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    api.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    api.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    api.easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    api.easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
    api.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (headers) api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "POST" || (request.method != "GET" && !request.body.empty())) {
        api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        api.easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method != "GET" && request.method != "POST")
        api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());

    CURLcode rc = api.easy_perform(c);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.stopped)) {
        const char* why = errorText[0] != '\0' ? errorText : api.easy_strerror(rc);
        if (rc == CURLE_OPERATION_TIMEDOUT) return fail("{} {}: 请求超时 ({})", request.method, request.url, why);
        return fail("{} {}: {}", request.method, request.url, why);
    }
    response.truncated = sink.stopped;
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    char* type = nullptr;
    if (api.easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) response.contentType = type;
    return response;
}

Result<HttpResponse> httpRequest(const HttpRequest& request) {
    std::string body;
    bool truncated = false;
    auto r = httpStream(request, [&](std::string_view piece) {
        // body never exceeds maxBytes, so this can't wrap. With maxBytes 10 and 8 bytes held, a
        // piece of 5 adds 2 and stops; a piece of 2 fills it exactly and isn't truncation.
        const std::size_t room = request.maxBytes - body.size();
        body.append(piece.substr(0, room));
        if (piece.size() <= room) return true;
        truncated = true;
        return false;
    });
    if (!r) return r;
    r->body = std::move(body);
    r->truncated = truncated;
    return r;
}

}  // namespace orvinex::platform
